#!/usr/bin/env bash
# trees: plain
# Editing a phone in the live program's window: a typed nickname and a slider click land in
# settings.json promptly (the program saves at most once a second; a loaded machine is given
# three), a change made just before closing the window is saved, all of it comes back after a
# restart, and with "overlay": false no overlay opens while a phone sings.
set -uo pipefail
. "$CORVELLA_E2E_LIB/ui_session.sh"
ui_init ui_settings

config=$UI_TMP/config
settings=$config/corvella/settings.json

# Rows of slider handles in the main window, top to bottom: "Y MIN_X" per handle.
slider_handles() {
  local shot=$1
  ui_pixels "$shot" "$mx" "$my" "$mw" "$mh" 3D85E0 |
    awk 'NR == 1 || $2 > last + 4 {if (NR > 1) print top, minx; top = $2; minx = $1}
         {if ($1 < minx) minx = $1; last = $2} END {if (NR) print top, minx}'
}

start_with_phone() {
  ui_start_corvella "$config" "$UI_TMP/corvella-$1"
  main=$(ui_wait_window '^Corvella$' 20) || ui_fail "the main window did not open"
  ui_start_phone "$UI_TMP/phone-$1.log" --id 1 --duration 120
  phone=$PHONE_PID
  read -r mx my mw mh < <(ui_geometry "$main")
  sleep 2
}

stop_all() {
  ui_close "$main"
  ui_wait_exit "$CORVELLA_PID" 10 || ui_fail "Corvella did not end after its window was closed"
  ui_check "Corvella ended with status 0" test "$UI_EXIT" = 0
  ui_stop "$phone"
}

start_with_phone first
shot=$(ui_shot phone_listed)
# The status dot is the leftmost green in the window; the nickname field follows it.
read -r dot_x dot_y < <(ui_pixels "$shot" "$mx" "$my" "$mw" "$mh" 34C759 | sort -n -k1,1 | head -1)
[ -n "${dot_x:-}" ] || ui_fail "no phone listed"
mapfile -t handles < <(slider_handles "$shot")
ui_check "four sliders (volume, auto-level, threshold, reverb)" test "${#handles[@]}" = 4

# Nickname: typed keystrokes are stored as typed. xdotool types "ë" by remapping a spare key
# code for a moment, which a busy client can miss; the whole name is typed again then.
xdotool mousemove $((dot_x + 70)) $((dot_y + 4)) click 1
sleep 0.3
for attempt in 1 2 3; do
  xdotool key --clearmodifiers ctrl+a
  typed=$(date +%s.%N)
  xdotool type --delay 100 'Zoë'
  ui_wait_json "$settings" nick.1 '"Zoë"' $((3 * UI_SLOW)) && break
  ui_log "typing attempt $attempt stored $(ui_json "$settings" nick.1)"
done
ui_check "nickname stored within $((3 * UI_SLOW)) s of typing" test "$(ui_json "$settings" nick.1)" = '"Zoë"'
ui_log "nickname in settings.json $(awk -v a="$typed" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}') s after typing began"

# Volume: a click at the right end of its slider stores the top of the range, 36 dB.
read -r volume_y _ <<<"${handles[0]}"
clicked=$(date +%s.%N)
xdotool mousemove $((mx + 10 + 299)) $((volume_y + 5)) click 1
ui_check "volume 36 stored within $((3 * UI_SLOW)) s of the click" \
  ui_wait_json "$settings" dev.1.volume 36.0 $((3 * UI_SLOW))
ui_log "volume in settings.json $(awk -v a="$clicked" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}') s after the click"
ui_shot after_edits >/dev/null

# Reverb to 0 and close at once: the final save keeps it despite the one-second limit.
read -r reverb_y _ <<<"${handles[3]}"
xdotool mousemove $((mx + 10)) $((reverb_y + 5)) click 1
stop_all
ui_check "reverb 0 saved on close" test "$(ui_json "$settings" dev.1.reverb)" = 0.0
ui_check "nickname kept" test "$(ui_json "$settings" nick.1)" = '"Zoë"'

# Restart: the stored volume puts its handle at the right end of the slider.
start_with_phone second
shot=$(ui_shot after_restart)
mapfile -t handles < <(slider_handles "$shot")
read -r _ volume_x <<<"${handles[0]}"
read -r _ reverb_x <<<"${handles[3]}"
ui_check "volume handle at the right end after the restart" test $((volume_x - mx)) -gt 270
ui_check "reverb handle at the left end after the restart" test $((reverb_x - mx)) -lt 30
stop_all
ui_check "settings unchanged by the restart" test "$(ui_json "$settings" dev.1.volume)" = 36.0

# Overlay switched off in the file: the phone is listed, the overlay never opens.
python3 - "$settings" <<'PY'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    data = json.load(f)
data["overlay"] = False
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(data, f)
PY
start_with_phone overlay_off
sleep 2
shot=$(ui_shot overlay_off)
ui_check "the phone is listed" test -n "$(ui_pixels "$shot" "$mx" "$my" "$mw" "$mh" 34C759 | head -1)"
ui_check "no overlay with the setting off" test -z "$(ui_find_window '^Corvella singers$')"
stop_all
ui_check "overlay setting kept" test "$(ui_json "$settings" overlay)" = false
