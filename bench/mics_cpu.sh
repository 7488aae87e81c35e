#!/usr/bin/env bash
# CPU of the microphones with six phones singing: a headless Corvella in a private PipeWire rig
# (tests/e2e/lib/sound_server.sh), six simulated phones, and a recorder on each of the seven
# sources; once with the microphones on and once with "microphones": false. Prints the CPU of
# each of Corvella's threads (the audio worker, PipeWire's data and loop threads) and of the
# pipewire daemon, as a percentage of one core.
#
#   bench/mics_cpu.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-10}
. "$(dirname "$0")/lib/pipewire_rig.sh"
bench_pipewire_rig mics-cpu "$0" "$build" "$seconds"
work=$BENCH_WORK
hz=$(getconf CLK_TCK)

thread_ticks() {  # PID: "tid name(policy) ticks" per thread (utime + stime)
  local t
  for t in /proc/"$1"/task/*; do
    # The fields after the name, which may hold spaces: stat's field n is $(n - 2) here.
    awk -v tid="${t##*/}" -v name="$(cat "$t/comm" 2>/dev/null)" \
      '{sub(/^.*\) /, "")
        print tid "\t" name ($39 == 1 ? " (FIFO " (-$16 - 1) ")" : "") "\t" $12 + $13}' \
      "$t/stat" 2>/dev/null
  done
}

measure() {  # LABEL MICROPHONES(true|false)
  local label=$1 on=$2 corvella k
  export XDG_CONFIG_HOME="$work/config-$label"
  mkdir -p "$XDG_CONFIG_HOME/corvella"
  printf '{"microphones": %s}\n' "$on" > "$XDG_CONFIG_HOME/corvella/settings.json"
  "$build/src/app/corvella" --headless > "$work/$label.out" 2>&1 &
  corvella=$!
  BENCH_PIDS+=("$corvella")
  for _ in $(seq 100); do grep -q '^microphones' "$work/$label.out" && break; sleep 0.1; done
  for k in 1 2 3 4 5 6; do
    "$build/tools/corvella-phone" --id "$k" --tone $((200 + 100 * k)) --duration $((seconds + 6)) \
      > /dev/null 2>&1 &
    BENCH_PIDS+=("$!")
  done
  if [ "$on" = true ]; then
    for k in 1 2 3 4 5 6; do
      parecord -d "corvella_singer_$k" --raw --format=float32le --rate=48000 --channels=1 \
        > /dev/null 2>&1 &
      BENCH_PIDS+=("$!")
    done
    parecord -d corvella_singers --raw --format=float32le --rate=48000 --channels=6 \
      --channel-map=front-left,front-right,rear-left,rear-right,front-center,lfe > /dev/null 2>&1 &
    BENCH_PIDS+=("$!")
  fi
  sleep 3
  if ! kill -0 "$corvella" 2>/dev/null; then
    echo "Corvella ended early:" >&2
    cat "$work/$label.out" >&2
    return 1
  fi
  local daemon
  daemon=$(cat "$work/sound/pipewire.pid")
  thread_ticks "$corvella" > "$work/before"
  local daemon_before
  daemon_before=$(awk '{print $14 + $15}' "/proc/$daemon/stat")
  sleep "$seconds"
  thread_ticks "$corvella" > "$work/after"
  local daemon_after
  daemon_after=$(awk '{print $14 + $15}' "/proc/$daemon/stat")
  echo "== $label (microphones $on), $seconds s, six phones"
  # Threads in the order they were made: the output's plugin, the audio worker and its
  # watcher, then the microphones' PipeWire loop, its real-time data thread and their own.
  join -t $'\t' <(sort "$work/before") <(sort "$work/after" | cut -f1,3) | sort -n |
    awk -F'\t' -v hz="$hz" -v s="$seconds" '{d = $4 - $3; total += d;
      printf "  %-7s %-24s %6.2f %% of a core\n", $1, $2, 100 * d / hz / s}
      END {printf "  %-32s %6.2f %% of a core\n", "corvella (all threads)", 100 * total / hz / s}'
  awk -v hz="$hz" -v s="$seconds" -v d=$((daemon_after - daemon_before)) \
    'BEGIN {printf "  %-32s %6.2f %% of a core\n", "pipewire daemon", 100 * d / hz / s}'
  bench_stop_pids
  sleep 1
}

measure on true
measure off false
