#!/usr/bin/env bash
# trees: plain address
# Without a responder the advertisement fails with one line and nothing else; and the local
# address is none without a route or with only loopback.
. "${CORVELLA_E2E_LIB:-$(dirname "$0")/lib}/avahi_checks.sh"
driver_locate

netns_pair_create || fail "could not create the network namespaces"
mdns_host_start computer "$NETNS_COMPUTER" "$COMPUTER_IF" corvella-computer no-avahi ||
  fail "could not start the computer's D-Bus"
out=$DISCOVERY_WORK/no-daemon.out
driver_start computer "Anna's Laptop" "$out"
driver_wait_for "$out" '^(not )?advertising$'
driver_stop
expect_eq "$(cat "$out")" "name: Anna's Laptop
label: Anna-s-Laptop
address: $COMPUTER_ADDR
Bonjour advertising failed (Daemon not running); phones can still connect by IP
not advertising
stopped in ${DRIVER_STOP_MS} ms" "no avahi-daemon: one failure line on standard output"

# The driver's address line in a namespace of its own with only loopback, after SETUP.
address_in_fresh_namespace() {
  local setup=$1 netns
  netns=$(netns_unique_name address)
  netns_create "$netns" || fail "could not create a network namespace"
  ip netns exec "$netns" bash -c "$setup" || fail "could not set up: $setup"
  ip netns exec "$netns" "$ADVERTISE_DRIVER" --no-advertise >"$DISCOVERY_WORK/address.out" ||
    fail "advertise_driver --no-advertise failed"
  ADDRESS_LINE=$(grep '^address:' "$DISCOVERY_WORK/address.out")
}
address_in_fresh_namespace true
expect_eq "$ADDRESS_LINE" "address: " "no route: no address"
# The connected socket then reports 127.0.0.1 as its own address.
address_in_fresh_namespace 'ip route add default dev lo src 127.0.0.1'
expect_eq "$ADDRESS_LINE" "address: " "only loopback: no address"
echo "PASS"
