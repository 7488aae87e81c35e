#!/usr/bin/env bash
# trees: plain address
# Fatal start-up errors end with status 1 and their message on standard error (no display, so
# no error window); window mode without a display reports it and shuts down with status 0;
# a bad argument prints the usage text with status 2.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

run_to_end() {  # run_to_end NAME ARGS... (with a time limit); sets status
  timeout $((30 * RIG_SLOW)) "$CORVELLA_BIN" "$@" > "$RIG_DIR/$name.out" 2> "$RIG_DIR/$name.err"
  status=$?
}

rig_start_corvella first --headless || rig_fail "first instance did not start"
name=second
( unset DISPLAY WAYLAND_DISPLAY; run_to_end --headless; echo "$status" > "$RIG_DIR/second.status" )
rig_check "second instance: status 1" [ "$(cat "$RIG_DIR/second.status")" = 1 ]
rig_check "second instance: the port message" cmp -s "$RIG_DIR/second.err" <(printf '%s\n' \
  "Can't listen on UDP port 50505: Address already in use (os error 98). Is Corvella already running?")
rig_check "second instance: nothing on standard output" [ ! -s "$RIG_DIR/second.out" ]
rig_stop_corvella

name=alsa
printf 'this is { not an ALSA configuration\n' > "$RIG_DIR/bad-asound.conf"
( unset DISPLAY WAYLAND_DISPLAY; export ALSA_CONFIG_PATH="$RIG_DIR/bad-asound.conf"
  run_to_end --headless; echo "$status" > "$RIG_DIR/alsa.status" )
rig_check "broken ALSA configuration: status 1" [ "$(cat "$RIG_DIR/alsa.status")" = 1 ]
rig_check "broken ALSA configuration: the audio message last" \
  bash -c "tail -n 1 '$RIG_DIR/alsa.err' | grep -Eq '^Audio output failed: .+$'"
rig_check "broken ALSA configuration: no output line" bash -c "! grep -q '^output: ' '$RIG_DIR/alsa.out'"

name=nowindow
( unset DISPLAY WAYLAND_DISPLAY; run_to_end; echo "$status" > "$RIG_DIR/nowindow.status" )
rig_check "window mode without a display: status 0" [ "$(cat "$RIG_DIR/nowindow.status")" = 0 ]
rig_check "window mode without a display: window failed line" \
  rig_has_match "$RIG_DIR/nowindow.err" '^window failed: .+$'
rig_check "window mode without a display: started first" \
  rig_has_line "$RIG_DIR/nowindow.out" 'listening on udp :50505 as "e2e-host"'

name=usage
run_to_end --headless --bogus
rig_check "unknown argument: status 2" [ "$status" = 2 ]
rig_check "unknown argument: usage on standard output" rig_has_match "$RIG_DIR/usage.out" '^usage: corvella '
rig_check "unknown argument: nothing started" bash -c "! grep -q '^output: ' '$RIG_DIR/usage.out'"
rig_finish
