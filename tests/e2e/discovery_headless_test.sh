#!/usr/bin/env bash
# trees: plain address thread
# Corvella itself, headless in the computer's namespace: a phone browsing the LAN finds it under
# the computer's name at its LAN address; without a responder it says so once and phones still
# stream to port 50505.
. "${CORVELLA_E2E_LIB:-$(dirname "$0")/lib}/avahi_checks.sh"
# shellcheck source=lib/avahi_corvella.sh
. "$E2E_LIB/avahi_corvella.sh"

# With a responder.
start_computer_and_phone
out=$DISCOVERY_WORK/corvella.out
corvella_start computer "$out"
expect_eq "$(grep -v '^output: ' "$out" | head -1)" "listening on udp :50505 as \"Anna's Laptop\"" \
  "headless start-up advertises without a failure line"
resolved=$(browse_until_found phone 'Anna\039s\032Laptop')
expect_eq "$resolved" \
  "=;$PHONE_IF;IPv4;Anna\\039s\\032Laptop;_corvella._udp;local;Anna-s-Laptop.local;$COMPUTER_ADDR;50505;" \
  "the phone finds Corvella by the computer's name at its LAN address, port 50505, empty TXT"
corvella_stop
mdns_cleanup
netns_cleanup

# Without avahi-daemon (the system bus runs).
netns_pair_create || fail "could not create the network namespaces"
mdns_host_start computer "$NETNS_COMPUTER" "$COMPUTER_IF" corvella-computer no-avahi ||
  fail "could not start the computer's D-Bus"
out=$DISCOVERY_WORK/corvella-no-daemon.out
corvella_start computer "$out"
expect_eq "$(sed -n '2,3p' "$out")" \
  "Bonjour advertising failed (Daemon not running); phones can still connect by IP
listening on udp :50505 as \"Anna's Laptop\"" "the failure line comes before the listening line"
expect_eq "$(sed -n '1s/^\(output: \).*/\1/p' "$out")" "output: " "after the output line"
phone_streams_by_ip "$out" 1f3a ||
  fail "a phone could not stream to port 50505 without the advertisement"
echo "ok: phones still stream to port 50505"
corvella_stop
echo "PASS"
