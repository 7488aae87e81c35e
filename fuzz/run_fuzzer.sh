#!/usr/bin/env bash
# Runs one fuzzer for a bounded time, starting from its committed seed corpus; fails on any
# finding (crash, sanitizer report, leak, time-out, broken promise). New inputs the fuzzer finds
# go to a scratch corpus in the build tree, never into the committed seeds.
#
#   fuzz/run_fuzzer.sh FUZZER SEED_DIR WORK_DIR SECONDS
set -u
fuzzer=$1 seeds=$2 work=$3 seconds=$4
name=$(basename "$fuzzer")
# The fuzzers' scratch files go in the work directory: libFuzzer ends a run without the exit
# handlers that would remove them, and a run that is killed leaves them too. Each run empties it.
rm -rf "$work/tmp"
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
rm -f "$work/summary"
log="$work/last-run.log"
TMPDIR="$work/tmp" "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -close_fd_mask=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" > "$log" 2>&1
status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
if [ "$status" -ne 0 ] || grep -qE 'runtime error:|Sanitizer' "$log"; then
  tail -n 80 "$log"
  echo "$name: FINDING after ${runs:-?} executions (exit $status); inputs in $work/artifacts" >&2
  exit 1
fi
echo "$name: ${runs:-?} executions in $seconds s, no finding ($(ls "$work/corpus" | wc -l) new corpus inputs)" |
  tee "$work/summary"
