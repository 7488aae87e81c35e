#!/usr/bin/env bash
# trees: plain address thread
# The main window and the singer overlay of the live program, driven by simulated phones:
# waiting state, window configuration, a phone listed with its controls, the overlay's place,
# size and desktop hints, its fade-out after the singing stops, and clicks passing through it.
set -uo pipefail
. "$CORVELLA_E2E_LIB/ui_session.sh"
ui_init ui_main_window

config=$UI_TMP/config
ui_start_corvella "$config" "$UI_TMP/corvella"
main=$(ui_wait_window '^Corvella$' 20) || ui_fail "the main window did not open"

# Window configuration.
read -r mx my mw mh < <(ui_geometry "$main")
ui_check "main window is 460 x 600" [ "$mw $mh" = "460 600" ]
ui_check "minimum size 420 x 300" bash -c "xprop -id $main WM_NORMAL_HINTS | grep -q 'minimum size: 420 by 300'"
ui_check "256 x 256 icon" bash -c \
  "xprop -id $main -len 16 -f _NET_WM_ICON 32c ' = \$0, \$1' _NET_WM_ICON | grep -q '= 256, 256'"
# Docks match windows to the desktop entry by WM_CLASS.
entry_class=$(sed -n 's/^StartupWMClass=//p' "$CORVELLA_E2E_LIB"/../../../data/*.desktop)
ui_check "WM_CLASS is the desktop entry's StartupWMClass ($entry_class)" bash -c \
  "xprop -id $main WM_CLASS | grep -qxF 'WM_CLASS(STRING) = \"corvella\", \"$entry_class\"'"

# Waiting: the orange dot, and no overlay. A sanitizer build on a loaded machine may take a
# while to draw its first frame (the fonts are built first).
waiting_dot_drawn() {
  shot=$(ui_shot waiting)
  test -n "$(ui_pixels "$shot" "$mx" "$my" "$mw" "$mh" FF9F0A | head -1)"
}
ui_check "waiting state shows the orange dot" \
  e2e_wait $((5 * UI_SLOW)) "the window's first frame with its orange waiting dot" waiting_dot_drawn
ui_check "no overlay while nobody sings" test -z "$(ui_find_window '^Corvella singers$')"
code=$(zbarimg -q --raw "$shot" 2>/dev/null)
ui_check "the window's QR code reads as the page's address ($code)" \
  grep -Eqx 'https://[A-Za-z0-9-]+\.local:50506/' <<<"$code"

# One phone: listed with a green status dot, and a one-row overlay at the top right.
ui_start_phone "$UI_TMP/phone1.log" --id 1 --duration 60
phone1=$PHONE_PID
overlay=$(ui_wait_window '^Corvella singers$' 10) || ui_fail "the overlay did not open"
ui_check "overlay of one singer at (1554, 140), 354 x 64" ui_wait_geometry "$overlay" "1554 140 354 64" 5
sleep 1
shot=$(ui_shot one_phone)
ui_check "the phone is listed with a green status dot" \
  test -n "$(ui_pixels "$shot" "$mx" "$my" "$mw" "$mh" 34C759 | head -1)"
ui_check "slider handles are drawn" \
  test "$(ui_pixels "$shot" "$mx" "$my" "$mw" "$mh" 3D85E0 | wc -l)" -gt 100
states=$(xprop -id "$overlay" _NET_WM_STATE)
ui_check "overlay asks to stay on top" grep -q _NET_WM_STATE_ABOVE <<<"$states"
ui_check "overlay asks to stay out of the taskbar" grep -q _NET_WM_STATE_SKIP_TASKBAR <<<"$states"
ui_check "overlay belongs to the same desktop entry" bash -c \
  "xprop -id $overlay WM_CLASS | grep -qF ', \"$entry_class\"'"
ui_check "overlay does not take focus" \
  bash -c "xprop -id $overlay WM_HINTS | grep -q 'accepts input or input focus: False'"
ui_check "overlay has no decorations" \
  bash -c "xprop -id $overlay _MOTIF_WM_HINTS | grep -q '0x2, 0x0, 0x0'"

# A second phone adds a row.
ui_start_phone "$UI_TMP/phone2.log" --id 2 --duration 60 --tone 440
phone2=$PHONE_PID
ui_check "overlay of two singers is 354 x 138" ui_wait_geometry "$overlay" "1554 140 354 138" 8
shot=$(ui_shot two_phones)

# The way in stays in sight: with singers listed the QR code still reads, and a click on it
# shows it as large as the window, which a click or Esc takes away again.
code=$("$CONVERT" "$shot" -crop "${mw}x${mh}+${mx}+${my}" +repage png:- | zbarimg -q --raw - 2>/dev/null)
ui_check "with two singers listed the QR code is in view ($code)" \
  grep -Eqx 'https://[A-Za-z0-9-]+\.local:50506/' <<<"$code"
# qr_white PNG: "X Y" on screen of the first row of 80 white pixels in the main window (the code's
# quiet zone; no text has such a row), and the share of white pixels in the window.
qr_white() {
  "$CONVERT" "$1" -crop "${mw}x${mh}+${mx}+${my}" +repage -colorspace gray -depth 8 pgm:- |
    python3 -c '
import re, sys
data = sys.stdin.buffer.read()
w, h = map(int, re.match(rb"P5\s+(\d+)\s+(\d+)\s+\d+\s", data).groups())
pixels = data[len(data) - w * h:]
spot = None
for y in range(h):
    row = pixels[y * w:(y + 1) * w]
    at = row.find(b"\xff" * 80)
    if at >= 0 and spot is None:
        spot = (at + 40 + int(sys.argv[1]), y + 4 + int(sys.argv[2]))
print(*(spot or (-1, -1)), "%.2f" % (pixels.count(255) / len(pixels)))' "$mx" "$my"
}
# white_share NAME BELOW|ABOVE LIMIT: a new screenshot NAME whose white share is on that side.
white_share() {
  local share
  read -r _ _ share < <(qr_white "$(ui_shot "$1")")
  python3 -c "import sys; sys.exit(not (($share < $3) == ('$2' == 'BELOW')))"
}
read -r qx qy white < <(qr_white "$shot")
ui_check "the small code leaves the window dark (white share $white)" \
  python3 -c "import sys; sys.exit(not 0 < $white < 0.2)"
xdotool mousemove "$qx" "$qy" click 1
large_shown() { white_share qr_large ABOVE 0.5; }
ui_check "a click on the code shows it large" \
  e2e_wait $((5 * UI_SLOW)) "the window filled with the QR code" large_shown
code=$("$CONVERT" "$UI_SHOTS/qr_large.png" -crop "${mw}x${mh}+${mx}+${my}" +repage png:- | zbarimg -q --raw - 2>/dev/null)
ui_check "the large code reads as the address ($code)" \
  grep -Eqx 'https://[A-Za-z0-9-]+\.local:50506/' <<<"$code"
xdotool key --window "$main" Escape
small_again() { white_share qr_back BELOW 0.2; }
ui_check "Esc takes it away" e2e_wait $((5 * UI_SLOW)) "the window back with the small code" small_again

# xmessage_button WINDOW: "X Y W H" on screen of its button, its last child window.
xmessage_button() {
  xwininfo -tree -id "$1" | awk '/\+-?[0-9]+\+-?[0-9]+ +\+[0-9]+\+[0-9]+/ {g = $0} END {
    n = split(g, f, " "); split(f[n - 1], s, "[x+]"); split(f[n], a, "+"); print a[2], a[3], s[1], s[2]}'
}

# Clicks pass through the overlay: an xmessage button under it still gets the click.
xmessage -buttons okay:0 -geometry 360x120+1550+60 "under the overlay" >/dev/null 2>&1 &
message=$!
UI_PIDS+=("$message")
message_window=$(ui_wait_window '^xmessage$' 10) || ui_fail "xmessage did not open"
sleep 0.5
# Move the window so that its button sits in the first row of the overlay.
read -r bx by bw bh < <(xmessage_button "$message_window")
read -r wx wy _ _ < <(ui_geometry "$message_window")
xdotool windowmove "$message_window" $((wx + 1600 - bx - bw / 2)) $((wy + 172 - by - bh / 2))
sleep 0.5
read -r bx by bw bh < <(xmessage_button "$message_window")
cx=$((bx + bw / 2))
cy=$((by + bh / 2))
ui_check "the xmessage button lies under the overlay" \
  test "$cx" -gt 1554 -a "$cx" -lt 1908 -a "$cy" -gt 140 -a "$cy" -lt 278
ui_check "the overlay is still open above it" ui_mapped "$overlay"
xdotool mousemove "$cx" "$cy"
sleep 0.3
pointer_window=$(xdotool getmouselocation --shell | sed -n 's/^WINDOW=//p')
overlay_frame=$(printf '%d' "$(xwininfo -children -id "$overlay" | awk '/Parent window id/ {print $4}')")
ui_check "the pointer is in neither the overlay nor its frame" \
  test "$pointer_window" != "$overlay" -a "$pointer_window" != "$overlay_frame"
ui_shot click_through >/dev/null
xdotool click 1
ui_wait_exit "$message" 5 || ui_fail "the click did not reach the window under the overlay"
ui_check "the click reached the button below (xmessage ended with 0)" test "$UI_EXIT" = 0

# Singing stops: the rows stay for 1.5 s, fade for 0.7 s, then the overlay closes.
ui_stop "$phone1"
ui_stop "$phone2"
stopped=$(date +%s.%N)
sleep 1.6
ui_check "overlay still shown 1.6 s after the singing stopped" ui_mapped "$overlay"
ui_wait_unmapped "$overlay" 2.5 || ui_fail "overlay still open 4.1 s after the singing stopped"
gone=$(awk -v a="$stopped" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
ui_log "ok: overlay closed $gone s after the phones stopped"
ui_shot after_singing >/dev/null

ui_close "$main"
ui_wait_exit "$CORVELLA_PID" 10 || ui_fail "Corvella did not end after its window was closed"
ui_check "Corvella ended with status 0" test "$UI_EXIT" = 0
