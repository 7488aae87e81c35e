#!/usr/bin/env bash
# Builds Corvella's Debian package: installs what is missing, builds the release tree (the one
# scripts/run.sh uses) and lets CPack make the .deb, whose path it prints.
#   scripts/package.sh [BUILD_DIR [OUTPUT_DIR]]   defaults: build/release, build/package
# A BUILD_DIR that is already configured keeps its own options (the tests package the plain tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-$root/build/release}
out=${2:-$root/build/package}
"$root/scripts/packages.sh" package
"$root/scripts/build.sh" "$tree" -DCMAKE_BUILD_TYPE=Release -DCORVELLA_TESTS=OFF \
  -DCORVELLA_BENCH=OFF >&2
mkdir -p "$out"
cpack --config "$tree/CPackConfig.cmake" -B "$out" >&2
rm -rf "$out/_CPack_Packages"
deb=$(cd "$out" && ls -t corvella_*.deb | head -1)
echo "$out/$deb"
