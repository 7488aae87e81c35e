# Helpers for the window tests (ui_*_test.sh): a window manager on the test display, Corvella
# and the phone simulator in a network namespace of their own, and the X tools that look at the
# windows (xdotool, xwininfo, xprop, ImageMagick's import and convert). Source it, then ui_init.
#
# Corvella reaches the X server through its unix socket in /tmp/.X11-unix, which a network
# namespace does not hide (the display runs with -nolisten tcp).
#
# The X tools are called through guards below: without a window id, xwininfo, xprop and import
# wait for a mouse click that never comes, so a call without one fails at once, and every call
# has a time limit of its own.

UI_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wait.sh
. "$UI_LIB_DIR/wait.sh"
# shellcheck source=netns.sh
. "$UI_LIB_DIR/netns.sh"

# ui_x_tool SECONDS TOOL ARGS...: runs an X tool with a time limit, after checking that no
# argument is empty (an id that was not found) and that a tool that would otherwise ask for a
# click names its window (-id, -window, -name or -root).
ui_x_tool() {
  local limit=$1 tool=$2 arg named=""
  shift 2
  for arg in "$@"; do
    if [ -z "$arg" ]; then
      echo "$tool called with an empty argument (a window that was not found?): $tool $*" >&2
      return 2
    fi
    case $arg in -id | -window | -name | -root) named=1 ;; esac
  done
  if [ "$tool" != xdotool ] && [ -z "$named" ]; then
    echo "$tool called without a window (it would wait for a click): $tool $*" >&2
    return 2
  fi
  timeout "$limit" "$tool" "$@"
}
xwininfo() { ui_x_tool 10 xwininfo "$@"; }
xprop() { ui_x_tool 10 xprop "$@"; }
import() { ui_x_tool 30 import "$@"; }
xdotool() { ui_x_tool 60 xdotool "$@"; }

UI_PIDS=()
UI_DISPLAY_PIDS=()
UI_NS=""
UI_WM_PID=""
UI_COMPOSITOR_PID=""
UI_TMP=""
UI_SHOTS=""
UI_FAILED=0
CONVERT=/usr/bin/convert  # ImageMagick itself, whatever else is first on PATH

# Sanitizer trees run several times slower on the same cores as the X server: there a wait for
# the program's reaction is UI_SLOW times longer, so their checks ask that it reacts at all;
# how promptly is the plain tree's check.
if [ -n "${CORVELLA_SANITIZE:-}" ]; then UI_SLOW=4; else UI_SLOW=1; fi

ui_log() { echo "[$(date +%T.%N | cut -c1-12)] $*"; }

ui_fail() {
  ui_log "FAIL: $*"
  UI_FAILED=1
  exit 1
}

ui_check() {  # ui_check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    ui_log "ok: $what"
  else
    ui_fail "$what"
  fi
}

ui_cleanup() {
  local pid
  for pid in "${UI_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${UI_PIDS[@]}"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  [ -n "$UI_COMPOSITOR_PID" ] && kill "$UI_COMPOSITOR_PID" 2>/dev/null
  [ -n "$UI_WM_PID" ] && kill "$UI_WM_PID" 2>/dev/null
  for pid in "${UI_DISPLAY_PIDS[@]}"; do
    kill "$pid" 2>/dev/null
  done
  netns_cleanup
  if [ "$UI_FAILED" = 0 ] && [ -n "$UI_TMP" ]; then rm -rf "$UI_TMP"; fi
  [ -n "$UI_TMP" ] && [ -d "$UI_TMP" ] && echo "kept for inspection: $UI_TMP"
  return 0
}

# ui_init NAME: temporary directory, screenshot directory, display, window manager, namespace.
ui_init() {
  local name=$1
  trap ui_cleanup EXIT
  trap 'UI_FAILED=1' ERR
  UI_TMP=$(mktemp -d "/tmp/corvella-$name.XXXXXX")
  UI_SHOTS=${CORVELLA_UI_SHOTS:-$PWD/ui-shots}/$name
  mkdir -p "$UI_SHOTS"
  : "${CORVELLA_BIN:?CORVELLA_BIN is not set}"
  # A display of the test's own, so that window tests run beside each other.
  ui_start_display 1920x1080
  CORVELLA_UI_DRIVER=${CORVELLA_UI_DRIVER:-$(dirname "$CORVELLA_BIN")/../../tests/ui/corvella-ui-driver}
  # Sanitizer builds: what the GL driver, fontconfig and Xlib do is theirs, not ours.
  export LSAN_OPTIONS
  export TSAN_OPTIONS
  export ASAN_OPTIONS
  # Mesa's software rasteriser frees shader code that its LLVM allocated with new (seen when a
  # rebuilt font texture brings new shader variants): a mismatch inside the driver.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}alloc_dealloc_mismatch=0
  LSAN_OPTIONS=$(ui_with_suppressions "${LSAN_OPTIONS:-}" "$CORVELLA_E2E_LIB/ui_lsan.supp" lsan)
  TSAN_OPTIONS=$(ui_with_suppressions "${TSAN_OPTIONS:-}" "$CORVELLA_E2E_LIB/ui_tsan.supp" tsan)
  ui_start_window_manager
  # No widget starts out hovered by a pointer left over from an earlier test.
  xdotool mousemove 0 0
  UI_NS=$(netns_unique_name ui)
  netns_create "$UI_NS" || ui_fail "cannot create a network namespace"
}

# ui_start_display WxH [DPI]: a new X display of that size (Xvfb picks a free number) becomes
# DISPLAY; the windows' content scale is given by Xft.dpi. Its PID is in UI_DISPLAY_PID; it ends
# with the test (or with ui_stop_display).
ui_start_display() {
  local size=$1 dpi=${2:-} numbers=$UI_TMP/display-number.$RANDOM
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -ac -noreset 3>"$numbers" \
    >"$UI_TMP/xvfb.$RANDOM.log" 2>&1 &
  UI_DISPLAY_PID=$!
  UI_DISPLAY_PIDS+=("$UI_DISPLAY_PID")
  e2e_wait 20 "Xvfb to choose a display number" test -s "$numbers" ||
    ui_fail "Xvfb did not start"
  export DISPLAY=":$(head -1 "$numbers" | tr -dc 0-9)"
  e2e_wait 20 "Xvfb on $DISPLAY to answer" ui_display_up || ui_fail "Xvfb on $DISPLAY did not answer"
  if [ -n "$dpi" ]; then
    xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$dpi
"
  fi
}

ui_stop_display() {  # ui_stop_display: ends the display started last
  ui_stop "$UI_DISPLAY_PID"
}

# ui_with_suppressions OPTIONS FILE NAME: sanitizer options whose suppressions are those already
# named in OPTIONS (a sanitizer reads only one file) followed by FILE's.
ui_with_suppressions() {
  local options=$1 file=$2 name=$3 merged existing
  merged=$UI_TMP/$name.supp
  existing=$(tr ':' '\n' <<<"$options" | sed -n 's/^suppressions=//p' | tail -1)
  { [ -n "$existing" ] && [ -f "$existing" ] && cat "$existing"; cat "$file"; } >"$merged"
  options=$(tr ':' '\n' <<<"$options" | grep -v '^suppressions=' | grep -v '^$' | paste -sd:)
  echo "${options:+$options:}suppressions=$merged"
}

ui_display_up() {  # ui_display_up: the display in DISPLAY answers
  timeout 5 xdpyinfo >/dev/null 2>&1
}

ui_window_manager_running() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

# ui_window_manager_settled: ours manages the display, or has ended trying.
ui_window_manager_settled() {
  ui_window_manager_running || ! kill -0 "$UI_WM_PID" 2>/dev/null
}

# A reparenting window manager (openbox) unless one already runs: it frames windows, honours
# the always-on-top request and closes windows on alt+F4, as a desktop would.
ui_start_window_manager() {
  ui_window_manager_running && return 0
  # The display resets when its last client leaves (the previous test's), and refuses
  # connections for a moment while it does: a window manager that could not connect is started
  # again.
  local attempt
  for attempt in 1 2 3; do
    openbox --sm-disable >"$UI_TMP/openbox.log" 2>&1 &
    UI_WM_PID=$!
    # Seconds on a quiet machine; a busy one may take many times longer to start it.
    e2e_wait 30 "openbox to manage the display" ui_window_manager_settled
    ui_window_manager_running && return 0
    kill "$UI_WM_PID" 2>/dev/null
    wait "$UI_WM_PID" 2>/dev/null
    sleep 0.2
  done
  ui_fail "openbox did not start: $(tail -n 3 "$UI_TMP/openbox.log" | tr '\n' ' ')"
}

# Real transparency needs a compositor.
ui_start_compositor() {
  xcompmgr >"$UI_TMP/xcompmgr.log" 2>&1 &
  UI_COMPOSITOR_PID=$!
  sleep 0.5
}

# ui_in_ns COMMAND...: runs a command in the test's network namespace, in the background;
# its PID is in UI_LAST_PID. Output goes to files named by the caller.
ui_in_ns() {
  ip netns exec "$UI_NS" "$@" &
  UI_LAST_PID=$!
  UI_PIDS+=("$UI_LAST_PID")
}

# ui_start_corvella CONFIG_HOME LOG_PREFIX [ARGS...]
ui_start_corvella() {
  local config=$1 log=$2
  shift 2
  mkdir -p "$config"
  ui_in_ns env XDG_CONFIG_HOME="$config" "$CORVELLA_BIN" "$@" >"$log.out" 2>"$log.err"
  CORVELLA_PID=$UI_LAST_PID
}

# ui_start_phone LOG [ARGS...]: the phone simulator sending to 127.0.0.1 in the namespace.
ui_start_phone() {
  local log=$1
  shift
  ui_in_ns "$CORVELLA_PHONE" --quiet "$@" >"$log" 2>&1
  PHONE_PID=$UI_LAST_PID
}

ui_stop() {  # ui_stop PID: ends a process this test started
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

# ui_wait_exit PID TIMEOUT_S: waits for the process to end; its status is in UI_EXIT.
ui_wait_exit() {
  local pid=$1 limit=$2
  e2e_need "a process id" "$pid" || return 2
  e2e_wait "$limit" "process $pid to end" ui_process_ended "$pid" || return 1
  wait "$pid"
  UI_EXIT=$?
  return 0
}

ui_process_ended() {  # ui_process_ended PID: gone or a zombie
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null)
  [ -z "$state" ] || [[ $state == Z* ]]
}

# ui_find_window TITLE_REGEX: ids of visible windows whose title matches.
ui_find_window() {
  xdotool search --onlyvisible --name "$1" 2>/dev/null
}

# ui_wait_window TITLE_REGEX TIMEOUT_S: prints the id of the first visible match; fails with a
# line naming the title when none appears in time.
ui_wait_window() {
  local title=$1 limit=$2
  UI_FOUND_WINDOW=""
  e2e_wait "$limit" "a visible window titled /$title/" ui_window_found "$title" || return 1
  echo "$UI_FOUND_WINDOW"
}

ui_window_found() {  # ui_window_found TITLE_REGEX: sets UI_FOUND_WINDOW to the first match
  UI_FOUND_WINDOW=$(ui_find_window "$1" | head -1)
  [ -n "$UI_FOUND_WINDOW" ]
}

ui_mapped() {  # ui_mapped ID: true while the window is viewable
  e2e_need "a window id" "$1" || return 2
  xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'
}

# ui_geometry ID: "X Y W H" of the window's inside, in screen coordinates.
ui_geometry() {
  e2e_need "a window id" "$1" || return 2
  xwininfo -id "$1" | awk '
    /Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}

# ui_wait_geometry ID "X Y W H" TIMEOUT_S
ui_wait_geometry() {
  local id=$1 want=$2 limit=$3
  e2e_wait "$limit" "window $id at $want" ui_geometry_is "$id" "$want" && return 0
  echo "geometry of $id: $(ui_geometry "$id" 2>/dev/null), wanted $want" >&2
  return 1
}

ui_geometry_is() {  # ui_geometry_is ID "X Y W H"
  [ "$(ui_geometry "$1" 2>/dev/null)" = "$2" ]
}

# ui_wait_unmapped ID TIMEOUT_S (fractional allowed): true once the window is not viewable.
ui_wait_unmapped() {
  e2e_need "a window id" "$1" || return 2
  e2e_wait "$2" "window $1 to be unmapped" ui_unmapped "$1"
}

ui_unmapped() { ! ui_mapped "$1"; }

ui_shot() {  # ui_shot NAME: screenshot of the whole screen, kept in UI_SHOTS
  import -window root "$UI_SHOTS/$1.png" || ui_fail "no screenshot $1"
  echo "$UI_SHOTS/$1.png"
}

# ui_pixels PNG X Y W H HEX: "x y" (screen coordinates) of every pixel of that colour in the area,
# top to bottom, left to right.
ui_pixels() {
  local png=$1 x=$2 y=$3 w=$4 h=$5 hex=$6
  "$CONVERT" "$png" -crop "${w}x${h}+${x}+${y}" +repage txt:- |
    grep -i "#$hex" | awk -F'[,: ]+' -v ox="$x" -v oy="$y" '{print $1 + ox, $2 + oy}' |
    sort -n -k2,2 -k1,1
}

# ui_pixel PNG X Y: the colour of one pixel as RRGGBB.
ui_pixel() {
  "$CONVERT" "$1" -crop "1x1+$2+$3" +repage -depth 8 txt:- | grep -o '#[0-9A-Fa-f]\{6\}' | head -1 |
    tr -d '#'
}

# ui_json FILE KEY: the value stored under KEY as JSON text, or "<missing>".
ui_json() {
  python3 - "$1" "$2" <<'PY'
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
except (OSError, ValueError):
    print("<missing>")
    sys.exit(0)
print(json.dumps(data[sys.argv[2]], ensure_ascii=False) if sys.argv[2] in data else "<missing>")
PY
}

# ui_wait_json FILE KEY EXPECTED_JSON TIMEOUT_S
ui_wait_json() {
  local file=$1 key=$2 want=$3 limit=$4
  e2e_wait "$limit" "$key = $want in $file" ui_json_is "$file" "$key" "$want" && return 0
  echo "$key in $file: $(ui_json "$file" "$key"), wanted $want" >&2
  return 1
}

ui_json_is() {  # ui_json_is FILE KEY EXPECTED_JSON
  [ "$(ui_json "$1" "$2")" = "$3" ]
}

# ui_close ID: the desktop's close command (alt+F4 in openbox) on the window.
ui_close() {
  e2e_need "a window id" "$1" || ui_fail "ui_close: no window to close"
  xdotool windowactivate --sync "$1" key --clearmodifiers alt+F4
}
