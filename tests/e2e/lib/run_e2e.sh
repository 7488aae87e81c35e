#!/usr/bin/env bash
# Runs one end-to-end script under a deadline of its own, well inside ctest's time-out: a script
# that waits for something that never comes is stopped (TERM to its whole process group, so its
# exit trap cleans up; KILL 20 s later) and fails with a line that says what it was waiting for.
# Network namespaces that a killed test left behind are removed before and after.
#   run_e2e.sh SCRIPT      deadline: CORVELLA_E2E_DEADLINE seconds (default 300)
set -uo pipefail
script=${1:?script}
limit=${CORVELLA_E2E_DEADLINE:-300}
lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=netns.sh
. "$lib/netns.sh"

netns_remove_orphans
CORVELLA_E2E_WAITING=$(mktemp /tmp/corvella-e2e-waiting.XXXXXX)
export CORVELLA_E2E_WAITING
trap 'rm -f "$CORVELLA_E2E_WAITING"' EXIT

# timeout puts the script in a process group of its own and signals the whole group.
timeout --kill-after=20 "$limit" bash "$script"
status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  waiting=$(cat "$CORVELLA_E2E_WAITING" 2>/dev/null)
  echo "FAIL: $(basename "$script") was stopped after its deadline of $limit s;" \
    "it was waiting for: ${waiting:-nothing it named}" >&2
  status=1
fi
netns_remove_orphans
exit "$status"
