#!/bin/sh
# CPU and per-frame allocations of the windows at their 30 frames per second, measured on the
# window driver (real windows, phones simulated in memory: no audio or network work counted).
# Goals: at most 15 % of one core with six singers and the overlay on; the idle main window far
# below that; no allocations per frame beyond the singer list's (one id list and one waveform
# per listed phone).
#
# usage: DISPLAY=:N bench/ui_window_bench.sh [path/to/corvella-ui-driver]
#        (default: $CORVELLA_UI_DRIVER, then build/tests/ui/corvella-ui-driver)
set -eu

driver=${1:-${CORVELLA_UI_DRIVER:-build/tests/ui/corvella-ui-driver}}
if [ ! -x "$driver" ]; then
  echo "ui_window_bench: no driver executable at $driver" >&2
  exit 2
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "ui_window_bench: needs a display (e.g. scripts/test-services.sh start DIR; . DIR/env)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvella-ui-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
ticks=$(getconf CLK_TCK)

# measure LABEL ARGS...: CPU share of one core over 10 s after 4 s of warm-up, and the
# driver's own count of C++ allocations per second.
measure() {
  label=$1
  shift
  mkdir -p "$work/$label"
  XDG_CONFIG_HOME="$work/$label" "$driver" --count-allocations "$@" >"$work/$label.log" 2>&1 &
  pid=$!
  sleep 4
  t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sleep 10
  t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$ticks" 'BEGIN {printf "%.1f", (b - a) / hz / 10 * 100}')
  allocs=$(awk '/allocations per second/ {v = $4} END {print v}' "$work/$label.log")
  echo "$label: cpu ${cpu} % of one core, ${allocs:-?} allocations/s (about $(awk -v a="${allocs:-0}" 'BEGIN {printf "%.1f", a / 30}') per frame)"
}

six="--phone 0:a1 --phone 1:a2 --phone 2:a3 --phone 3:a4 --phone 4:a5 --phone 5:a6"
measure idle
# shellcheck disable=SC2086
measure six_singers $six
mkdir -p "$work/six_no_overlay/corvella"
echo '{"overlay": false}' >"$work/six_no_overlay/corvella/settings.json"
# shellcheck disable=SC2086
measure six_no_overlay $six
