#!/usr/bin/env bash
# trees: plain
# Name handling against a real responder: names already taken by another host on the LAN, a
# label equal to the responder's own host name, no local address, and a name too long for
# DNS-SD.
. "${CORVELLA_E2E_LIB:-$(dirname "$0")/lib}/avahi_checks.sh"
driver_locate
start_computer_and_phone

# The responder's own host name also has the link-local IPv6 address, which a resolver may
# report instead; the IPv4 address is checked with an A query.
without_address() {
  awk -F';' 'BEGIN { OFS = ";" } { $8 = ""; print }' | sed 's/;;/;/'
}
ask_a() {
  mdns_exec phone dig +norecurse +time=2 +tries=3 @"$COMPUTER_ADDR" -p 5353 "$1" A +short
}

# The phone already announces both the instance name and the host name.
publish_out=$DISCOVERY_WORK/publish.out
mdns_spawn phone avahi-publish -s "Anna's Laptop" _corvella._udp 50505 >"$publish_out.service" 2>&1
publishers=("$MDNS_SPAWNED")
mdns_spawn phone avahi-publish -a -R Anna-s-Laptop.local "$PHONE_ADDR" >"$publish_out.address" 2>&1
publishers+=("$MDNS_SPAWNED")
driver_wait_for "$publish_out.service" "^Established under name 'Anna's Laptop'"
driver_wait_for "$publish_out.address" "^Established under name 'Anna-s-Laptop.local'"

out=$DISCOVERY_WORK/taken.out
driver_start computer "Anna's Laptop" "$out"
driver_wait_for "$out" '^(not )?advertising$' 100
expect_eq "$(tail -1 "$out")" "advertising" "a taken name is no failure"
resolved=$(browse_until_found phone 'Anna\039s\032Laptop\032\0352')
expect_eq "$(printf '%s\n' "$resolved" | grep -F ';Anna\039s\032Laptop\032\0352;')" \
  "=;$PHONE_IF;IPv4;Anna\\039s\\032Laptop\\032\\0352;_corvella._udp;local;Anna-s-Laptop-2.local;$COMPUTER_ADDR;50505;" \
  "taken names move on to \"Anna's Laptop #2\" at Anna-s-Laptop-2.local"
driver_stop
for pid in "${publishers[@]}"; do
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done

# avahi-daemon already answers for its own host name; the service simply points there.
out=$DISCOVERY_WORK/own-host.out
driver_start computer corvella-computer "$out"
driver_wait_for "$out" '^(not )?advertising$'
expect_eq "$(tail -1 "$out")" "advertising" "a label equal to the responder's host name advertises"
resolved=$(browse_until_found phone corvella-computer)
expect_eq "$(printf '%s\n' "$resolved" | grep -F ';corvella-computer;' | without_address)" \
  "=;$PHONE_IF;IPv4;corvella-computer;_corvella._udp;local;corvella-computer.local;50505;" \
  "the service points at the responder's own host name"
expect_eq "$(ask_a corvella-computer.local)" "$COMPUTER_ADDR" "which has the LAN address"
driver_stop

# Without a default route there is no local address: the responder's own host name and
# addresses stand in.
ip -n "$NETNS_COMPUTER" route del default
out=$DISCOVERY_WORK/no-route.out
driver_start computer "No Route" "$out"
driver_wait_for "$out" '^(not )?advertising$'
expect_eq "$(cat "$out")" "name: No Route
label: No-Route
address: 
advertising" "no address, still advertising"
resolved=$(browse_until_found phone 'No\032Route')
expect_eq "$(printf '%s\n' "$resolved" | grep -F ';No\032Route;' | without_address)" \
  "=;$PHONE_IF;IPv4;No\\032Route;_corvella._udp;local;corvella-computer.local;50505;" \
  "without an address the service points at the responder's host name"
expect_eq "$(ask_a corvella-computer.local)" "$COMPUTER_ADDR" "which has the interface's address"
driver_stop

# DNS-SD instance names hold at most 63 bytes; Avahi's own check rejects longer ones.
long_name=$(printf 'x%.0s' $(seq 64))
out=$DISCOVERY_WORK/long.out
driver_start computer "$long_name" "$out"
driver_wait_for "$out" '^(not )?advertising$'
expect_eq "$(tail -2 "$out")" \
  "Bonjour advertising failed (Invalid service name); phones can still connect by IP
not advertising" "a name too long for DNS-SD fails with Avahi's text"
driver_stop
echo "PASS"
