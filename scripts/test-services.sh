#!/usr/bin/env bash
# Starts and stops the services the end-to-end tests need: a virtual X display (Xvfb, 1920 × 1080)
# and a private PulseAudio server with a null sink that ALSA's "default" plays into.
#
#   scripts/test-services.sh start DIR   starts them; DIR/env then holds the variables to source
#   scripts/test-services.sh stop DIR    stops what start started (by PID)
set -euo pipefail

start_pulse() {
  local dir=$1
  mkdir -p "$dir/pulse-home" "$dir/pulse-runtime"
  chmod 700 "$dir/pulse-runtime"
  cat > "$dir/client.conf" <<CONF
autospawn = no
enable-shm = no
CONF
  # The pulseaudio package's own ALSA hook would override ~/.asoundrc, so ALSA reads only this file.
  cat > "$dir/asound.conf" <<CONF
pcm.!default { type pulse hint { description "Default Audio Device" } }
ctl.!default { type pulse }
CONF
  local socket="$dir/pulse-runtime/native"
  # --disable-shm: PulseAudio 16 aborts when a capture and a playback share memory segments.
  HOME="$dir/pulse-home" XDG_RUNTIME_DIR="$dir/pulse-runtime" PULSE_CLIENTCONFIG="$dir/client.conf" \
    pulseaudio --daemonize=no -n --exit-idle-time=-1 --disable-shm=yes --enable-memfd=no \
      --log-target=file:"$dir/pulse.log" \
      -L "module-native-protocol-unix auth-anonymous=1 socket=$socket" \
      -L "module-null-sink sink_name=corvella_null rate=48000 channels=2 format=float32le" \
      </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/pulse.pid"
  local i
  for i in $(seq 100); do
    if PULSE_SERVER="unix:$socket" PULSE_CLIENTCONFIG="$dir/client.conf" pactl info >/dev/null 2>&1; then
      break
    fi
    sleep 0.1
  done
  PULSE_SERVER="unix:$socket" PULSE_CLIENTCONFIG="$dir/client.conf" pactl set-default-sink corvella_null
  {
    echo "export PULSE_SERVER=unix:$socket"
    echo "export PULSE_CLIENTCONFIG=$dir/client.conf"
    echo "export ALSA_CONFIG_PATH=$dir/asound.conf"
    echo "export CORVELLA_PULSE_PID=$(cat "$dir/pulse.pid")"
  } >> "$dir/env"
}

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
    : > "$dir/env"
    start_pulse "$dir"
    start_display "$dir"
    ;;
  stop)
    dir=${2:?directory}
    stop_pid_file "$dir/xvfb.pid"
    stop_pid_file "$dir/pulse.pid"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
