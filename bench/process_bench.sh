#!/bin/sh
# Offline processing speed and memory of `corvella --process` on long recordings, from a
# regular file and through pipes (/dev/stdin in, /dev/stdout out).
# Goals: at least 600 x real time; peak RSS a few MiB beyond the program itself, whatever the
# length; every way in and out gives the same bytes.
#
# usage: bench/process_bench.sh [path/to/corvella] [MINUTES...]   (default 10 60)
#   corvella defaults to $CORVELLA_BIN, then build/plain/src/app/corvella
# The real-time factor is shown against wall time and against the program's own CPU time
# (user + system), which other work on a shared machine does not inflate.
set -eu

corvella=${1:-${CORVELLA_BIN:-build/plain/src/app/corvella}}
[ $# -gt 0 ] && shift
minutes_list=${*:-10 60}
if [ ! -x "$corvella" ]; then
  echo "process_bench: no corvella executable at $corvella" >&2
  exit 2
fi
if [ ! -x /usr/bin/time ]; then
  echo "process_bench: needs /usr/bin/time (Debian package time)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvella-process-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Ten seconds of sung syllables over a hum (little-endian float), repeated to length.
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

# run_measured LABEL SECONDS COMMAND: runs the shell COMMAND, in which "TIME" stands for the
# measuring /usr/bin/time in front of corvella, and prints one line of figures.
run_measured() {
  label=$1
  seconds=$2
  command=$(printf '%s' "$3" | sed "s|TIME|/usr/bin/time -f '%M %U %S %e' -o $work/time.txt|")
  sh -c "$command" > /dev/null 2>&1
  awk -v l="$label" -v s="$seconds" '{ cpu = $2 + $3
    printf "  %-14s peak RSS %6.1f MiB, %6.2f s wall (%5.0f x real time), %6.2f s CPU (%5.0f x real time)\n",
      l, $1 / 1024, $4, s / $4, cpu, s / cpu }' "$work/time.txt"
}

for minutes in $minutes_list; do
  seconds=$((minutes * 60))
  i=0
  while [ $i -lt $((seconds / 10)) ]; do
    cat "$work/ten.f32"
    i=$((i + 1))
  done > "$work/take.f32"
  echo "$minutes minutes of audio ($(($(stat -c %s "$work/take.f32") / 1048576)) MiB):"
  c=$corvella take=$work/take.f32 w=$work
  for attempt in 1 2; do
    run_measured "file to file" $seconds "TIME $c --process $take $w/file.wav"
  done
  run_measured "pipe to file" $seconds "cat $take | TIME $c --process /dev/stdin $w/pipe-in.wav"
  run_measured "file to pipe" $seconds "TIME $c --process $take /dev/stdout | cat > $w/pipe-out.wav"
  run_measured "pipe to pipe" $seconds "cat $take | TIME $c --process /dev/stdin /dev/stdout | cat > $w/pipes.wav"
  for f in pipe-in pipe-out pipes; do
    if cmp -s "$work/file.wav" "$work/$f.wav"; then same="same bytes"; else same="DIFFERENT BYTES"; fi
    echo "  $f.wav: $same as file.wav"
  done
  rm -f "$work"/*.wav "$work/take.f32"
done
