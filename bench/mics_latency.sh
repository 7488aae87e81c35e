#!/usr/bin/env bash
# The microphones' latency to a capturing client on a private PipeWire server
# (tests/e2e/lib/sound_server.sh), at the graph quanta a desktop runs: mics_latency once per
# quantum (see bench/mics_latency.cpp).
#
#   bench/mics_latency.sh BUILD_DIR [CLICKS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
clicks=${2:-200}
. "$(dirname "$0")/lib/pipewire_rig.sh"
bench_pipewire_rig mics-latency "$0" "$build" "$clicks"
for quantum in 128 256 1024; do
  timeout $((clicks + 60)) "$build/bench/mics_latency" --quantum "$quantum" --clicks "$clicks" |
    grep '^quantum'
done
