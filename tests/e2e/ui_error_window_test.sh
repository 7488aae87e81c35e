#!/usr/bin/env bash
# trees: plain
# Start-up failures and the windows: a second Corvella on a busy port shows the error window,
# which ends the program with status 1 on Quit and on close; without any display the error
# window is skipped, and window mode reports "window failed: …" and still shuts down with 0.
set -uo pipefail
. "$CORVELLA_E2E_LIB/ui_session.sh"
ui_init ui_error_window

busy="Can't listen on UDP port 50505: Address already in use (os error 98). Is Corvella already running?"

# The first instance holds the port; headless, so every window on screen is the second's.
ui_start_corvella "$UI_TMP/config1" "$UI_TMP/first" --headless
first=$CORVELLA_PID
e2e_wait $((10 * UI_SLOW)) "the first instance to listen" \
  grep -q '^listening on udp' "$UI_TMP/first.out" || ui_fail "the first instance did not start"

# second_instance LOG_PREFIX: starts a second Corvella and waits for its message and window.
second_instance() {
  ui_start_corvella "$UI_TMP/config2" "$UI_TMP/$1"
  error_window=$(ui_wait_window '^Corvella$' 20) || ui_fail "no error window ($1)"
  ui_check "the message is on standard error ($1)" grep -qxF "$busy" "$UI_TMP/$1.err"
  read -r ex ey ew eh < <(ui_geometry "$error_window")
  ui_check "error window is 420 x 140 ($1)" test "$ew $eh" = "420 140"
}

second_instance quit
# The Quit button is the only area in the theme's button colour; wait until it is drawn (the
# window can be on screen before its first frame, e.g. while the fonts are being prepared).
qx=""
for _ in $(seq 20); do
  sleep 0.5
  read -r ex ey ew eh < <(ui_geometry "$error_window")
  shot=$(ui_shot error_window)
  read -r qx qy < <(ui_pixels "$shot" "$ex" "$ey" "$ew" "$eh" 3D3D3D |
    awk '{x += $1; y += $2; n++} END {if (n > 100) printf "%d %d\n", x / n, y / n}')
  [ -n "${qx:-}" ] && break
done
[ -n "${qx:-}" ] || ui_fail "no Quit button in the error window"
ui_check "the Quit button sits below the message" test $((qy - ey)) -gt 60
xdotool mousemove "$qx" "$qy" click 1
ui_wait_exit "$CORVELLA_PID" 5 || ui_fail "Quit did not end the program"
ui_check "Quit ends it with status 1" test "$UI_EXIT" = 1

second_instance close
ui_close "$error_window"
ui_wait_exit "$CORVELLA_PID" 5 || ui_fail "closing the error window did not end the program"
ui_check "closing ends it with status 1" test "$UI_EXIT" = 1

# No display at all: the error window cannot open, the status is 1 right after the message.
ui_in_ns env -u DISPLAY XDG_CONFIG_HOME="$UI_TMP/config2" "$CORVELLA_BIN" \
  >"$UI_TMP/nodisplay-busy.out" 2>"$UI_TMP/nodisplay-busy.err"
ui_wait_exit "$UI_LAST_PID" 10 || ui_fail "without a display the failing start did not end"
ui_check "without a display a failed start ends with status 1" test "$UI_EXIT" = 1
ui_check "and only the message on standard error" \
  test "$(cat "$UI_TMP/nodisplay-busy.err")" = "$busy"
ui_stop "$first"

# Window mode without a display: the failure is reported and the shutdown is the normal one.
ui_in_ns env -u DISPLAY XDG_CONFIG_HOME="$UI_TMP/config3" "$CORVELLA_BIN" \
  >"$UI_TMP/nodisplay.out" 2>"$UI_TMP/nodisplay.err"
ui_wait_exit "$UI_LAST_PID" 10 || ui_fail "window mode without a display did not end"
ui_check "window mode without a display ends with status 0" test "$UI_EXIT" = 0
ui_check "\"window failed: …\" on standard error" grep -q '^window failed: .' "$UI_TMP/nodisplay.err"
ui_log "stderr: $(cat "$UI_TMP/nodisplay.err")"
