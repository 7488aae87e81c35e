#!/usr/bin/env bash
# Configures (once) and builds one build tree incrementally.
#   scripts/build.sh [--configure] DIR [cmake options...]
# --configure only configures the tree (again, if it was: the options given apply); a later call
# with DIR alone builds it.
# Compilations go through ccache when it is installed: its cache lives outside the source tree
# and paths are hashed relative to it, so a fresh clone reuses what any earlier clone compiled.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
configure_only=false
if [ "${1:-}" = --configure ]; then
  configure_only=true
  shift
fi
dir=$1
shift
generator=()
# Ninja schedules the two cores better than make and checks a built tree in a moment.
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/corvella-ccache}
  export CCACHE_BASEDIR=$root
  export CCACHE_NOHASHDIR=true
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if $configure_only || [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" "${generator[@]}" "${launcher[@]}" "$@" >/dev/null
fi
if ! $configure_only; then cmake --build "$dir" -j"$(nproc)"; fi
