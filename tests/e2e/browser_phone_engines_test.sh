#!/usr/bin/env bash
# trees: plain
# (the browsers are the slow part, and their timing is what is judged)
# Every browser engine is a phone: the page runs in Debian's chromium (headless, its fake
# microphone playing a 440 Hz tone), in WebKitGTK (Safari's engine, in a window on a display of
# the test's own) and in Firefox ESR (headless, over Marionette, Corvella's certificate trusted
# as a person who accepted it would), the last two with the same tone from a PulseAudio
# microphone. Each streams for 13 s into a live Corvella of its own; the page shows Connected
# and a guest hears the tone at its frequency and level. Each engine's figures are printed
# before they are judged: Corvella's underruns, queue and target after the first 2 s (from its
# statistics lines), the page's cadence (what its sends make the receiver hold), and at the sink the
# glitches (silent or much quieter 10 ms blocks) and the longest silence.
# The goals: at most one underrun per 10 s, no glitch and no silence over 10 ms, a target no
# larger than the cadence needs plus 5 ms. An engine is held to those it meets (GOALS_HELD);
# for the others its figures are printed with the goal, for the jitter buffer's work to go on.
# An engine that misses a goal it is held to gets another visit, up to three, and is judged on
# its last: a loaded machine holds a browser, Corvella or the sound server up now and then.
#   browser_phone_engines_test.sh [ENGINE...]   chromium webkit firefox (default: all three)
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

STREAM_S=13
# engine:goal for the goals each engine meets, and so is held to: "sound" (no glitch or silence
# over 10 ms at the sink), "underruns" (at most one per 10 s), "target" (within the cadence plus
# 5 ms). Not met yet: Firefox's underruns (about one late burst a visit, 3 to 7 underruns in
# 10 s in most visits); WebKit's underruns (its cadence changes from visit to visit, one packet
# every 10 ms or four every 40 ms, and the jitter buffer follows the bursts in some visits only:
# 6 to 1200 in 10 s) and its sound (its page stops sending for half a second now and then).
GOALS_HELD=(chromium:sound chromium:underruns chromium:target firefox:sound firefox:target
  webkit:target)

# The tone: 30 s at a peak of 0.1, longer than any stream (chromium's fake device loops it with a
# gap; the PulseAudio microphone plays it once per engine).
rig_tone_wav "$RIG_DIR/tone.wav" 30

engines=("$@")
[ ${#engines[@]} -eq 0 ] && engines=(chromium webkit firefox)
available=()
for engine in "${engines[@]}"; do
  case $engine in
    chromium) command -v chromium >/dev/null || { echo "chromium is not installed: not run"; continue; } ;;
    webkit)
      /usr/bin/python3 -c 'import gi; gi.require_version("WebKit2", "4.1")' 2>/dev/null &&
        command -v Xvfb >/dev/null || { echo "WebKitGTK (gir1.2-webkit2-4.1) or Xvfb is not installed: not run"; continue; } ;;
    firefox)
      command -v firefox-esr >/dev/null && command -v certutil >/dev/null ||
        { echo "firefox-esr or certutil is not installed: not run"; continue; } ;;
    *) rig_fail "unknown engine $engine (chromium, webkit or firefox)"; rig_finish ;;
  esac
  available+=("$engine")
done
[ ${#available[@]} -eq 0 ] && { echo "SKIP: no browser engine is installed" >&2; exit 77; }

# The phone's microphone for WebKit and Firefox: a null sink that the tone is played into, and a
# source remapped from its monitor (WebKit does not offer a monitor as a microphone). The
# browsers' own output (their pages play silence) goes to a sink of its own, away from the capture.
pactl load-module module-null-sink sink_name=phone_air rate=48000 channels=1 >/dev/null &&
  pactl load-module module-remap-source master=phone_air.monitor source_name=phone_mic >/dev/null &&
  pactl load-module module-null-sink sink_name=phone_speaker rate=48000 channels=2 >/dev/null &&
  pactl set-default-source phone_mic && pactl set-default-sink corvella_null ||
  { rig_fail "could not make the phone's microphone"; rig_finish; }

# start_display: a display of the test's own for WebKit's window (Xvfb picks a free number).
start_display() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -ac -noreset 3>"$RIG_DIR/display" \
    >"$RIG_DIR/xvfb.log" 2>&1 &
  RIG_PIDS+=("$!")
  e2e_wait 20 "Xvfb to choose a display number" test -s "$RIG_DIR/display" || return 1
  export DISPLAY=":$(head -1 "$RIG_DIR/display" | tr -dc 0-9)"
}

# drive ENGINE NAME: the engine's phone streams for STREAM_S s; its report goes to NAME.browser.
# Every driver ends its browser's processes when it ends, on SIGTERM too; the time limit is
# well over launch, page, stream and shutdown.
drive() {
  local engine=$1 profile=$RIG_DIR/$1-profile
  local -a driver
  case $engine in
    chromium) driver=(python3 "$RIG_LIB_DIR/browser_phone.py" --wav "$RIG_DIR/tone.wav"
                --url https://127.0.0.1:50506/) ;;
    webkit) driver=(/usr/bin/python3 "$RIG_LIB_DIR/webkit_phone.py" --url https://127.0.0.1:50506/) ;;
    # Firefox checks that the certificate names the host: the page is opened by that name.
    firefox) driver=(python3 "$RIG_LIB_DIR/firefox_phone.py" --url https://e2e-host.local:50506/
               --resolve e2e-host.local --certificate "$XDG_CONFIG_HOME/corvella/web-certificate.pem") ;;
  esac
  e2e_waiting "$engine to stream for $STREAM_S s"
  PULSE_SINK=phone_speaker timeout -k 10 $((STREAM_S + 70)) "${driver[@]}" --profile "$profile" \
    --seconds "$STREAM_S" --name "$engine" > "$RIG_DIR/$2.browser" 2> "$RIG_DIR/$2.browser-err" &
  local pid=$!
  RIG_PIDS+=("$pid")
  wait "$pid"
}

# run ENGINE NAME: Corvella, the capture and the microphone for one visit of the engine's phone;
# the files are NAME.*. NAME.end holds where in the capture the browser was closed, in seconds
# (the capture starts 0.3 s before rig_start_capture returns).
run() {
  local engine=$1 name=$2 mic="" started
  rig_start_capture "$name"
  started=$(e2e_now_us)
  rig_start_corvella "$name" --headless || { rig_fail "$engine: Corvella did not start"; return 1; }
  # The address is printed once the certificate is ready, which a busy machine takes a while to make.
  rig_wait_for_line "$RIG_DIR/$name.out" '^browser phones: open' 30 ||
    { rig_fail "$engine: no page address"; rig_stop_corvella; return 1; }
  if [ "$engine" != chromium ]; then
    paplay --device=phone_air "$RIG_DIR/tone.wav" 2> "$RIG_DIR/$name-paplay.err" &
    mic=$!
    RIG_PIDS+=("$mic")
  fi
  sleep 1.5   # the sound server settles its new streams first
  drive "$engine" "$name" || rig_fail "$engine: the page did not stream (status $?)"
  echo $(( $(e2e_now_us) - started + 300000 )) | awk '{printf "%.2f\n", $1 / 1e6}' > "$RIG_DIR/$name.end"
  sleep 1
  rig_stop_capture
  rig_stop_corvella
  [ -n "$mic" ] && { kill "$mic" 2>/dev/null; wait "$mic" 2>/dev/null; }
  return 0
}

# statistics FILE: Corvella's statistics lines of slot 0 while the page streamed: a line a
# second from the first packet on, the first three left out (they hold the first 2 s at least:
# the first line counts part of a second), up to the twelfth (the stream's end is later).
# Prints seconds, underruns, underruns_per_min, queued_median_ms, queued_max_ms,
# target_median_ms, target_max_ms.
statistics() {
  python3 - "$1" "$STREAM_S" <<'PY'
import re, statistics, sys
pattern = re.compile(r"^\[0\] pkts/s \d+ \(\d+ frames\)  queued (-?[\d.]+) ms  target ([\d.]+) ms"
                     r"  gaps \d+ smp  late \d+  underruns (\d+)")
lines = [m for m in map(pattern.match, open(sys.argv[1])) if m][3:int(sys.argv[2])]
queued = [float(m[1]) for m in lines] or [0]
target = [float(m[2]) for m in lines] or [0]
underruns = sum(int(m[3]) for m in lines)
print(f"seconds={len(lines)}")
print(f"underruns={underruns}")
print(f"underruns_per_min={underruns * 60 / max(1, len(lines)):.1f}")
print(f"queued_median_ms={statistics.median(queued):.1f}")
print(f"queued_max_ms={max(queued):.1f}")
print(f"target_median_ms={statistics.median(target):.1f}")
print(f"target_max_ms={max(target):.1f}")
PY
}

# heard FILE END: what a guest heard, from 2 s after the tone began (WebKit's microphone may be
# silent for its first second or two) to 0.3 s before it ended (the reader carries the voice on
# for 20 ms once the stream has stopped, then fades it out) or 1 s before END, where in the
# capture the browser was closed, whichever is first (a browser that quits may send its last
# packets late, after a break): heard_s (how long the tone sounded),
# glitches (10 ms blocks below half the tone's usual level, silent ones too), longest_silence_ms
# (the longest run of 1 ms blocks below -50 dBFS), rms_left and rms_right (the usual level: the
# median of the 10 ms blocks), freq (from the rising zero crossings of the unbroken stretches),
# glitch_at (where the first ten glitches were, in seconds after the tone began).
heard() {
  python3 - "$1" "$2" <<'PY'
import array, math, statistics, sys
data = array.array("f")
data.frombytes(open(sys.argv[1], "rb").read())
channels = [data[0::2], data[1::2]]
def levels(c, block):
    return [math.sqrt(sum(x * x for x in c[i:i + block]) / block) for i in range(0, len(c) - block, block)]
tens = [levels(c, 480) for c in channels]
sounding = [level for level in tens[0] if level > 0.003]
tone = [i for i, level in enumerate(tens[0]) if sounding and level > statistics.median(sounding) / 2]
first, last = (tone[0] + 200, min(tone[-1] - 30, int(float(sys.argv[2]) * 100) - 100)) if tone else (0, -1)
window = range(first, last + 1)
if len(window) < 100:
    print("heard_s=0\nglitches=-1\nglitch_at=\nlongest_silence_ms=-1\nrms_left=0\nrms_right=0\nfreq=0")
    sys.exit()
print(f"heard_s={(tone[-1] - tone[0] + 1) / 100:.2f}")
usual = statistics.median(tens[0][i] for i in window)
glitches = [i for i in window if tens[0][i] < usual / 2]
print(f"glitches={len(glitches)}")
print(f"glitch_at={' '.join(f'{(i - tone[0]) / 100:.2f}' for i in glitches[:10])}")
longest = run = 0
for level in levels(channels[0][first * 480:(last + 1) * 480], 48):
    run = run + 1 if level <= 0.003 else 0
    longest = max(longest, run)
print(f"longest_silence_ms={longest}")
for name, channel in zip(("left", "right"), tens):
    print(f"rms_{name}=%.6f" % statistics.median(channel[i] for i in window))
periods = []
run = []
for i in [i for i in window if tens[0][i] >= usual / 2] + [None]:
    if i is not None and (not run or i == run[-1] + 1):
        run.append(i)
        continue
    x = channels[0][run[0] * 480:(run[-1] + 1) * 480] if run else []
    up = [k - 1 + -x[k - 1] / (x[k] - x[k - 1]) for k in range(1, len(x)) if x[k - 1] < 0 <= x[k]]
    periods += [b - a for a, b in zip(up, up[1:])]
    run = [i] if i is not None else []
print(f"freq={48000 / statistics.median(periods) if periods else 0:.2f}")
PY
}

# output_xruns FILE: how often Corvella's sound device reported an underrun or overrun (a busy
# machine's, not the stream's): a line for each, or one for the N that its limiter held back.
output_xruns() {
  sed -nE 's/^audio: A buffer underrun or overrun occurred\.( \(repeated ([0-9]+) more times\))?$/x\2/p' "$1" |
    awk '{n += ($0 == "x" ? 1 : substr($0, 2))} END {print n + 0}'
}

# figures NAME: the visit's figures, key=value: those of the page (NAME.browser), Corvella's
# (statistics), the sink's (heard) and output_xruns. The cadence (cadence_ms) is what the page's
# sends make the receiver hold: the longest gap between them, or the audio of the page's largest
# regular burst if more (webkit_phone.py and firefox_phone.py measure it; chromium's bursts of
# quanta every 10 ms bring no more than that gap).
figures() {
  cat "$RIG_DIR/$1.browser"
  grep -q '^cadence_ms=' "$RIG_DIR/$1.browser" ||
    echo "cadence_ms=$(rig_value interval_max_ms < "$RIG_DIR/$1.browser")"
  statistics "$RIG_DIR/$1.out"
  heard "$RIG_DIR/$1.f32" "$(cat "$RIG_DIR/$1.end")"
  echo "output_xruns=$(output_xruns "$RIG_DIR/$1.err")"
}

# goal NAME: whether the figures in NAME.figures meet goal NAME (sound, underruns, target). The
# output's own underruns (a loaded machine's) may each leave a silence of about 20 ms, up to three
# blocks: those are not the stream's.
goal() {
  local f=$RIG_DIR/$2.figures xruns
  xruns=$(rig_value output_xruns < "$f")
  case $1 in
    sound)
      rig_between "$(rig_value glitches < "$f")" 0 $((3 * xruns)) &&
        rig_between "$(rig_value longest_silence_ms < "$f")" 0 "$([ "$xruns" -eq 0 ] && echo 10 || echo 30)" ;;
    underruns) rig_between "$(rig_value underruns < "$f")" 0 $(( $(rig_value seconds < "$f") / 10 )) ;;
    target) rig_between "$(rig_value target_median_ms < "$f")" 0 \
      "$(python3 -c "import sys; print(float(sys.argv[1]) + 5)" "$(rig_value cadence_ms < "$f")")" ;;
  esac
}

held() {  # held ENGINE GOAL: the engine is held to the goal
  [[ " ${GOALS_HELD[*]} " == *" $1:$2 "* ]]
}

# judge ENGINE NAME GOAL DESCRIPTION...: a goal the engine is held to is checked; any other is
# printed with the visit's figures, met or not.
judge() {
  local what="$1: ${*:4}"
  if held "$1" "$3"; then
    rig_check "$what" goal "$3" "$2"
  elif goal "$3" "$2"; then
    echo "not held to it, met this time: $what"
  else
    echo "not held to it, not met: $what"
  fi
}

expected=$(python3 "$RIG_LIB_DIR/analyse_capture.py" predict --amplitude 0.1 --volume 6 --freq 440 |
  rig_value rms)
for engine in "${available[@]}"; do
  if [ "$engine" = webkit ] && [ -z "${RIG_DISPLAY_STARTED:-}" ]; then
    start_display || { rig_fail "webkit: Xvfb did not start"; continue; }
    RIG_DISPLAY_STARTED=1
  fi
  for attempt in 1 2 3; do
    name=$engine$attempt
    echo "--- $engine, visit $attempt"
    run "$engine" "$name" || continue 2
    grep '^\[0\]' "$RIG_DIR/$name.out"
    figures "$name" > "$RIG_DIR/$name.figures"
    grep -E "^(link|sent|dropped|replaced|rate_per_s|interval|paired|burst|send_stalls|launch|cpu|rss)" \
      "$RIG_DIR/$name.figures" | tr '\n' ' '
    echo
    missed=""
    for g in sound underruns target; do
      held "$engine" "$g" && ! goal "$g" "$name" && missed+=" $g"
    done
    [ -z "$missed" ] && break
    echo "$engine: missed$missed in visit $attempt"
  done
  f=$RIG_DIR/$name.figures
  v() { rig_value "$1" < "$f"; }
  echo "$engine: underruns $(v underruns) in $(v seconds) s after the first 2 s ($(v underruns_per_min)/min)," \
    "queued $(v queued_median_ms) ms (median; at most $(v queued_max_ms)), target $(v target_median_ms) ms" \
    "(at most $(v target_max_ms)), cadence $(v cadence_ms) ms; at the sink $(v glitches) glitch(es)" \
    "$(v glitch_at), longest silence $(v longest_silence_ms) ms, $(v output_xruns) output underrun(s)"
  rig_check "$engine: the page showed Connected" rig_has_line "$f" "link=Connected"
  rig_check "$engine: the tone sounded for $(v heard_s) s of the $STREAM_S s visit" \
    rig_between "$(v heard_s)" $((STREAM_S - 3)) $((STREAM_S + 2))
  rig_check "$engine: frequency 440 Hz ($(v freq))" rig_near "$(v freq)" 440 3
  for side in left right; do
    rig_check "$engine: $side level $(v rms_$side) near predicted $expected (±2 dB)" rig_between \
      "$(v rms_$side)" "$(python3 -c "print($expected / 1.2589)")" "$(python3 -c "print($expected * 1.2589)")"
  done
  judge "$engine" "$name" sound "no glitch and no silence over 10 ms ($(v glitches) glitch(es)," \
    "longest silence $(v longest_silence_ms) ms, $(v output_xruns) output underrun(s))"
  judge "$engine" "$name" underruns "at most one underrun per 10 s ($(v underruns) in $(v seconds) s)"
  judge "$engine" "$name" target "a target within the cadence plus 5 ms ($(v target_median_ms) ms," \
    "cadence $(v cadence_ms) ms)"
done

rig_finish
