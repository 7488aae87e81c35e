#!/usr/bin/env bash
# Receiver throughput on loopback: Corvella headless and the phone simulator flooding it, in a
# network namespace of their own. The figure is what the receiver handed to the jitter buffer:
# the "pkts/s" of the statistics lines (datagrams the socket dropped are not counted). On a small
# machine the sender competes for the same cores, so the receiver thread's own CPU time is also
# shown: datagrams per CPU-second is the capacity of one core given to the receiver.
#
#   bench/receiver_bench.sh BUILD_DIR [SECONDS] [PACKET_SAMPLES...]
# Needs the sound server of scripts/test-services.sh (source its env first).
set -euo pipefail
build=${1:?build directory}
seconds=${2:-5}
shift $(( $# >= 2 ? 2 : 1 ))
sizes=("${@:-480 64}")
if [ -z "${CORVELLA_IN_NETNS:-}" ]; then
  exec unshare -n env CORVELLA_IN_NETNS=1 bash "$0" "$build" "$seconds" ${sizes[@]}
fi
ip link set lo up
work=$(mktemp -d /tmp/corvella-bench.XXXXXX)
export XDG_CONFIG_HOME="$work/config"
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT

"$build/src/app/corvella" --headless > "$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/out" && break; sleep 0.1; done

# The receiver is the first thread the program starts, right after the main thread.
receiver_tid=$(ls /proc/$pid/task | sort -n | sed -n 2p)
receiver_ticks() { awk '{print $14 + $15}' "/proc/$pid/task/$receiver_tid/stat"; }
hz=$(getconf CLK_TCK)

for size in ${sizes[@]}; do
  offset=$(stat -c %s "$work/out")
  ticks_before=$(receiver_ticks)
  "$build/tools/corvella-phone" --flood --packet "$size" --duration "$seconds" --id 1 \
    > "$work/phone" 2>&1
  sleep 1.2
  # Whole seconds only: drop the first and last line of the burst.
  rates=$(tail -c +$((offset + 1)) "$work/out" | grep -aE '^\[0\] pkts/s' |
    sed -E 's/^\[0\] pkts\/s ([0-9]+).*/\1/' | sed '1d;$d')
  ticks=$(( $(receiver_ticks) - ticks_before ))
  total=$(tail -c +$((offset + 1)) "$work/out" | grep -aE '^\[0\] pkts/s' |
    sed -E 's/^\[0\] pkts\/s ([0-9]+).*/\1/' | awk '{s += $1} END {print s + 0}')
  per_cpu=$(python3 -c "print(int($total / max($ticks, 1) * $hz))")
  best=$(printf '%s\n' $rates | sort -n | tail -n 1)
  median=$(printf '%s\n' $rates | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "packet $size samples: receiver median ${median:-?} datagrams/s, best ${best:-?}; ${per_cpu} per receiver CPU-second; sender: $(sed -nE 's/.*\(([0-9]+)\/s\).*/\1/p' "$work/phone") datagrams/s"
done
