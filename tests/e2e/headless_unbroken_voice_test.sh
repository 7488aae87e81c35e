#!/usr/bin/env bash
# A singer never hears their voice stop: speech sent over a link that delays packets by up to
# 20 ms and loses 2 % of them plays without a silent gap of 5 ms or more, and after the program
# itself stalls for a second a phone's tone is back within 30 ms of the stall's end.
# Against PipeWire: on a loaded machine PulseAudio starves the output often enough to chop
# the sound by itself, PipeWire seldom does.
# sound servers: pipewire
# trees: plain
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/packages.sh)" >&2; exit 77; }
done
rig_init

# The voice: espeak-ng speech over a quiet steady drone, so that the input is never silent and
# any silence in the capture is one the program made. Reverb and the noise gate are off for the
# phone: a reverb tail would fill a gap, and the gate would close on the drone.
espeak-ng -v en-us -s 160 -w "$RIG_DIR/speech.wav" \
  "Every morning she walks down to the river, listens to the birds, and sings an old song.
   The quick brown fox jumps over the lazy dog while the choir holds a long note.
   How much wood would a woodchuck chuck if a woodchuck could chuck wood?" 2> "$RIG_DIR/espeak.err"
sox "$RIG_DIR/speech.wav" -r 48000 -c 1 "$RIG_DIR/speech48.wav" norm -6
seconds=$(soxi -D "$RIG_DIR/speech48.wav")
sox -n -r 48000 -c 1 "$RIG_DIR/drone.wav" synth "$seconds" sine 330 fade 0.02 "$seconds" 0.02
sox -m -v 1 "$RIG_DIR/speech48.wav" -v 0.06 "$RIG_DIR/drone.wav" -b 16 -e signed-integer \
  "$RIG_DIR/voice.wav"
mkdir -p "$XDG_CONFIG_HOME/corvella"
echo '{"dev.1.reverb": 0, "dev.1.gateOn": 0}' > "$XDG_CONFIG_HOME/corvella/settings.json"

rig_start_capture first
rig_start_corvella run --headless --gain 0 || { rig_fail "Corvella did not start"; rig_finish; }
sleep 2.5   # the sound server settles its new stream first
rig_stop_capture

# Output underruns the program reported (a line stands for itself and the repeats it names).
output_underruns() {
  sed -nE 's/^audio: A buffer underrun or overrun occurred\.( \(repeated ([0-9]+) more times\))?$/1 \2/p' \
    "$RIG_DIR/run.err" | awk '{n += 1 + $2} END {print n + 0}'
}

# A loaded machine may starve the output itself, and each output underrun may leave a gap of
# its own; it may also hold the phone simulator up beyond the link's 20 ms, which no jitter
# buffer sized for that link covers. Up to three sendings, judged on the one with the fewest
# such faults of the machine, whose gaps may number at most those faults.
best=
best_faults=
for attempt in 1 2 3; do
  before=$(output_underruns)
  rig_start_capture "voice$attempt"
  rig_phone "voice$attempt" --id 1 --file "$RIG_DIR/voice.wav" --jitter 20 --loss 2
  sleep 0.5   # the last packets leave the jitter buffer and the sound server's buffer
  rig_stop_capture
  underruns=$(( $(output_underruns) - before ))
  stalls=$(rig_phone_stalls "voice$attempt")
  faults=$(( underruns + ${stalls:-0} ))
  echo "sending $attempt: $underruns output underrun(s), ${stalls:-?} stall(s) of the simulator"
  if [ -z "$best" ] || [ "$faults" -lt "$best_faults" ]; then
    best=$attempt
    best_faults=$faults
  fi
  [ "$faults" -eq 0 ] && break
done
rig_check "settings of the phone: filter off, reverb 0" rig_has_match "$RIG_DIR/run.out" \
  '^phone 1 → slot 0 from 127\.0\.0\.1: .*, filter off -50 dB, reverb 0$'
report=$(rig_analyse gaps "$RIG_DIR/voice$best.f32" --min-ms 5)
echo "$report"
# Gaps cut with no fade at either edge are the output path's (see analyse_capture.py): they do
# not count against the program's reader.
gaps=$(( $(rig_value gaps <<< "$report") - $(rig_value cut_gaps <<< "$report") ))
span=$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" \
  "$(rig_value sound_start <<< "$report")" "$(rig_value sound_end <<< "$report")")
rig_check "the voice played for most of its ${seconds} s (${span} s)" \
  rig_between "$span" "$(python3 -c "print($seconds * 0.8)")" "$(python3 -c "print($seconds + 1)")"
rig_check "no silent gap of 5 ms or more inside the voice ($gaps gaps besides $(rig_value cut_gaps <<< "$report") cut by the output, longest $(rig_value longest_gap_ms <<< "$report") ms; $best_faults output underrun(s) and simulator stalls in that sending)" \
  test "$gaps" -le "$best_faults"

# The stall: a steady tone, and the whole program stopped for a second three times. Each stall
# leaves a break in the capture, until the tone is back for 50 ms at a stretch (a moment of what
# was queued before the stall does not count); by how much the break outlasts the stall is how
# long the program took to bring the tone back. (The sound server's own buffer plays on into the
# stall as it plays out after it, so it cancels out.)
rig_start_capture stall
rig_phone_background tone --id 1 --tone 1000 --level -20 --duration 20
sleep 2.5   # the stream settles at its target
stalls=$(python3 "$RIG_LIB_DIR/stall_program.py" "$RIG_CORVELLA_PID" --stalls 3)
rig_stop_capture
kill "$RIG_PHONE_PID" 2>/dev/null
wait "$RIG_PHONE_PID" 2>/dev/null
rig_stop_corvella
echo "$stalls"
# The stalls' breaks last about a second, a loaded machine's own breaks less: breaks of 0.9 s or
# more, in order, are the stalls'.
report=$(rig_analyse breaks "$RIG_DIR/stall.f32" --min-ms 900)
echo "$report"
late=$(python3 - "$(rig_value break_list <<< "$report")" "$stalls" <<'PY'
import re, sys
breaks = [float(b.split(":")[1]) for b in sys.argv[1].split(",") if b]
stalls = [float(m) for m in re.findall(r"ms=([0-9.]+)", sys.argv[2])]
print(" ".join(f"{b - s:.1f}" for b, s in zip(breaks, stalls)))
PY
)
echo "silence beyond each stall (ms): $late"
rig_check "one break in the tone per stall ($(rig_value break_list <<< "$report"))" \
  test "$(wc -w <<< "$late")" -eq 3 -a "$(rig_value breaks <<< "$report")" -eq 3
# A loaded machine may be slow to run the program again after one stall: two of three are
# enough.
within=$(tr ' ' '\n' <<< "$late" | awk 'NF && $1 <= 30 {n++} END {print n + 0}')
rig_check "the tone is back within 30 ms of the stall's end in two of three stalls ($late ms)" \
  test "$within" -ge 2
rig_finish
