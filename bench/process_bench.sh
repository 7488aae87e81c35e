#!/bin/sh
# Offline processing speed and memory of `corvella --process` on a ten-minute recording.
# Goals: at least 600 x real time; peak RSS at most 1.2 x the input size + 16 MiB.
#
# usage: bench/process_bench.sh [path/to/corvella]   (default: $CORVELLA_BIN, then build/src/app/corvella)
set -eu

corvella=${1:-${CORVELLA_BIN:-build/src/app/corvella}}
if [ ! -x "$corvella" ]; then
  echo "process_bench: no corvella executable at $corvella" >&2
  exit 2
fi

seconds=600
work=$(mktemp -d "${TMPDIR:-/tmp}/corvella-process-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Ten seconds of sung syllables over a hum (little-endian float), repeated to ten minutes.
perl -e '
  my ($rate, $phase, $noise) = (48000, 0.0, 1);
  my $pi = 4 * atan2(1, 1);
  my @out;
  for my $i (0 .. 10 * $rate - 1) {
    my $t = $i / $rate;
    my $on = ($t - 0.35 * int($t / 0.35)) < 0.25 ? 1 : 0;
    $phase += 2 * $pi * (180 + 60 * sin(0.6 * $pi * $t)) / $rate;
    my $v = 0;
    $v += sin($_ * $phase) / ($_ * $_) for 1 .. 5;
    $noise = ($noise * 1664525 + 1013904223) % 4294967296;
    push @out, 0.25 * $on * $v + 0.01 * sin(100 * $pi * $t) + (($noise >> 8) / 16777216 - 0.5) * 4e-4;
  }
  binmode STDOUT;
  print pack("f<*", @out);
' > "$work/ten.f32"
i=0
while [ $i -lt $((seconds / 10)) ]; do
  cat "$work/ten.f32"
  i=$((i + 1))
done > "$work/take.f32"
input_bytes=$(stat -c %s "$work/take.f32")

# Prints "<peak RSS KiB> <CPU seconds>" for one run: from /usr/bin/time -v, or without it the
# polled VmHWM and no CPU time ("-").
run_measured() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -v -o "$work/time.txt" "$corvella" --process "$work/take.f32" "$work/take.wav" > /dev/null
    awk -F': ' '/Maximum resident set size/ { rss = $2 } /User time/ { u = $2 } /System time/ { s = $2 }
      END { print rss, u + s }' "$work/time.txt"
  else
    "$corvella" --process "$work/take.f32" "$work/take.wav" > /dev/null &
    pid=$!
    hwm=0
    while kill -0 "$pid" 2> /dev/null; do
      v=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2> /dev/null || true)
      [ -n "$v" ] && [ "$v" -gt "$hwm" ] && hwm=$v
      sleep 0.01
    done
    wait "$pid"
    echo "$hwm -"
  fi
}

for attempt in 1 2 3; do
  start=$(date +%s.%N)
  measured=$(run_measured)
  end=$(date +%s.%N)
  # The CPU figure shows the program's own cost when other work shares the machine.
  echo "$measured" | awk -v a="$attempt" -v t0="$start" -v t1="$end" -v s="$seconds" \
    -v b="$input_bytes" '{
    e = t1 - t0
    cpu = ($2 == "-") ? "" : sprintf(", %.3f s CPU (%.0f x real time)", $2, s / $2)
    printf "run %d: %.3f s wall, %.0f x real time%s, peak RSS %.1f MiB (input %.1f MiB, budget %.1f MiB)\n",
      a, e, s / e, cpu, $1 / 1024, b / 1048576, 1.2 * b / 1048576 + 16 }'
done
