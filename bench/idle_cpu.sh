#!/usr/bin/env bash
# CPU use of an idle headless Corvella (no phone): utime + stime from /proc over a period,
# as a percentage of one core. Runs in a network namespace of its own.
#
#   bench/idle_cpu.sh BUILD_DIR [SECONDS]
# Needs the sound server of scripts/test-services.sh (source its env first).
set -euo pipefail
build=${1:?build directory}
seconds=${2:-10}
if [ -z "${CORVELLA_IN_NETNS:-}" ]; then
  exec unshare -n env CORVELLA_IN_NETNS=1 bash "$0" "$build" "$seconds"
fi
ip link set lo up
work=$(mktemp -d /tmp/corvella-idle.XXXXXX)
export XDG_CONFIG_HOME="$work/config"
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT

"$build/src/app/corvella" --headless > "$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/out" && break; sleep 0.1; done
sleep 2

cpu_ticks() {  # utime + stime (fields 14 and 15; the name in field 2 has no spaces here)
  awk '{print $14 + $15}' "/proc/$pid/stat"
}
before=$(cpu_ticks)
start=$(date +%s.%N)
sleep "$seconds"
after=$(cpu_ticks)
end=$(date +%s.%N)
hz=$(getconf CLK_TCK)
python3 -c "
ticks = $after - $before
elapsed = $end - $start
print(f'idle headless CPU: {100.0 * ticks / $hz / elapsed:.2f} % of one core over {elapsed:.1f} s ({ticks} ticks at $hz Hz)')"
