#!/usr/bin/env bash
# Starts and stops the services the end-to-end tests need: a virtual X display (Xvfb, 1920 × 1080)
# and a private PulseAudio server with a null sink that ALSA's "default" plays into (the tests
# that run against PipeWire start their own, see tests/e2e/lib/sound_server.sh).
#
#   scripts/test-services.sh start DIR   starts them; DIR/env then holds the variables to source
#   scripts/test-services.sh stop DIR    stops what start started (by PID)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../tests/e2e/lib/sound_server.sh
. "$root/tests/e2e/lib/sound_server.sh"

start_display() {
  local dir=$1 display
  # Pick a display number nobody uses.
  for display in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ] || break
  done
  Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp -ac >"$dir/xvfb.log" 2>&1 &
  echo $! > "$dir/xvfb.pid"
  local i
  for i in $(seq 100); do
    DISPLAY=":$display" xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  {
    echo "export DISPLAY=:$display"
    echo "export CORVELLA_XVFB_PID=$(cat "$dir/xvfb.pid")"
  } >> "$dir/env"
}

stop_pid_file() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$file"
}

case "${1:-}" in
  start)
    dir=${2:?directory}
    mkdir -p "$dir"
    sound_server_start pulseaudio "$dir/sound"
    cat "$dir/sound/env" > "$dir/env"
    echo "export CORVELLA_PULSE_PID=$(cat "$dir/sound/pulse.pid")" >> "$dir/env"
    start_display "$dir"
    ;;
  stop)
    dir=${2:?directory}
    stop_pid_file "$dir/xvfb.pid"
    sound_server_stop "$dir/sound"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
