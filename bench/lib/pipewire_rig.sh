# A private PipeWire for a benchmark script, in a network namespace of its own.
#
#   . bench/lib/pipewire_rig.sh
#   bench_pipewire_rig NAME "$0" ARGS...
#
# Runs the calling script again inside a new network namespace with ARGS (once), starts a
# private PipeWire server (tests/e2e/lib/sound_server.sh) in BENCH_WORK, a fresh directory, and
# on exit kills the processes listed in BENCH_PIDS, stops the server and removes the directory.

bench_pipewire_rig() {
  local name=$1 script=$2
  shift 2
  if [ -z "${CORVELLA_IN_NETNS:-}" ]; then
    exec unshare -n env CORVELLA_IN_NETNS=1 bash "$script" "$@"
  fi
  ip link set lo up
  . "$(dirname "${BASH_SOURCE[0]}")/../../tests/e2e/lib/sound_server.sh"
  BENCH_WORK=$(mktemp -d "/tmp/corvella-$name.XXXXXX")
  BENCH_PIDS=()
  trap bench_pipewire_rig_cleanup EXIT
  sound_server_start pipewire "$BENCH_WORK/sound" >/dev/null
}

# Stops the processes in BENCH_PIDS (and forgets them).
bench_stop_pids() {
  local p
  for p in "${BENCH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${BENCH_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  BENCH_PIDS=()
}

bench_pipewire_rig_cleanup() {
  bench_stop_pids
  sound_server_stop "$BENCH_WORK/sound"
  rm -rf "$BENCH_WORK"
}
