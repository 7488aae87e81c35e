# Helpers for the window tests (ui_*_test.sh): a window manager on the test display, Corvella
# and the phone simulator in a network namespace of their own, and the X tools that look at the
# windows (xdotool, xwininfo, xprop, ImageMagick's import and convert). Source it, then ui_init.
#
# Corvella reaches the X server through its unix socket in /tmp/.X11-unix, which a network
# namespace does not hide (the display runs with -nolisten tcp).

UI_PIDS=()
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
  [ -n "$UI_NS" ] && ip netns del "$UI_NS" 2>/dev/null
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
  if [ -z "${DISPLAY:-}" ]; then
    echo "DISPLAY is not set: the window tests need the display the test command starts" >&2
    exit 1
  fi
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
  UI_NS=corvella-ui-$$-$RANDOM
  ip netns add "$UI_NS" || ui_fail "cannot create a network namespace"
  ip -n "$UI_NS" link set lo up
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

# A reparenting window manager (openbox) unless one already runs: it frames windows, honours
# the always-on-top request and closes windows on alt+F4, as a desktop would.
ui_start_window_manager() {
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    return 0
  fi
  # The display resets when its last client leaves (the previous test's), and refuses
  # connections for a moment while it does: a window manager that could not connect is started
  # again.
  local attempt
  for attempt in 1 2 3; do
    openbox --sm-disable >"$UI_TMP/openbox.log" 2>&1 &
    UI_WM_PID=$!
    # Seconds on a quiet machine; a busy one may take many times longer to start it.
    for _ in $(seq 300); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
      kill -0 "$UI_WM_PID" 2>/dev/null || break
      sleep 0.1
    done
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
  local pid=$1 limit=$2 i
  local state
  for i in $(seq $((limit * 10))); do
    state=$(ps -o stat= -p "$pid" 2>/dev/null)
    if [ -z "$state" ] || [[ $state == Z* ]]; then
      wait "$pid"
      UI_EXIT=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# ui_find_window TITLE_REGEX: ids of visible windows whose title matches.
ui_find_window() {
  xdotool search --onlyvisible --name "$1" 2>/dev/null
}

# ui_wait_window TITLE_REGEX TIMEOUT_S: prints the id of the first visible match.
ui_wait_window() {
  local title=$1 limit=$2 id
  for _ in $(seq $((limit * 10))); do
    id=$(ui_find_window "$title" | head -1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

ui_mapped() {  # ui_mapped ID: true while the window is viewable
  xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'
}

# ui_geometry ID: "X Y W H" of the window's inside, in screen coordinates.
ui_geometry() {
  xwininfo -id "$1" | awk '
    /Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}

# ui_wait_geometry ID "X Y W H" TIMEOUT_S
ui_wait_geometry() {
  local id=$1 want=$2 limit=$3
  for _ in $(seq $((limit * 10))); do
    [ "$(ui_geometry "$id" 2>/dev/null)" = "$want" ] && return 0
    sleep 0.1
  done
  echo "geometry of $id: $(ui_geometry "$id" 2>/dev/null), wanted $want" >&2
  return 1
}

# ui_wait_unmapped ID TIMEOUT_S (fractional allowed): true once the window is not viewable.
ui_wait_unmapped() {
  local id=$1 limit=$2 deadline
  deadline=$(awk -v now="$(date +%s.%N)" -v l="$limit" 'BEGIN {printf "%.3f", now + l}')
  while awk -v now="$(date +%s.%N)" -v d="$deadline" 'BEGIN {exit !(now < d)}'; do
    ui_mapped "$id" || return 0
    sleep 0.05
  done
  return 1
}

ui_shot() {  # ui_shot NAME: screenshot of the whole screen, kept in UI_SHOTS
  import -window root "$UI_SHOTS/$1.png"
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
  for _ in $(seq $((limit * 10))); do
    [ "$(ui_json "$file" "$key")" = "$want" ] && return 0
    sleep 0.1
  done
  echo "$key in $file: $(ui_json "$file" "$key"), wanted $want" >&2
  return 1
}

# ui_close ID: the desktop's close command (alt+F4 in openbox) on the window.
ui_close() {
  xdotool windowactivate --sync "$1" key --clearmodifiers alt+F4
}
