#!/usr/bin/env bash
# trees: plain
# The singer overlay with six singers under a compositing desktop: 354 x 434 at the top right,
# transparent between and around its rounded rows (the window below shows through), darkened
# but not hidden behind a row, and gone once the singing stops.
set -uo pipefail
. "$CORVELLA_E2E_LIB/ui_session.sh"
ui_init ui_overlay
ui_start_compositor

config=$UI_TMP/config
mkdir -p "$config/corvella"
cat >"$config/corvella/settings.json" <<'JSON'
{"nick.1": "anna", "nick.2": "Anna", "nick.3": "Phone 2", "nick.5": "Ábel Ångström-Ørsted"}
JSON

# A light window where the overlay will be, to see through the overlay.
xmessage -geometry 380x480+1540+120 "behind the overlay" >/dev/null 2>&1 &
UI_PIDS+=("$!")
ui_wait_window '^xmessage$' 10 >/dev/null || ui_fail "xmessage did not open"

ui_start_corvella "$config" "$UI_TMP/corvella"
main=$(ui_wait_window '^Corvella$' 20) || ui_fail "the main window did not open"
sleep 1
before=$(ui_shot before_singing)

ui_start_phone "$UI_TMP/phones.log" --phones 6 --duration 60
phones=$PHONE_PID
overlay=$(ui_wait_window '^Corvella singers$' 10) || ui_fail "the overlay did not open"
ui_check "overlay of six singers at (1554, 140), 354 x 434" \
  ui_wait_geometry "$overlay" "1554 140 354 434" 8
# Rows of singers first met before their voice registers fade in over 0.7 s.
sleep 1
for _ in $(seq 10); do
  during=$(ui_shot six_singers)
  [ "$((16#$(ui_pixel "$during" 1562 172 | cut -c1-2)))" -lt 80 ] && break
  sleep 0.5
done

gap_before=$(ui_pixel "$before" 1700 208)
corner_before=$(ui_pixel "$before" 1554 140)
row_before=$(ui_pixel "$before" 1562 172)
ui_check "the window behind is light there" test "$((16#${row_before:0:2}))" -gt 150
ui_check "the gap between rows is transparent" test "$(ui_pixel "$during" 1700 208)" = "$gap_before"
ui_check "outside a rounded corner is transparent" \
  test "$(ui_pixel "$during" 1554 140)" = "$corner_before"
row=$(ui_pixel "$during" 1562 172)
ui_log "behind a row: $row_before becomes $row"
ui_check "a row darkens what lies behind it" test "$((16#${row:0:2}))" -lt 80
ui_check "at most 85 % opaque: the light window still shows" \
  test "$((16#${row:0:2}))" -gt "$((16#${corner_before:0:2} * 10 / 100))"

ui_stop "$phones"
ui_wait_unmapped "$overlay" 5 || ui_fail "the overlay stayed after the singing stopped"
ui_log "ok: the overlay closed after the singing stopped"

ui_close "$main"
ui_wait_exit "$CORVELLA_PID" 10 || ui_fail "Corvella did not end after its window was closed"
ui_check "Corvella ended with status 0" test "$UI_EXIT" = 0
