# Corvella itself, headless, in a host of avahi.sh: for the discovery tests that need the live
# program (a sound server and display come from the test command, or are started here). Source
# avahi_checks.sh first.
#
#   corvella_start HOST OUT [TENTHS]   starts it with COMPUTERNAME="Anna's Laptop", standard
#                             output to OUT (standard error to OUT.err), waits for the listening
#                             line (default 15 s); CORVELLA_PID, CORVELLA_START_MS (spawn to
#                             listening line)
#   corvella_stop             stops it by its PID
#   phone_streams_by_ip OUT ID   a phone streams to the computer's address and gets a slot

[ -x "${CORVELLA_BIN:-}" ] || fail "CORVELLA_BIN is not an executable: ${CORVELLA_BIN:-unset}"
[ -x "${CORVELLA_PHONE:-}" ] || fail "CORVELLA_PHONE is not an executable: ${CORVELLA_PHONE:-unset}"

CORVELLA_PID=
corvella_stop() {
  if [ -n "$CORVELLA_PID" ]; then
    kill "$CORVELLA_PID" 2>/dev/null || true
    wait "$CORVELLA_PID" 2>/dev/null || true
    CORVELLA_PID=
  fi
}
corvella_services=
corvella_stop_services() {
  [ -n "$corvella_services" ] && "$E2E_LIB/../../../scripts/test-services.sh" stop \
    "$corvella_services" || true
}
trap 'corvella_stop; corvella_stop_services; discovery_cleanup' EXIT

if [ -z "${PULSE_SERVER:-}" ]; then
  corvella_services=$DISCOVERY_WORK/services
  mkdir -p "$corvella_services"
  "$E2E_LIB/../../../scripts/test-services.sh" start "$corvella_services" >/dev/null ||
    fail "could not start the test services"
  # shellcheck disable=SC1091
  . "$corvella_services/env"
fi

corvella_start() {
  local host=$1 out=$2 tries=${3:-150}
  local begin
  begin=$(date +%s%N)
  mdns_spawn "$host" env COMPUTERNAME="Anna's Laptop" "$CORVELLA_BIN" --headless \
    </dev/null >"$out" 2>"$out.err"
  CORVELLA_PID=$MDNS_SPAWNED
  driver_wait_for "$out" '^listening on udp :50505 as ' "$tries" || {
    cat "$out.err" >&2
    fail "corvella did not start"
  }
  CORVELLA_START_MS=$((($(date +%s%N) - begin) / 1000000))
}

# A phone in the phone's namespace streams one second to the computer's address; true once
# Corvella (output OUT) gave it a slot.
phone_streams_by_ip() {
  local out=$1 id=$2
  ip netns exec "$NETNS_PHONE" "$CORVELLA_PHONE" --host "$COMPUTER_ADDR" --id "$id" \
    --duration 1 --quiet >/dev/null 2>&1 || return 1
  driver_wait_for "$out" "^phone $id → slot [0-5] from .*$PHONE_ADDR" 50
}
