#!/usr/bin/env bash
# trees: plain address thread
# A phone on the LAN finds the advertised receiver with a real DNS-SD browser and with plain
# DNS queries to the computer's responder, and sees it go when the advertisement is withdrawn,
# also while the responder hangs.
. "${CORVELLA_E2E_LIB:-$(dirname "$0")/lib}/avahi_checks.sh"
driver_locate
start_computer_and_phone

out=$DISCOVERY_WORK/driver.out
driver_start computer "Anna's Laptop" "$out"
driver_wait_for "$out" '^(not )?advertising$'
expect_eq "$(cat "$out")" "name: Anna's Laptop
label: Anna-s-Laptop
address: $COMPUTER_ADDR
advertising" "the driver names, finds the address and advertises without a failure line"

# avahi-browse escapes the apostrophe as \039 and the space as \032; the TXT field is last.
resolved=$(browse_until_found phone 'Anna\039s\032Laptop')
expect_eq "$resolved" \
  "=;$PHONE_IF;IPv4;Anna\\039s\\032Laptop;_corvella._udp;local;Anna-s-Laptop.local;$COMPUTER_ADDR;50505;" \
  "one instance, port 50505, host Anna-s-Laptop.local at the LAN address, empty TXT"

# dig ignores answers to queries sent to the multicast group, so it asks the computer directly.
ask() {
  mdns_exec phone dig +norecurse +time=2 +tries=3 @"$COMPUTER_ADDR" -p 5353 "$@" +noall +answer |
    awk '{ $2 = ""; print }' | sed 's/  */ /g'
}
instance='Anna'"'"'s\032Laptop._corvella._udp.local.'
expect_eq "$(ask _corvella._udp.local PTR | head -1)" "_corvella._udp.local. IN PTR $instance" \
  "PTR answers the instance"
expect_eq "$(ask "$instance" SRV | head -1)" "$instance IN SRV 0 0 50505 Anna-s-Laptop.local." \
  "SRV names port 50505 on the label's host name"
expect_eq "$(ask "$instance" TXT)" "$instance IN TXT \"\"" "TXT holds no key/value pairs"
expect_eq "$(ask Anna-s-Laptop.local A)" "Anna-s-Laptop.local. IN A $COMPUTER_ADDR" \
  "A gives exactly the LAN address"

# Withdrawal, watched by a browser that keeps running on the phone.
watch=$DISCOVERY_WORK/browse.out
mdns_spawn phone avahi-browse -rp --no-db-lookup _corvella._udp >"$watch" 2>&1
browser=$MDNS_SPAWNED
driver_wait_for "$watch" '^=;.*Anna\\039s\\032Laptop;' 100
start_ns=$(date +%s%N)
driver_stop
removal_ms=fail
for _ in $(seq 300); do
  if grep -q '^-;.*Anna\\039s\\032Laptop;' "$watch"; then
    removal_ms=$((($(date +%s%N) - start_ns) / 1000000))
    break
  fi
  sleep 0.01
done
kill "$browser" 2>/dev/null || true
wait "$browser" 2>/dev/null || true
echo "withdrawal: stop_advertising took ${DRIVER_STOP_MS} ms, the phone's browser removed it after ${removal_ms} ms"
# Stopping waits half a second at most for the responder; a sanitizer build on a busy machine
# takes longer over the rest. A wait for a hung daemon would take libdbus's 25 s.
stop_limit_ms=1000
[ -n "${CORVELLA_SANITIZE:-}" ] && stop_limit_ms=3000
[ "$DRIVER_STOP_MS" -lt "$stop_limit_ms" ] || fail "stop_advertising took ${DRIVER_STOP_MS} ms"
[ "$removal_ms" != fail ] || fail "the phone's browser never saw the service go"
# A browser keeps a record for one second after its goodbye (RFC 6762, 10.1), so the removal
# shows about a second after the goodbye was sent, which comes within the stop.
removal_limit_ms=$((stop_limit_ms + 1000))
[ "$removal_ms" -lt "$removal_limit_ms" ] || fail "the phone saw the service go only after ${removal_ms} ms"

# A hung responder must not hold up the shutdown.
hung_out=$DISCOVERY_WORK/hung.out
driver_start computer "Anna's Laptop" "$hung_out"
driver_wait_for "$hung_out" '^advertising$'
kill -STOP "$(mdns_avahi_pid computer)"
driver_stop
kill -CONT "$(mdns_avahi_pid computer)"
echo "withdrawal with a hung responder took ${DRIVER_STOP_MS} ms"
[ "$DRIVER_STOP_MS" -lt "$stop_limit_ms" ] || fail "stop_advertising took ${DRIVER_STOP_MS} ms with a hung responder"

# The responder going away while advertised leaves a handle that still withdraws cleanly.
gone_out=$DISCOVERY_WORK/gone.out
driver_start computer "Anna's Laptop" "$gone_out"
driver_wait_for "$gone_out" '^advertising$'
mdns_stop_pid "$(mdns_avahi_pid computer)"
MDNS_AVAHI[computer]=
driver_wait_for "$gone_out" '^Bonjour advertising failed'
driver_stop
[ "$DRIVER_STOP_MS" -lt "$stop_limit_ms" ] || fail "stop_advertising took ${DRIVER_STOP_MS} ms after the responder quit"
expect_eq "$(sed -n '5p' "$gone_out")" \
  "Bonjour advertising failed (Daemon connection failed); phones can still connect by IP" \
  "the responder quitting is said once"
expect_eq "$(grep -c . "$gone_out")" 6 "and nothing more"
echo "PASS"
