#!/usr/bin/env bash
# The microphones' latency to a capturing client on a private PipeWire server
# (tests/e2e/lib/sound_server.sh), at the graph quanta a desktop runs: mics_latency once per
# quantum (see bench/mics_latency.cpp).
#
#   bench/mics_latency.sh BUILD_DIR [CLICKS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
clicks=${2:-200}
if [ -z "${CORVELLA_IN_NETNS:-}" ]; then
  exec unshare -n env CORVELLA_IN_NETNS=1 bash "$0" "$build" "$clicks"
fi
ip link set lo up
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/e2e/lib/sound_server.sh"
work=$(mktemp -d /tmp/corvella-mics-latency.XXXXXX)
cleanup() {
  sound_server_stop "$work/sound"
  rm -rf "$work"
}
trap cleanup EXIT
sound_server_start pipewire "$work/sound" >/dev/null
for quantum in 128 256 1024; do
  timeout $((clicks + 60)) "$build/bench/mics_latency" --quantum "$quantum" --clicks "$clicks" |
    grep '^quantum'
done
