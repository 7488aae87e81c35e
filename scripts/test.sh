#!/usr/bin/env bash
# Installs what is missing, builds Corvella plain and with sanitizers, starts the services the
# tests need (virtual display, sound server; the discovery tests start D-Bus and Avahi in network
# namespaces of their own), runs the whole suite with ctest and stops what it started. Last, the
# fuzzers (clang's libFuzzer under ASan+UBSan) run for a bounded time each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/packages.sh" all

builds="$root/build"
"$root/scripts/build.sh" "$builds/plain" -DCORVELLA_WERROR=ON
"$root/scripts/build.sh" "$builds/asan" -DCORVELLA_WERROR=ON -DCORVELLA_SANITIZE=address \
  -DCORVELLA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
"$root/scripts/build.sh" "$builds/tsan" -DCORVELLA_WERROR=ON -DCORVELLA_SANITIZE=thread \
  -DCORVELLA_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
CC=clang CXX=clang++ "$root/scripts/build.sh" "$builds/fuzz" -DCORVELLA_WERROR=ON -DCORVELLA_FUZZ=ON \
  -DCORVELLA_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo

services=$(mktemp -d /tmp/corvella-services.XXXXXX)
cleanup() {
  "$root/scripts/test-services.sh" stop "$services" || true
  rm -rf "$services"
}
trap cleanup EXIT
"$root/scripts/test-services.sh" start "$services"
# shellcheck disable=SC1091
. "$services/env"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}

status=0
run_ctest() {
  local name=$1
  shift
  echo "=== ctest: $name"
  if ! "$@"; then
    echo "=== ctest: $name FAILED"
    status=1
  fi
}
run_ctest plain ctest --test-dir "$builds/plain" --output-on-failure
run_ctest asan ctest --test-dir "$builds/asan" --output-on-failure
# ThreadSanitizer needs a predictable address space; without ASLR it works on any kernel.
run_ctest tsan setarch "$(uname -m)" -R ctest --test-dir "$builds/tsan" --output-on-failure
# Each fuzzer prints its number of executions; a finding prints the fuzzer's report.
run_ctest fuzz ctest --test-dir "$builds/fuzz" --output-on-failure -V -j2
exit $status
