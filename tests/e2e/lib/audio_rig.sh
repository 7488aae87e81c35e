# Shared rig of the end-to-end tests: a private network namespace, Corvella headless, the phone
# simulator, a capture of the null sink and its analysis. Source it from a *_test.sh script:
#
#   . "$CORVELLA_E2E_LIB/audio_rig.sh"
#   rig_enter_netns "$0" "$@"     # re-runs the script in a namespace of its own (loopback only)
#   rig_init                      # work directory, settings isolation, clean-up on exit
#
# Needs CORVELLA_BIN, CORVELLA_PHONE and CORVELLA_E2E_LIB. Each test starts a private sound
# server in its work directory (PulseAudio, or PipeWire with CORVELLA_SOUND_SERVER=pipewire), so
# that its capture holds only its own program's sound and tests run side by side; it may kill and
# restart that server (rig_kill_sound_server, rig_restart_sound_server).

RIG_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=sound_server.sh
. "$RIG_LIB_DIR/sound_server.sh"
# shellcheck source=wait.sh
. "$RIG_LIB_DIR/wait.sh"
RIG_PIDS=()
RIG_FAILURES=0
RIG_SOUND_SERVER=${CORVELLA_SOUND_SERVER:-pulseaudio}
RIG_OWN_SERVER=

# Sanitizer builds run several times slower: every wait scales with this.
if [ -n "${CORVELLA_SANITIZE:-}" ]; then RIG_SLOW=3; else RIG_SLOW=1; fi

# Real-time quality (an unbroken tone, its exact frequency, per-second rates) is checked in the
# plain tree only. The sanitizer trees run several times slower on the same cores as the sound
# server: there the checks are about function (the right sound at the right level, every packet
# counted), and timing is left to the plain tree.
rig_realtime_tree() {
  [ -z "${CORVELLA_SANITIZE:-}" ]
}

# rig_analysis_window: the part of a capture that rig_analyse measures: the longest unbroken
# stretch of sound (less its first 0.25 s) in the plain tree, the whole capture in a sanitizer
# tree, whose sound may come in pieces.
rig_analysis_window() {
  if rig_realtime_tree; then echo "--settle 0.25"; else echo "--from-seconds 0"; fi
}

rig_realtime_check() {  # rig_realtime_check DESCRIPTION COMMAND...
  if rig_realtime_tree; then
    rig_check "$@"
  else
    echo "skipped in the $CORVELLA_SANITIZE tree (real-time quality): $1"
  fi
}

rig_enter_netns() {
  local script=$1
  shift
  if [ -z "${CORVELLA_IN_NETNS:-}" ]; then
    # The live program never sees this machine's interfaces: only a loopback of its own.
    exec unshare -n env CORVELLA_IN_NETNS=1 bash "$script" "$@"
  fi
  ip link set lo up
}

rig_init() {
  : "${CORVELLA_BIN:?}" "${CORVELLA_PHONE:?}"
  RIG_DIR=$(mktemp -d /tmp/corvella-e2e.XXXXXX)
  export XDG_CONFIG_HOME="$RIG_DIR/config"
  export COMPUTERNAME=e2e-host
  trap rig_cleanup EXIT
  echo "sound server: $RIG_SOUND_SERVER (private)"
  RIG_OWN_SERVER=1
  e2e_waiting "the $RIG_SOUND_SERVER server to start"
  sound_server_start "$RIG_SOUND_SERVER" "$RIG_DIR/sound" ||
    { rig_fail "the $RIG_SOUND_SERVER server did not start"; rig_finish; }
}

# rig_kill_sound_server: the server dies at once (SIGKILL to its main daemon).
rig_kill_sound_server() {
  local daemon=pulse
  [ "$RIG_SOUND_SERVER" = pipewire ] && daemon=pipewire
  kill -KILL "$(cat "$RIG_DIR/sound/$daemon.pid")"
}

# rig_restart_sound_server: stops what is left of the private server and starts it again, with
# the same sockets.
rig_restart_sound_server() {
  sound_server_stop "$RIG_DIR/sound"
  sound_server_start "$RIG_SOUND_SERVER" "$RIG_DIR/sound"
}

rig_cleanup() {
  local pid
  for pid in "${RIG_PIDS[@]}"; do
    kill -CONT "$pid" 2>/dev/null
    kill "$pid" 2>/dev/null
  done
  for pid in "${RIG_PIDS[@]}"; do
    wait "$pid" 2>/dev/null
  done
  [ -n "$RIG_OWN_SERVER" ] && sound_server_stop "$RIG_DIR/sound"
  if [ "$RIG_FAILURES" -ne 0 ] && [ -n "${RIG_DIR:-}" ]; then
    echo "--- work directory $RIG_DIR kept for inspection" >&2
  else
    rm -rf "$RIG_DIR"
  fi
}

rig_fail() {
  echo "FAIL: $*" >&2
  RIG_FAILURES=$((RIG_FAILURES + 1))
}

rig_pass() {
  echo "ok: $*"
}

rig_check() {  # rig_check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then rig_pass "$what"; else rig_fail "$what"; fi
}

rig_finish() {
  # Sanitizer builds: any report of the program or the simulator fails the test.
  if grep -lE 'Sanitizer|runtime error:' "$RIG_DIR"/*.err "$RIG_DIR"/*.phone-err 2>/dev/null; then
    rig_fail "sanitizer report (files above)"
  fi
  if [ "$RIG_FAILURES" -ne 0 ]; then
    echo "$RIG_FAILURES check(s) failed" >&2
    for f in "$RIG_DIR"/*.out "$RIG_DIR"/*.err; do
      [ -s "$f" ] && { echo "--- $f" >&2; head -c 4000 "$f" >&2; }
    done
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# rig_start_capture NAME: records the null sink's monitor into $RIG_DIR/NAME.f32 (stereo
# float32 at 48 kHz). Start it before Corvella: an idle null sink stalls the first stream.
rig_start_capture() {
  parec -d corvella_null.monitor --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20 \
    > "$RIG_DIR/$1.f32" 2> "$RIG_DIR/$1-parec.err" &
  RIG_CAPTURE_PID=$!
  RIG_PIDS+=("$RIG_CAPTURE_PID")
  sleep 0.3
}

rig_stop_capture() {
  kill "$RIG_CAPTURE_PID" 2>/dev/null
  wait "$RIG_CAPTURE_PID" 2>/dev/null
}

# rig_start_corvella NAME ARGS...: runs Corvella (stdout NAME.out, stderr NAME.err) and waits for
# its listening line. Sets RIG_CORVELLA_PID.
rig_start_corvella() {
  local name=$1
  shift
  "$CORVELLA_BIN" "$@" > "$RIG_DIR/$name.out" 2> "$RIG_DIR/$name.err" &
  RIG_CORVELLA_PID=$!
  RIG_PIDS+=("$RIG_CORVELLA_PID")
  rig_wait_for_line "$RIG_DIR/$name.out" '^listening on udp :' 20
}

rig_stop_corvella() {
  kill "$RIG_CORVELLA_PID" 2>/dev/null
  wait "$RIG_CORVELLA_PID" 2>/dev/null
  RIG_CORVELLA_PID=
  return 0
}

# rig_wait_for_line FILE REGEX SECONDS: true once a line of FILE matches (extended regex);
# false at once when the running Corvella has ended without it.
rig_wait_for_line() {
  local file=$1 regex=$2
  e2e_wait $(( $3 * RIG_SLOW )) "a line /$regex/ in $file" rig_line_or_end "$file" "$regex" ||
    return 1
  if ! grep -Eq -- "$regex" "$file" 2>/dev/null; then
    echo "Corvella ended while waiting for /$regex/ in $file" >&2
    return 1
  fi
}

# rig_line_or_end FILE REGEX: a line matches, or the running Corvella has ended.
rig_line_or_end() {
  grep -Eq -- "$2" "$1" 2>/dev/null && return 0
  [ -n "${RIG_CORVELLA_PID:-}" ] && ! kill -0 "$RIG_CORVELLA_PID" 2>/dev/null
}

# rig_phone NAME ARGS...: runs the simulator to the end; its summary goes to NAME.phone.
rig_phone() {
  local name=$1
  shift
  "$CORVELLA_PHONE" "$@" > "$RIG_DIR/$name.phone" 2> "$RIG_DIR/$name.phone-err"
}

# rig_phone_background NAME ARGS...: same, in the background; sets RIG_PHONE_PID.
rig_phone_background() {
  local name=$1
  shift
  "$CORVELLA_PHONE" "$@" > "$RIG_DIR/$name.phone" 2> "$RIG_DIR/$name.phone-err" &
  RIG_PHONE_PID=$!
  RIG_PIDS+=("$RIG_PHONE_PID")
}

# rig_phone_sent NAME: packets the simulator sent, from its summary.
rig_phone_sent() {
  sed -nE 's/^corvella-phone: sent ([0-9]+) packets.*/\1/p' "$RIG_DIR/$1.phone"
}

# rig_phone_stalls NAME: how often a busy machine held the simulator's own sends up by 10 ms or
# more, from its summary.
rig_phone_stalls() {
  sed -nE 's/^corvella-phone: sent .*; stalls ([0-9]+) .*/\1/p' "$RIG_DIR/$1.phone"
}

# rig_packets_counted FILE SLOT: the sum of the slot's "pkts/s" over all statistics lines: every
# packet is counted in exactly one second, however unevenly a loaded machine spreads them.
rig_packets_counted() {
  sed -nE "s/^\[$2\] pkts\/s ([0-9]+) .*/\1/p" "$1" | awk '{s += $1} END {print s + 0}'
}

# rig_wait_for_count FILE SLOT COUNT SECONDS: true once the statistics lines have counted COUNT
# packets for the slot (the last ones show at the next tick).
rig_wait_for_count() {
  e2e_wait $(( $4 * RIG_SLOW )) "$3 packets of slot $2 counted in $1" rig_count_reached "$@"
}

rig_count_reached() {  # rig_count_reached FILE SLOT COUNT
  [ "$(rig_packets_counted "$1" "$2")" -ge "$3" ]
}

# rig_phone_acks NAME ID: acks the simulator counted for phone ID (hex), from its summary.
rig_phone_acks() {
  sed -nE "s/.* $2:[0-9]+\/([0-9]+).*/\1/p" "$RIG_DIR/$1.phone"
}

# rig_tone_wav FILE SECONDS: a 440 Hz tone at a peak of 0.1, 16-bit mono at 48 kHz, for the
# browsers' microphones (chromium's fake device loops it with a gap: make it outlast the visit).
rig_tone_wav() {
  python3 - "$1" "$2" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(b"".join(struct.pack("<h", round(3276.7 * math.sin(2 * math.pi * 440 * i / 48000)))
                           for i in range(int(sys.argv[2]) * 48000)))
PY
}

# rig_analyse ARGS...: runs the capture analyser; prints key=value lines.
rig_analyse() {
  python3 "$RIG_LIB_DIR/analyse_capture.py" "$@"
}

# rig_value KEY < key=value lines
rig_value() {
  sed -n "s/^$1=//p"
}

# rig_near VALUE EXPECTED TOLERANCE: |VALUE - EXPECTED| <= TOLERANCE (floats).
rig_near() {
  python3 -c "import sys; v,e,t=map(float,sys.argv[1:]); sys.exit(0 if abs(v-e)<=t else 1)" "$@"
}

# rig_between VALUE LOW HIGH (floats).
rig_between() {
  python3 -c "import sys; v,l,h=map(float,sys.argv[1:]); sys.exit(0 if l<=v<=h else 1)" "$@"
}

# rig_has_line FILE LINE: the exact line occurs in FILE.
rig_has_line() {
  grep -Fxq -- "$2" "$1"
}

# rig_has_match FILE REGEX
rig_has_match() {
  grep -Eq -- "$2" "$1"
}
