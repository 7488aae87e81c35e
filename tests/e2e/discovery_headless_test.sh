#!/usr/bin/env bash
# Corvella itself, headless in the computer's namespace: a phone browsing the LAN finds it under
# the computer's name at its LAN address; without a responder it says so once and phones still
# stream to port 50505.
. "${CORVELLA_E2E_LIB:-$(dirname "$0")/lib}/avahi_checks.sh"
[ -x "${CORVELLA_BIN:-}" ] || fail "CORVELLA_BIN is not an executable: ${CORVELLA_BIN:-unset}"
[ -x "${CORVELLA_PHONE:-}" ] || fail "CORVELLA_PHONE is not an executable: ${CORVELLA_PHONE:-unset}"

CORVELLA_PID=
stop_corvella() {
  if [ -n "$CORVELLA_PID" ]; then
    kill "$CORVELLA_PID" 2>/dev/null || true
    wait "$CORVELLA_PID" 2>/dev/null || true
    CORVELLA_PID=
  fi
}
services=
stop_services() {
  [ -n "$services" ] && "$E2E_LIB/../../../scripts/test-services.sh" stop "$services" || true
}
trap 'stop_corvella; stop_services; discovery_cleanup' EXIT

# The sound server and display normally come from the test command; start them when missing.
if [ -z "${PULSE_SERVER:-}" ]; then
  services=$DISCOVERY_WORK/services
  mkdir -p "$services"
  "$E2E_LIB/../../../scripts/test-services.sh" start "$services" >/dev/null ||
    fail "could not start the test services"
  # shellcheck disable=SC1091
  . "$services/env"
fi

start_corvella() {
  local host=$1 out=$2
  mdns_spawn "$host" env COMPUTERNAME="Anna's Laptop" "$CORVELLA_BIN" --headless \
    </dev/null >"$out" 2>"$out.err"
  CORVELLA_PID=$MDNS_SPAWNED
  driver_wait_for "$out" '^listening on udp :50505 as ' 150 || {
    cat "$out.err" >&2
    fail "corvella did not start"
  }
}

# With a responder.
start_computer_and_phone
out=$DISCOVERY_WORK/corvella.out
start_corvella computer "$out"
expect_eq "$(grep -v '^output: ' "$out" | head -1)" "listening on udp :50505 as \"Anna's Laptop\"" \
  "headless start-up advertises without a failure line"
resolved=$(browse_until_found phone 'Anna\039s\032Laptop')
expect_eq "$resolved" \
  "=;$PHONE_IF;IPv4;Anna\\039s\\032Laptop;_corvella._udp;local;Anna-s-Laptop.local;$COMPUTER_ADDR;50505;" \
  "the phone finds Corvella by the computer's name at its LAN address, port 50505, empty TXT"
stop_corvella
mdns_cleanup
netns_cleanup

# Without avahi-daemon (the system bus runs).
netns_pair_create || fail "could not create the network namespaces"
mdns_host_start computer "$NETNS_COMPUTER" "$COMPUTER_IF" corvella-computer no-avahi ||
  fail "could not start the computer's D-Bus"
out=$DISCOVERY_WORK/corvella-no-daemon.out
start_corvella computer "$out"
expect_eq "$(sed -n '2,3p' "$out")" \
  "Bonjour advertising failed (Daemon not running); phones can still connect by IP
listening on udp :50505 as \"Anna's Laptop\"" "the failure line comes before the listening line"
expect_eq "$(sed -n '1s/^\(output: \).*/\1/p' "$out")" "output: " "after the output line"
ip netns exec "$NETNS_PHONE" "$CORVELLA_PHONE" --host "$COMPUTER_ADDR" --id 1f3a --duration 1 \
  --quiet >/dev/null 2>&1 || fail "the phone simulator failed"
driver_wait_for "$out" "^phone 1f3a → slot 0 from .*$PHONE_ADDR" 50 ||
  fail "a phone could not stream to port 50505 without the advertisement"
echo "ok: phones still stream to port 50505"
stop_corvella
echo "PASS"
