#!/usr/bin/env bash
# The output on a busy machine: a headless Corvella in a private PulseAudio rig
# (tests/e2e/lib/sound_server.sh), in measure mode with the sink's monitor looped back as the
# phone in slot 0 (the output plays the click alone). First QUIET seconds as the machine is,
# then LOADED seconds with two busy loops per core at normal priority (its first 20 s, when the
# device buffer grows if it does, shown apart). CORES (a taskset list) puts the server, the
# program, the phone and the loops on those cores alone; without it every core is loaded.
# Prints per phase: the output underruns the program reported (and per minute), the stream's
# latency as PulseAudio reports it (the sink input's buffer and sink latency, sampled twice a
# second), the loop's click latency (voice→speaker, measure mode: the output, the server, the
# capture, the phone and the jitter buffer), and the lines that say the device buffer grew.
#
#   bench/output_load.sh BUILD_DIR [LOADED_SECONDS] [QUIET_SECONDS] [CORES]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
loaded=${2:-60}
quiet=${3:-20}
cores=${4:-}
if [ -z "${CORVELLA_IN_NETNS:-}" ]; then
  exec unshare -n env CORVELLA_IN_NETNS=1 bash "$0" "$build" "$loaded" "$quiet" "$cores"
fi
ip link set lo up
. "$(dirname "$0")/../tests/e2e/lib/sound_server.sh"
work=$(mktemp -d /tmp/corvella-output-load.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  sound_server_stop "$work/sound"
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" COMPUTERNAME=bench
sound_server_start pulseaudio "$work/sound" >/dev/null
core_count=$(nproc)
if [ -n "$cores" ]; then
  taskset -a -p -c "$cores" "$(cat "$work/sound/pulse.pid")" >/dev/null
  taskset -p -c "$cores" $$ >/dev/null
  core_count=$(nproc)
fi

# An idle null sink stalls the first stream: a capture runs throughout, as in the tests.
parec -d corvella_null.monitor --raw --format=float32le --rate=48000 --channels=2 \
  --latency-msec=20 > /dev/null 2>&1 &
pids+=("$!")
sleep 0.3
"$build/src/app/corvella" --headless --gain 0 --measure > "$work/run.out" 2> "$work/run.err" &
pids+=("$!")
for _ in $(seq 100); do grep -q '^listening' "$work/run.out" && break; sleep 0.1; done
total=$((quiet + loaded + 10))
"$build/tools/corvella-phone" --id 1 --loopback-monitor corvella_null.monitor --duration "$total" \
  > /dev/null 2>&1 &
pids+=("$!")
sleep 3

underruns() {  # a line stands for itself, a summary for the count it names
  sed -nE 's/^audio: A buffer underrun or overrun occurred\.( \(repeated ([0-9]+) more times\))?$/\2/p' \
    "$work/run.err" | awk '{n += ($1 == "" ? 1 : $1)} END {print n + 0}'
}
stream_latency_us() {
  pactl list sink-inputs | awk '/Buffer Latency|Sink Latency/ {s += $3} END {print s + 0}'
}
click_latencies() {  # FROM_LINE: the click latencies printed from that line of the log on
  tail -n +"$1" "$work/run.out" | sed -nE 's/.*voice→speaker latency ([0-9.]+) ms$/\1/p'
}

phase() {  # NAME SECONDS
  local name=$1 seconds=$2 start out_from err_from sum=0 n=0 end_at
  start=$(underruns)
  out_from=$(($(wc -l < "$work/run.out") + 1))
  err_from=$(($(wc -l < "$work/run.err") + 1))
  end_at=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$end_at" ]; do
    sum=$((sum + $(stream_latency_us))); n=$((n + 1))
    sleep 0.5
  done
  local count=$(($(underruns) - start))
  echo "== $name, $seconds s"
  awk -v c="$count" -v s="$seconds" 'BEGIN {printf "  output underruns %d (%.1f per minute)\n", c, c * 60 / s}'
  awk -v s="$sum" -v n="$n" 'BEGIN {printf "  stream latency (PulseAudio) %.1f ms mean\n", s / n / 1000}'
  click_latencies "$out_from" | sort -n | awk '{v[NR] = $1; s += $1}
    END {if (NR) printf "  click loop latency %.1f ms mean, %.1f median, %d clicks\n", s / NR, v[int((NR + 1) / 2)], NR
         else print "  click loop latency: no click heard"}'
  tail -n +"$err_from" "$work/run.err" | grep 'output buffer grown' | sed 's/^/  /' || true
}

phase quiet "$quiet"
for ((i = 0; i < 2 * core_count; i++)); do
  timeout "$loaded" sh -c 'while :; do :; done' &
  pids+=("$!")
done
# The first seconds of the load are when the device buffer grows, when it does.
settle=$((loaded < 40 ? loaded / 2 : 20))
phase "loaded: $((2 * core_count)) busy loops on ${cores:-every core}, the first" "$settle"
phase "loaded, the rest" "$((loaded - settle))"
grep '^output' "$work/run.out"
