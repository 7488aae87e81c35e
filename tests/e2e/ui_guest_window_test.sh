#!/usr/bin/env bash
# trees: plain
# The window for every guest, on displays of its own (the window driver, phones simulated in
# memory): nicknames in nine scripts with emoji drawn from the system's fonts, an emoji typed
# and stored exactly as typed, the overlay checkbox and address pinned below six phones on a
# 1280 x 720 screen, every kind of control edited from the keyboard, a discovery failure and
# a muted phone said in the window, and twice the size on a display of 192 dpi.
set -uo pipefail
. "$CORVELLA_E2E_LIB/ui_session.sh"
ui_init ui_guest_window

DRIVER_PID=""
stop_driver() {
  [ -n "$DRIVER_PID" ] && ui_stop "$DRIVER_PID"
  DRIVER_PID=""
}
stop_display() {
  stop_driver
  ui_stop_display
}
trap 'stop_driver; ui_cleanup' EXIT

# start_driver CONFIG ARGS...: the window driver; the main window's id in MAIN.
start_driver() {
  local config=$1
  shift
  XDG_CONFIG_HOME=$config "$CORVELLA_UI_DRIVER" "$@" >"$UI_TMP/driver.log" 2>&1 &
  DRIVER_PID=$!
  MAIN=$(ui_wait_window '^Corvella$' $((20 * UI_SLOW))) || ui_fail "the main window did not open"
}

# Count of pixels in a screenshot area whose colour is far from grey (colour emoji, not text).
colourful_pixels() {
  "$CONVERT" "$1" -crop "$4x$5+$2+$3" +repage -depth 8 txt:- | python3 -c '
import re, sys
n = 0
for line in sys.stdin:
    m = re.search(r"#([0-9A-Fa-f]{6})", line)
    if m:
        r, g, b = (int(m.group(1)[i:i + 2], 16) for i in (0, 2, 4))
        n += max(r, g, b) - min(r, g, b) > 50
print(n)'
}

# ---- the live program without a responder: the window says why phones must type the address --
ui_start_corvella "$UI_TMP/live-config" "$UI_TMP/corvella"
main=$(ui_wait_window '^Corvella$' 20) || ui_fail "the main window did not open"
read -r mx my mw mh < <(ui_geometry "$main")
e2e_wait $((10 * UI_SLOW)) "Corvella to listen" grep -q '^listening' "$UI_TMP/corvella.out"
ui_check "advertising failed in the test's namespace" \
  grep -q '^Bonjour advertising failed (.*); phones can still connect by IP$' "$UI_TMP/corvella.out"
sleep 1
shot=$(ui_shot live_discovery_failure)
# Orange below the waiting row's orange dot: the footer's failure line.
ui_check "the window shows the failure in orange" \
  test "$(ui_pixels "$shot" "$mx" $((my + 90)) "$mw" $((mh - 90)) FF9F0A | wc -l)" -gt 20
ui_close "$main"
ui_wait_exit "$CORVELLA_PID" 10 || ui_fail "Corvella did not end after its window was closed"
ui_check "Corvella ended with status 0" test "$UI_EXIT" = 0

config=$UI_TMP/config
settings=$config/corvella/settings.json
mkdir -p "$config/corvella"
cat >"$settings" <<'JSON'
{"nick.a1": "Zoë Ψυχή Жанна", "nick.a2": "שירה", "nick.a3": "غناء", "nick.a4": "歌手中文",
 "nick.a5": "カラオケ 한국어", "nick.a6": "Mic 🎤😀"}
JSON
six="--phone 0:a1 --phone 1:a2 --phone 2:a3 --phone 3:a4 --phone 4:a5 --phone 5:a6"

# ---- 1280 x 720, scale 1 ----------------------------------------------------------------------
ui_start_display 1280x720
# shellcheck disable=SC2086
start_driver "$config" $six --discovery-failure "Daemon not running"
sleep 3
read -r mx my mw mh < <(ui_geometry "$MAIN")
ui_check "main window 460 x 600 at scale 1" test "$mw $mh" = "460 600"
shot=$(ui_shot scripts_six_phones_1280x720)
overlay=$(ui_wait_window '^Corvella singers$' $((20 * UI_SLOW))) || ui_fail "the overlay did not open"
read -r ox oy ow oh < <(ui_geometry "$overlay")
ui_check "overlay of six rows at the right of a 1280-wide screen" test "$ox $oy $ow $oh" = "914 140 354 434"
# The emoji row sorts first ("M" < "Z" < other scripts); its name area holds colour emoji.
ui_check "colour emoji drawn in the overlay" \
  test "$(colourful_pixels "$shot" $((ox + 16)) $((oy + 16)) 120 32)" -ge 5
# Pinned below six phones: the overlay checkbox's tick and the orange discovery failure stay in
# the lowest 130 rows of the window.
ui_check "overlay checkbox visible below six phones" \
  test -n "$(ui_pixels "$shot" "$mx" $((my + mh - 130)) 30 130 4296FA | head -1)"
ui_check "discovery failure shown in orange in the footer" \
  test "$(ui_pixels "$shot" "$mx" $((my + mh - 130)) "$mw" 130 FF9F0A | wc -l)" -gt 10

stop_driver

# ---- every control from the keyboard, one phone --------------------------------------------
# Quick taps, one after the other: each must be seen once, none repeated.
press() {
  local key
  for key in "$@"; do
    xdotool keydown "$key"
    sleep 0.03
    xdotool keyup "$key"
    sleep 0.15
  done
}
# Rows of enabled slider handles in the main window, top to bottom: "Y MIN_X" per handle.
slider_handles() {
  ui_pixels "$1" "$mx" "$my" "$mw" "$mh" 3D85E0 |
    awk 'NR == 1 || $2 > last + 4 {if (NR > 1) print top, minx; top = $2; minx = $1}
         {if ($1 < minx) minx = $1; last = $2} END {if (NR) print top, minx}'
}
keys=$UI_TMP/keys
mkdir -p "$keys"
start_driver "$keys" --phone 0:b1
keys=$keys/corvella/settings.json
sleep 2
read -r mx my mw mh < <(ui_geometry "$MAIN")
xdotool mousemove 1000 700
xdotool windowfocus --sync "$MAIN"
sleep 0.3
# Tab reaches the nickname; an emoji typed there is stored as typed; Escape leaves the field,
# so later keys no longer type into it.
press Tab ctrl+a
xdotool type --delay 120 'K🎤'
press Escape
xdotool type --delay 80 'xy'
sleep 1.5
ui_check "nickname typed with an emoji is stored as typed" test "$(ui_json "$keys" nick.b1)" = '"K🎤"'
ui_check "the emoji is stored as U+1F3A4" python3 -c "
import json, sys
name = json.load(open('$keys', encoding='utf-8'))['nick.b1']
sys.exit(0 if [hex(ord(c)) for c in name] == ['0x4b', '0x1f3a4'] else 1)"
# Typing tools and emoji pickers send each character through a spare key that they map to it
# just before and map back right after (half the delay later). Each character is read as it
# comes, even while the window builds glyphs for the ones before it: all stored, in order, once.
press Tab ctrl+a
xdotool type --delay $((80 * UI_SLOW)) '山田🎤'
press Escape
ui_check "characters typed through remapped keys are stored exactly" \
  ui_wait_json "$keys" nick.b1 '"山田🎤"' $((10 * UI_SLOW))
# Tab enters the nickname again, and on to the volume slider, which takes a typed value.
press Tab Tab ctrl+a
xdotool type --delay 80 '30'
press Return
ui_check "volume typed from the keyboard" ui_wait_json "$keys" dev.b1.volume 30.0 $((10 * UI_SLOW))
# The arrows move between controls; Space toggles the noise filter two steps down.
press Down Down space
ui_check "noise filter switched off from the keyboard" ui_wait_json "$keys" dev.b1.gateOn 0.0 $((10 * UI_SLOW))
# Enter on a slider asks for its value: the threshold, now disabled, is skipped for the reverb.
# Typed while the window stalls, the keys arrive in one burst and still act one after another.
kill -STOP "$DRIVER_PID"
press Down Return ctrl+a
xdotool type --delay 30 '55'
press Return
kill -CONT "$DRIVER_PID"
ui_check "reverb typed after moving with the arrows" ui_wait_json "$keys" dev.b1.reverb 55.0 $((10 * UI_SLOW))
press Down space
ui_check "low cut switched off from the keyboard" ui_wait_json "$keys" dev.b1.lowCut 0.0 $((10 * UI_SLOW))
shot=$(ui_shot keyboard_edits)
# With the mouse: a double-click on the auto-level slider and a Ctrl+click on the reverb ask
# for typed values, in the units the value text shows.
mapfile -t handles < <(slider_handles "$shot")
ui_check "three enabled sliders (volume, auto-level, reverb)" test "${#handles[@]}" = 3
read -r level_y _ <<<"${handles[1]}"
read -r reverb_y _ <<<"${handles[2]}"
xdotool mousemove $((mx + 160)) $((level_y + 5)) click --repeat 2 --delay 80 1
sleep 0.3
press ctrl+a
xdotool type --delay 80 '80'
press Return
ui_check "auto-level 80 % typed after a double-click" \
  ui_wait_json "$keys" dev.b1.level 0.800000011920929 $((10 * UI_SLOW))
xdotool mousemove $((mx + 100)) $((reverb_y + 5)) keydown ctrl click 1 keyup ctrl
sleep 0.3
press ctrl+a
xdotool type --delay 80 '10'
press Return
ui_check "reverb 10 typed after a Ctrl+click" ui_wait_json "$keys" dev.b1.reverb 10.0 $((10 * UI_SLOW))
xdotool mousemove 1000 700
# Back up to the nickname, right to Hide: Space collapses the block to its row.
press Up Up Up Up Up Up Up Up Right space
sleep 0.5
shot=$(ui_shot keyboard_hidden)
ui_check "Hide pressed from the keyboard collapses the block" \
  test -z "$(ui_pixels "$shot" "$mx" "$my" "$mw" "$mh" 3D85E0 | head -1)"
# Down from Hide reaches the overlay checkbox below the list.
press Down space
ui_check "overlay switched off from the keyboard" ui_wait_json "$keys" overlay false $((10 * UI_SLOW))
stop_display

# ---- 2560 x 1440 at 192 dpi: twice the size -------------------------------------------------
ui_start_display 2560x1440 192
start_driver "$config" --phone 0:a6 --phone 1:a4 --gate-shut
sleep 3
read -r mx my mw mh < <(ui_geometry "$MAIN")
ui_check "main window 920 x 1200 at scale 2" test "$mw $mh" = "920 1200"
ui_check "minimum size 840 x 600 at scale 2" \
  grep -q 'minimum size: 840 by 600' <<<"$(xprop -id "$MAIN" WM_NORMAL_HINTS)"
shot=$(ui_shot scale_2)
overlay=$(ui_wait_window '^Corvella singers$' $((20 * UI_SLOW))) || ui_fail "the overlay did not open"
ui_check "overlay of two rows at scale 2: 708 x 276 at (1828, 280)" \
  test "$(ui_geometry "$overlay")" = "1828 280 708 276"
ui_check "colour emoji drawn in the nickname field" \
  test "$(colourful_pixels "$shot" $((mx + 40)) $((my + 60)) 250 60)" -ge 20
# The status dot is 10 points: 20 pixels across.
dot=$(ui_pixels "$shot" "$mx" "$my" 60 "$mh" 34C759 | awk 'NR == 1 {y = $2} $2 == y + 10 {print}' | wc -l)
ui_check "status dot 20 pixels wide" test "$dot" -ge 18
# The muted phone's empty meter says why: weak text over the meter track, beside the dot's row.
read -r _ dot_y < <(ui_pixels "$shot" "$mx" "$my" 60 "$mh" 34C759 | head -1)
ui_check "a phone below the noise filter says so at its meter" \
  test "$(ui_pixels "$shot" $((mx + 330)) $((dot_y - 6)) 320 32 8C8C8C | wc -l)" -ge 10
stop_display
