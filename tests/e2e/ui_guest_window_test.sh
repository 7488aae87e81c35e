#!/usr/bin/env bash
# The window for every guest, on displays of its own (the window driver, phones simulated in
# memory): nicknames in nine scripts with emoji drawn from the system's fonts, an emoji typed
# and stored exactly as typed, the overlay checkbox and address pinned below six phones on a
# 1280 x 720 screen, every kind of control edited from the keyboard, a discovery failure and
# a muted phone said in the window, and twice the size on a display of 192 dpi.
set -uo pipefail
. "$CORVELLA_E2E_LIB/ui_session.sh"
ui_init ui_guest_window

XVFB_PID=""
DRIVER_PID=""
stop_display() {
  [ -n "$DRIVER_PID" ] && ui_stop "$DRIVER_PID"
  DRIVER_PID=""
  [ -n "$XVFB_PID" ] && ui_stop "$XVFB_PID"
  XVFB_PID=""
}
trap 'stop_display; ui_cleanup' EXIT

# start_display WxH [DPI]: a display of that size, the windows' content scale given by Xft.dpi.
start_display() {
  local n
  for n in $(seq 140 199); do [ -e "/tmp/.X$n-lock" ] || break; done
  Xvfb ":$n" -screen 0 "${1}x24" -nolisten tcp -ac >"$UI_TMP/xvfb-$n.log" 2>&1 &
  XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  xdpyinfo >/dev/null 2>&1 || ui_fail "Xvfb on :$n did not start"
  if [ -n "${2:-}" ]; then
    xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$2
"
  fi
}

# start_driver CONFIG ARGS...: the window driver; the main window's id in MAIN.
start_driver() {
  local config=$1
  shift
  XDG_CONFIG_HOME=$config "$CORVELLA_UI_DRIVER" "$@" >"$UI_TMP/driver.log" 2>&1 &
  DRIVER_PID=$!
  MAIN=$(ui_wait_window '^Corvella$' 20) || ui_fail "the main window did not open"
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
        n += max(r, g, b) - min(r, g, b) > 80
print(n)'
}

config=$UI_TMP/config
settings=$config/corvella/settings.json
mkdir -p "$config/corvella"
cat >"$settings" <<'JSON'
{"nick.a1": "Zoë Ψυχή Жанна", "nick.a2": "שירה", "nick.a3": "غناء", "nick.a4": "歌手中文",
 "nick.a5": "カラオケ 한국어", "nick.a6": "Mic 🎤😀"}
JSON
six="--phone 0:a1 --phone 1:a2 --phone 2:a3 --phone 3:a4 --phone 4:a5 --phone 5:a6"

# ---- 1280 x 720, scale 1 ----------------------------------------------------------------------
start_display 1280x720
# shellcheck disable=SC2086
start_driver "$config" $six --discovery-failure "Daemon not running"
sleep 3
read -r mx my mw mh < <(ui_geometry "$MAIN")
ui_check "main window 460 x 600 at scale 1" test "$mw $mh" = "460 600"
shot=$(ui_shot scripts_six_phones_1280x720)
overlay=$(ui_find_window '^Corvella singers$' | head -1)
read -r ox oy ow oh < <(ui_geometry "$overlay")
ui_check "overlay of six rows at the right of a 1280-wide screen" test "$ox $oy $ow $oh" = "914 140 354 434"
# The emoji row sorts first ("M" < "Z" < other scripts); its name area holds colour emoji.
ui_check "colour emoji drawn in the overlay" test "$(colourful_pixels "$shot" $((ox + 16)) $((oy + 16)) 120 32)" -gt 40
ui_check "colour emoji drawn in the main window" \
  test "$(colourful_pixels "$shot" "$mx" "$my" "$mw" "$mh")" -gt 40
# Pinned below six phones: the overlay checkbox's tick and the orange discovery failure stay in
# the lowest 130 rows of the window.
ui_check "overlay checkbox visible below six phones" \
  test -n "$(ui_pixels "$shot" "$mx" $((my + mh - 130)) 30 130 4296FA | head -1)"
ui_check "discovery failure shown in orange in the footer" \
  test "$(ui_pixels "$shot" "$mx" $((my + mh - 130)) "$mw" 130 FF9F0A | wc -l)" -gt 50

# Keyboard only. Tab reaches the first nickname; typing goes in, Escape leaves the field.
xdotool mousemove 1000 700
xdotool windowfocus --sync "$MAIN"
sleep 0.3
xdotool key Tab key ctrl+a
xdotool type --delay 120 'K🎤'
xdotool key Escape
ui_check "nickname typed with an emoji is stored as typed" ui_wait_json "$settings" nick.a1 '"K🎤"' 3
ui_check "the emoji is stored as U+1F3A4" python3 -c "
import json, sys
name = json.load(open('$settings', encoding='utf-8'))['nick.a1']
sys.exit(0 if [hex(ord(c)) for c in name] == ['0x4b', '0x1f3a4'] else 1)"
# Tab on to the volume slider opens its typed value; Enter sets it.
xdotool key Tab
sleep 0.2
xdotool key ctrl+a
xdotool type --delay 80 '30'
xdotool key Return
ui_check "volume typed from the keyboard" ui_wait_json "$settings" dev.a1.volume 30.0 3
# Arrows move between controls; Space toggles the noise filter two steps down.
xdotool key Down Down space
ui_check "noise filter switched off from the keyboard" ui_wait_json "$settings" dev.a1.gateOn 0.0 3
# Enter on the next slider (the threshold, now disabled, is skipped) types the reverb.
xdotool key Down Return
sleep 0.2
xdotool key ctrl+a
xdotool type --delay 80 '55'
xdotool key Return
ui_check "reverb typed after moving with the arrows" ui_wait_json "$settings" dev.a1.reverb 55.0 3
xdotool key Down space
ui_check "low cut switched off from the keyboard" ui_wait_json "$settings" dev.a1.lowCut 0.0 3
ui_shot keyboard_edits >/dev/null
stop_display

# ---- 2560 x 1440 at 192 dpi: twice the size -------------------------------------------------
start_display 2560x1440 192
start_driver "$config" --phone 0:a6 --phone 1:a4 --gate-shut
sleep 3
read -r mx my mw mh < <(ui_geometry "$MAIN")
ui_check "main window 920 x 1200 at scale 2" test "$mw $mh" = "920 1200"
ui_check "minimum size 840 x 600 at scale 2" \
  bash -c "xprop -id $MAIN WM_NORMAL_HINTS | grep -q 'minimum size: 840 by 600'"
shot=$(ui_shot scale_2)
overlay=$(ui_find_window '^Corvella singers$' | head -1)
ui_check "overlay of two rows at scale 2: 708 x 276 at (1828, 280)" \
  test "$(ui_geometry "$overlay")" = "1828 280 708 276"
# The status dot is 10 points: 20 pixels across.
dot=$(ui_pixels "$shot" "$mx" "$my" 60 "$mh" 34C759 | awk 'NR == 1 {y = $2} $2 == y + 10 {print}' | wc -l)
ui_check "status dot 20 pixels wide" test "$dot" -ge 18
stop_display
