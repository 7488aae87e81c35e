#!/usr/bin/env bash
# trees: plain
# The end-to-end harness itself: a script that waits for something that never comes is stopped
# by its runner well before ctest would kill it, says what it waited for, and leaves no network
# namespace behind even when its own clean-up never runs; an X tool is never called with an
# empty window id (xwininfo and xprop would wait for a click), and a wait that expires names what
# it waited for.
set -uo pipefail
lib=$CORVELLA_E2E_LIB
. "$lib/wait.sh"
work=$(mktemp -d /tmp/corvella-harness.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

# ---- a hung script under the runner ---------------------------------------------------------
cat >"$work/hung_test.sh" <<SCRIPT
. "$lib/wait.sh"
. "$lib/netns.sh"
name=\$(netns_unique_name harness)
netns_create "\$name" || exit 3
echo "\$name" >"$work/namespace"
trap 'echo cleaned >"$work/trap"; netns_cleanup' EXIT
e2e_wait 1000 "a reply that never comes" false
SCRIPT
start=$SECONDS
CORVELLA_E2E_DEADLINE=3 bash "$lib/run_e2e.sh" "$work/hung_test.sh" >"$work/run.out" 2>&1
status=$?
took=$((SECONDS - start))
cat "$work/run.out"
check "the runner fails a script past its deadline" test "$status" -ne 0
check "it stops the script within its deadline and grace ($took s)" test "$took" -le 30
check "the failure line says what the script was waiting for" \
  grep -q "FAIL: hung_test.sh was stopped after its deadline of 3 s; it was waiting for: a reply that never comes" "$work/run.out"
check "the script's own clean-up ran" test -s "$work/trap"
name=$(cat "$work/namespace" 2>/dev/null)
check "the script made a namespace" test -n "$name"
check "no namespace is left behind" bash -c "! ip netns list | grep -qw -- '$name'"

# ---- a killed script's namespace is removed by the next run ----------------------------------
cat >"$work/killed_test.sh" <<SCRIPT
. "$lib/netns.sh"
name=\$(netns_unique_name harness)
netns_create "\$name" || exit 3
echo "\$name" >"$work/namespace2"
kill -KILL \$\$
SCRIPT
bash "$work/killed_test.sh" >/dev/null 2>&1
name=$(cat "$work/namespace2" 2>/dev/null)
check "the killed script made a namespace" test -n "$name"
# (Another test's runner, beside this one, may sweep it first.)
(. "$lib/netns.sh"; netns_remove_orphans)
check "the namespace of a script that is gone is removed" bash -c "! ip netns list | grep -qw -- '$name'"

# ---- waits and X tools ------------------------------------------------------------------------
e2e_wait 0.3 "a file that never appears" test -e "$work/never" 2>"$work/wait.err"
check "an expired wait fails" test $? -eq 1
check "and names what it waited for" grep -qx "timed out after 0.3 s waiting for a file that never appears" "$work/wait.err"
check "a wait whose condition holds returns at once" e2e_wait 5 "true" true
(
  UI_TMP=$work
  . "$lib/ui_session.sh"
  start=$SECONDS
  xwininfo -id "" >/dev/null 2>"$work/x.err"; s1=$?
  xprop WM_NAME >/dev/null 2>>"$work/x.err"; s2=$?
  ui_geometry "" >/dev/null 2>>"$work/x.err"; s3=$?
  [ "$s1" = 2 ] && [ "$s2" = 2 ] && [ "$s3" = 2 ] && [ $((SECONDS - start)) -lt 5 ]
)
check "X tools refuse an empty id or a missing window at once" test $? -eq 0
cat "$work/x.err"
check "and say so" grep -q "xwininfo called with an empty argument" "$work/x.err"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
