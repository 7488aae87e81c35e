#!/usr/bin/env bash
# trees: plain
# sound servers: pipewire
# Standard output, then standard error, is a full pipe that nobody reads while a phone sings:
# the phone keeps its acks and its tone keeps playing, through new lines on that stream (the
# phone's line and the statistics on standard output, an underrun line on standard error).
# Once the reader comes back, what was printed arrives in whole lines.
# Against PipeWire: on a loaded machine the PulseAudio rig's capture stalled for seconds after
# the program's stop, so the tone after it could not be judged.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

# blocked_pipe NAME: a FIFO held open for reading and writing on descriptor 3 (so that writers
# never see the reader go), filled to the brim.
blocked_pipe() {
  local fifo="$RIG_DIR/$1.fifo"
  mkfifo "$fifo"
  exec 3<>"$fifo"
  python3 - "$fifo" <<'PY'
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
fcntl.fcntl(fd, 1031, 4096)  # F_SETPIPE_SZ: one page
try:
    while True:
        os.write(fd, b"#" * 4096)
except BlockingIOError:
    pass
PY
}

# drain NAME: what the pipe holds now, without the filler.
drain() {
  timeout 2 cat <&3 > "$RIG_DIR/$1.drained"
  sed -i 's/^#*//' "$RIG_DIR/$1.drained"
}

for stream in out err; do
  blocked_pipe "$stream"
  rig_start_capture "$stream"
  if [ "$stream" = out ]; then
    "$CORVELLA_BIN" --headless --gain 0 > "$RIG_DIR/$stream.fifo" 2> "$RIG_DIR/$stream.err" &
  else
    "$CORVELLA_BIN" --headless --gain 0 > "$RIG_DIR/$stream.out" 2> "$RIG_DIR/$stream.fifo" &
  fi
  RIG_CORVELLA_PID=$!
  RIG_PIDS+=("$RIG_CORVELLA_PID")
  sleep $((3 * RIG_SLOW))   # no listening line to wait for: it is stuck in the pipe
  rig_phone_background "$stream" --id 1 --tone 1000 --level -20 --duration 7
  phone_pid=$RIG_PHONE_PID
  sleep 2
  # A stop longer than the device buffer makes the audio worker report an underrun.
  kill -STOP "$RIG_CORVELLA_PID"
  sleep 1
  kill -CONT "$RIG_CORVELLA_PID"
  sleep 1
  resumed_at=$(( $(stat -c %s "$RIG_DIR/$stream.f32") / 8 ))
  wait "$phone_pid"
  rig_stop_capture
  drain "$stream"
  rig_stop_corvella
  exec 3<&-

  # A blocked receiver acks nothing at all; a slow machine (or a sanitizer build) acks late
  # at worst, so the floor is a third of the at most 20 acks a second over 7 s.
  acks=$(rig_phone_acks "$stream" 1)
  rig_check "std$stream blocked: the phone got its acks ($acks)" rig_between "${acks:-0}" 45 $((7 * 20 + 2))
  report=$(rig_analyse measure "$RIG_DIR/$stream.f32" \
    --from-seconds "$(python3 -c "print($resumed_at / 48000)")" --to-seconds "$(python3 -c "print($resumed_at / 48000 + 2)")" --freqs 1000)
  echo "$report"
  # A silenced worker gives no tone at all; the sanitizer builds underrun often, so there only
  # its presence is asked for, not its full level.
  rig_check "std$stream blocked: the tone plays after the stop" \
    rig_between "$(rig_value amp_1000 <<< "$report")" "$([ "$RIG_SLOW" -gt 1 ] && echo 0.02 || echo 0.05)" 1
  drained="$RIG_DIR/$stream.drained"
  if [ "$stream" = out ]; then
    rig_check "stdout: the lines arrive once read" bash -c \
      "grep -q '^output: ' '$drained' && grep -q '^listening on udp :50505 ' '$drained' &&
       grep -q '^phone 1 → slot 0 ' '$drained' && grep -q '^\[0\] pkts/s ' '$drained'"
    rig_check "stdout: only whole lines" bash -c "! grep -Ev '^(output: .* ch, buffer |Bonjour advertising failed |listening on udp |browser phones: open https://e2e-host\.local:50506/ or scan this code$|[█▀▄ ]+$|microphones: |microphones are off: |phone 1 → slot 0 |\[0\] pkts/s .* underruns [0-9]+$)' '$drained'"
  else
    rig_check "stderr: the underrun line arrives once read" \
      rig_has_line "$drained" 'audio: A buffer underrun or overrun occurred.'
    rig_check "stderr: only whole audio lines" bash -c "! grep -v '^audio: ' '$drained'"
  fi
done
rig_finish
