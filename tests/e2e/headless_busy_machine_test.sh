#!/usr/bin/env bash
# trees: plain
# sound servers: pulseaudio
# A busy machine: two busy loops per core at normal priority, on the two cores that the program,
# its PulseAudio, the capture and the phone share (all of a 2-core machine's). PulseAudio's ALSA
# plugin carries every period through a thread of its own, and the server's main thread runs at
# normal policy: with the 5 ms device buffer the output opens with, they were kept waiting long
# enough for it to underrun about once a second, a click for the whole room each time. The
# plugin's thread now runs at the worker's priority, and two underruns within 30 s double the
# device buffer (up to 45 ms), each step said once with the latency it adds. Over the load the
# output underruns at most once beyond the two that each step took, and the tone plays on.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

LOAD_S=30
# The first two cores this test may use; everything it starts from here on runs there.
cores=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
core_count=$(awk -F, '{print NF}' <<< "$cores")
taskset -a -p -c "$cores" "$(cat "$RIG_DIR/sound/pulse.pid")" >/dev/null
taskset -p -c "$cores" $$ >/dev/null
echo "on cores $cores"

# Underruns reported so far: a line stands for itself, a summary for the count it names.
underruns() {
  sed -nE 's/^audio: A buffer underrun or overrun occurred\.( \(repeated ([0-9]+) more times\))?$/\2/p' \
    "$RIG_DIR/run.err" | awk '{n += ($1 == "" ? 1 : $1)} END {print n + 0}'
}
growth_regex='^audio: output buffer grown to ([0-9]+) frames \(([0-9]+\.[0-9]) ms\) after repeated underruns: ([0-9]+\.[0-9]) ms more latency$'

rig_start_capture busy
rig_start_corvella run --headless --gain 0 || { rig_fail "Corvella did not start"; rig_finish; }
rig_phone_background phone --id 1 --tone 1000 --level -20 --duration $((LOAD_S + 10))
sleep 2
rig_check "the output opened with the 128-frame period" rig_has_line "$RIG_DIR/run.out" \
  "output: Default Audio Device @ 48000 Hz, 2 ch, buffer 128 frames"

quiet_underruns=$(underruns)
err_lines_before=$(wc -l < "$RIG_DIR/run.err")
loops=()
for ((i = 0; i < 2 * core_count; i++)); do
  timeout "$LOAD_S" sh -c 'while :; do :; done' &
  loops+=("$!")
  RIG_PIDS+=("$!")
done
echo "load: ${#loops[@]} busy loops for $LOAD_S s"
loops_ended() {
  local pid
  # An ended loop stays a zombie until it is waited for.
  for pid in "${loops[@]}"; do sound_server_alive "$pid" && return 1; done
  return 0
}
e2e_wait $((LOAD_S + 10)) "the load of $LOAD_S s to end" loops_ended
wait "${loops[@]}" 2>/dev/null
sleep 1   # the last reports reach the log
loaded_underruns=$(( $(underruns) - quiet_underruns ))
tail -n +$((err_lines_before + 1)) "$RIG_DIR/run.err" | grep -E "$growth_regex" > "$RIG_DIR/growth" || true
steps=$(wc -l < "$RIG_DIR/growth")
echo "underruns: $quiet_underruns before the load, $loaded_underruns under it; buffer steps: $steps"
cat "$RIG_DIR/growth"
ends_at=$(( $(stat -c %s "$RIG_DIR/busy.f32") / 8 ))
sleep 2
rig_stop_capture
kill "$RIG_PHONE_PID" 2>/dev/null
wait "$RIG_PHONE_PID" 2>/dev/null
rig_stop_corvella

rig_check "at most one underrun beyond the two each of $steps step(s) took ($loaded_underruns)" \
  [ "$loaded_underruns" -le $((2 * steps + 1)) ]
# Each step doubles the buffer from 256 frames, said once, up to 2048 frames (45 ms at most).
frames=$(sed -nE "s/$growth_regex/\1/p" "$RIG_DIR/growth" | tr '\n' ' ')
expected=$(for ((k = 1; k <= steps; k++)); do printf '%d ' $((256 << k)); done)
rig_check "each step doubles the buffer, said once (${frames:-no step})" [ "$frames" = "$expected" ]
rig_check "no more than three steps" [ "$steps" -le 3 ]
# The latency a step adds is the buffer's growth from the 256 frames the output opened with.
rig_check "each line gives the buffer's time and what it adds" python3 - "$RIG_DIR/growth" <<'PY'
import re, sys
for line in open(sys.argv[1]):
    m = re.search(r"grown to (\d+) frames \(([\d.]+) ms\).*: ([\d.]+) ms more", line)
    frames, total, added = int(m[1]), float(m[2]), float(m[3])
    if abs(total - frames / 48) > 0.051 or abs(added - (frames - 256) / 48) > 0.051:
        sys.exit(f"wrong figures: {line.strip()}")
PY
report=$(rig_analyse measure "$RIG_DIR/busy.f32" \
  --from-seconds "$(python3 -c "print(max($ends_at / 48000 - 3, 0))")" --freqs 1000)
echo "$report"
rig_check "the tone plays at the end of the load" \
  rig_between "$(rig_value amp_max_1000 <<< "$report")" 0.05 1
rig_finish
