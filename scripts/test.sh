#!/usr/bin/env bash
# Installs what is missing, builds Corvella plain and with sanitizers, starts the services the
# tests need (virtual display, sound server; the end-to-end tests start private displays, sound
# servers, D-Bus and Avahi of their own), runs the whole suite with ctest and stops what it
# started. Last, the fuzzers (clang's libFuzzer under ASan+UBSan) run for a bounded time each.
# The time of each phase is printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

phases=()
phase_start=$SECONDS
phase_done() {  # phase_done NAME: records how long the phase since the last one took
  phases+=("$1 $((SECONDS - phase_start)) s")
  phase_start=$SECONDS
}

"$root/scripts/packages.sh" all
phase_done packages

builds="$root/build"
# The test trees carry line tables (-g1), enough for every sanitizer report and backtrace: full
# debug information would make the builds half again as long.
"$root/scripts/build.sh" "$builds/plain" -DCORVELLA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
phase_done "build plain"
# The other trees are only configured here: ctest builds each as the first test of its tree
# (below), while the plain tree's tests run.
"$root/scripts/build.sh" --configure "$builds/asan" -DCORVELLA_WERROR=ON \
  -DCORVELLA_SANITIZE=address -DCORVELLA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" \
  -DCORVELLA_BUILD_FIXTURE=build.asan
"$root/scripts/build.sh" --configure "$builds/tsan" -DCORVELLA_WERROR=ON \
  -DCORVELLA_SANITIZE=thread -DCORVELLA_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCORVELLA_BUILD_FIXTURE=build.tsan
CC=clang CXX=clang++ "$root/scripts/build.sh" --configure "$builds/fuzz" -DCORVELLA_WERROR=ON \
  -DCORVELLA_FUZZ=ON -DCORVELLA_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCORVELLA_BUILD_FIXTURE=build.fuzz
phase_done "configure asan tsan fuzz"

services=$(mktemp -d /tmp/corvella-services.XXXXXX)
cleanup() {
  "$root/scripts/test-services.sh" stop "$services" || true
  rm -rf "$services"
  # shellcheck source=../tests/e2e/lib/netns.sh
  . "$root/tests/e2e/lib/netns.sh"
  netns_remove_orphans
}
trap cleanup EXIT
"$root/scripts/test-services.sh" start "$services"
# shellcheck disable=SC1091
. "$services/env"
phase_done services

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}

# One ctest run over the four trees: tests own their displays, sound servers and network
# namespaces, so several run at once (most of an end-to-end test's time is real time spent
# streaming, not computing), and no tree waits for the last, longest test of the one before.
# The sanitizer and fuzz trees are built in it, one at a time, as tests that every test of their
# tree waits for (a ctest fixture). They build at normal priority: on a machine that is busy with
# other work a lowered one would leave them a tenth of the CPU. The ThreadSanitizer tree goes
# first: its tests take longest.
suite="$builds/suite"
mkdir -p "$suite"
{
  echo "# The whole suite: every test tree, for one ctest run, and the builds of all but the first."
  cost=1000003
  for tree in tsan asan fuzz; do
    cost=$((cost - 1))
    echo "add_test(build.$tree bash $root/scripts/build.sh $builds/$tree)"
    echo "set_tests_properties(build.$tree PROPERTIES FIXTURES_SETUP build.$tree" \
      "RESOURCE_LOCK tree_build PROCESSORS 2 COST $cost TIMEOUT 3600)"
  done
  for tree in plain asan tsan fuzz; do echo "subdirs(\"$builds/$tree\")"; done
} >"$suite/CTestTestfile.cmake"
# The tests' helper scripts run on Debian's python3 (its standard library only). A version
# manager's shims ahead of it in PATH would start a chain of shell scripts for every call: on a
# busy machine seconds each, where one test makes dozens.
mkdir -p "$suite/bin"
ln -sf /usr/bin/python3 "$suite/bin/python3"
export PATH="$suite/bin:$PATH"
jobs=${CORVELLA_TEST_JOBS:-4}
status=0
echo "=== ctest: the builds of the other trees, then plain, asan., tsan. and fuzz. tests, $jobs at a time"
# ThreadSanitizer needs a predictable address space; without ASLR it works on any kernel.
if ! setarch "$(uname -m)" -R ctest --test-dir "$suite" --output-on-failure -j"$jobs"; then
  echo "=== ctest FAILED"
  status=1
fi
phase_done ctest
# Each fuzzer's last run says how many inputs it tried.
cat "$builds"/fuzz/fuzz/work/*/summary 2>/dev/null || true

echo "=== phase times: $(IFS=,; echo "${phases[*]}" | sed 's/,/, /g'); total $SECONDS s"
exit $status
