#!/usr/bin/env bash
# Installs what is missing, builds Corvella and runs it with the options given:
#   scripts/run.sh [--headless] [--gain dB] ...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/packages.sh" run
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DCORVELLA_TESTS=OFF \
  -DCORVELLA_BENCH=OFF >&2
exec "$root/build/release/src/app/corvella" "$@"
