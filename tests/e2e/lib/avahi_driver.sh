# Runs the advertising driver (tests/discovery/advertise_driver) inside an mdns host of
# avahi.sh and reads what it prints. Source netns.sh and avahi.sh first.
#
#   driver_locate               sets ADVERTISE_DRIVER (CORVELLA_ADVERTISE_DRIVER, or the build
#                               tree that holds CORVELLA_BIN)
#   driver_start HOST NAME OUT  starts it with COMPUTERNAME=NAME, output to OUT; DRIVER_PID
#   driver_wait_for OUT REGEX [TENTHS]   waits until a line of OUT matches (default 10 s)
#   driver_stop                 sends "stop", waits for the exit; DRIVER_STOP_MS is the time
#                               stop_advertising took, as the driver measured it
#   browse_resolved HOST        one avahi-browse pass for _corvella._udp, resolved lines only

driver_locate() {
  if [ -n "${CORVELLA_ADVERTISE_DRIVER:-}" ]; then
    ADVERTISE_DRIVER=$CORVELLA_ADVERTISE_DRIVER
  else
    local dir
    dir=$(dirname "${CORVELLA_BIN:?CORVELLA_BIN or CORVELLA_ADVERTISE_DRIVER must be set}")
    while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do
      dir=$(dirname "$dir")
    done
    ADVERTISE_DRIVER=$dir/tests/discovery/advertise_driver
  fi
  if [ ! -x "$ADVERTISE_DRIVER" ]; then
    echo "advertise_driver not found at $ADVERTISE_DRIVER (build the advertise_driver target)" >&2
    return 1
  fi
}

driver_start() {
  local host=$1 name=$2 out=$3
  local fifo
  fifo=$(mktemp -u /tmp/corvella-driver.XXXXXX)
  mkfifo "$fifo" || return 1
  # Opened read-write first, so that neither open blocks waiting for the other side.
  exec {DRIVER_FD}<>"$fifo"
  mdns_spawn "$host" env COMPUTERNAME="$name" "$ADVERTISE_DRIVER" <"$fifo" >"$out" 2>&1
  DRIVER_PID=$MDNS_SPAWNED
  rm -f "$fifo"
  DRIVER_OUT=$out
}

driver_wait_for() {
  local out=$1 regex=$2 tries=${3:-100}
  e2e_waiting "a line /$regex/ in $out"
  while [ "$tries" -gt 0 ]; do
    grep -Eq -- "$regex" "$out" 2>/dev/null && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  echo "timed out waiting for /$regex/ in $out:" >&2
  cat "$out" >&2
  return 1
}

driver_stop() {
  echo stop >&"$DRIVER_FD"
  exec {DRIVER_FD}>&-
  local status=0
  wait "$DRIVER_PID" || status=$?
  DRIVER_PID=
  if [ "$status" -ne 0 ]; then
    echo "advertise_driver exited with status $status:" >&2
    cat "$DRIVER_OUT" >&2
    return 1
  fi
  DRIVER_STOP_MS=$(sed -n 's/^stopped in \([0-9]*\) ms$/\1/p' "$DRIVER_OUT")
  [ -n "$DRIVER_STOP_MS" ]
}

# Stops a driver that is still running (for traps), by its PID.
driver_cleanup() {
  if [ -n "${DRIVER_PID:-}" ]; then
    kill "$DRIVER_PID" 2>/dev/null || true
    wait "$DRIVER_PID" 2>/dev/null || true
    DRIVER_PID=
  fi
}

browse_resolved() {
  mdns_exec "$1" timeout 20 avahi-browse -rpt --no-db-lookup _corvella._udp 2>/dev/null |
    grep '^=' || true
}

# Browses until a resolved line for the instance (in avahi-browse's escaped form) appears.
browse_until_found() {
  local host=$1 escaped=$2 tries=${3:-10} lines
  e2e_waiting "$host to browse and resolve $escaped"
  while [ "$tries" -gt 0 ]; do
    lines=$(browse_resolved "$host")
    if printf '%s\n' "$lines" | grep -qF -- ";IPv4;$escaped;_corvella._udp;local;"; then
      printf '%s\n' "$lines"
      return 0
    fi
    tries=$((tries - 1))
  done
  echo "no resolved _corvella._udp instance named $escaped; last browse:" >&2
  printf '%s\n' "$lines" >&2
  return 1
}
