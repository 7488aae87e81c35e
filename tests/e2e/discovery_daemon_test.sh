#!/usr/bin/env bash
# trees: plain address
# Corvella follows avahi-daemon through a hang and a restart: a hung daemon holds start-up for
# about a second and is reported as a time-out while phones connect by IP; the service is
# registered again when the daemon answers and after it restarts, each with one line naming
# what phones see, and a name already taken on the LAN is printed as the one registered.
. "${CORVELLA_E2E_LIB:-$(dirname "$0")/lib}/avahi_checks.sh"
# shellcheck source=lib/avahi_corvella.sh
. "$E2E_LIB/avahi_corvella.sh"
driver_locate
start_computer_and_phone

# The phone already announces the computer's name, so Corvella gets "Anna's Laptop #2".
mdns_spawn phone avahi-publish -s "Anna's Laptop" _corvella._udp 50505 \
  >"$DISCOVERY_WORK/publish.out" 2>&1
driver_wait_for "$DISCOVERY_WORK/publish.out" "^Established under name 'Anna's Laptop'"
taken='Anna\039s\032Laptop\032\0352'
failed_line() {
  printf 'Bonjour advertising failed (%s); phones can still connect by IP' "$1"
}
restored_line="Bonjour advertising restored; phones see this computer as \"Anna's Laptop #2\""
# What Corvella printed about its advertisement, in order.
discovery_lines() {
  grep -E '^(Bonjour |listening on )' "$1"
}

# A hung daemon: start-up goes on after about a second, saying why.
kill -STOP "$(mdns_avahi_pid computer)"
out=$DISCOVERY_WORK/corvella.out
corvella_start computer "$out"
echo "start-up with a hung avahi-daemon: ${CORVELLA_START_MS} ms to the listening line"
expect_eq "$(discovery_lines "$out")" "$(failed_line 'Timeout reached')
listening on udp :50505 as \"Anna's Laptop\"" "a hung daemon is a time-out, before the listening line"
# Audio set-up and process start are part of the figure; a 25 s wait would be far beyond it.
[ "$CORVELLA_START_MS" -lt 6000 ] || fail "start-up took ${CORVELLA_START_MS} ms"
phone_streams_by_ip "$out" 1f3a || fail "a phone could not stream by IP while the daemon hangs"
echo "ok: phones stream by IP while the daemon hangs"

# The daemon answers again: registered under the name it settles on, said once.
kill -CONT "$(mdns_avahi_pid computer)"
driver_wait_for "$out" '^Bonjour advertising restored' 100
browse_until_found phone "$taken" >/dev/null
expect_eq "$(discovery_lines "$out" | tail -1)" "$restored_line" \
  "once the daemon answers, one line names what phones see"

# A restart: lost once, registered again within a few seconds, and the phone finds it again.
mdns_avahi_restart computer
restarted_ns=$(date +%s%N)
# Seconds on a quiet machine; a sanitizer build on a loaded one has taken fifteen.
restore_limit=20
[ -n "${CORVELLA_SANITIZE:-}" ] && restore_limit=60
restored_twice() { [ "$(grep -c '^Bonjour advertising restored' "$out")" -ge 2 ]; }
e2e_wait "$restore_limit" "the advertisement to be restored after the daemon's restart" restored_twice
echo "registered again $((($(date +%s%N) - restarted_ns) / 1000000)) ms after the new daemon served"
expect_eq "$(discovery_lines "$out" | tail -2)" "$(failed_line 'Daemon connection failed')
$restored_line" "a restarted daemon: one line lost, one line back"
browse_until_found phone "$taken" >/dev/null
echo "ok: the phone finds it again after the restart"
corvella_stop

# A name the daemon settles on before start-up ends is the one the listening line prints; on a
# busy machine the collision may settle only after it, and then one line says the new name.
out=$DISCOVERY_WORK/corvella-taken.out
corvella_start computer "$out"
driver_wait_for "$out" "Anna's Laptop #2" 100
case "$(discovery_lines "$out")" in
  "listening on udp :50505 as \"Anna's Laptop #2\"")
    echo "ok: the listening line names what phones see" ;;
  "listening on udp :50505 as \"Anna's Laptop\"
Bonjour name already taken; phones see this computer as \"Anna's Laptop #2\"")
    echo "ok: the collision settled after start-up, and one line names what phones see" ;;
  *)
    discovery_lines "$out" >&2
    fail "the listening line (or the one rename line after it) names what phones see" ;;
esac
corvella_stop

# Withdrawing while the first call to a hung daemon is still waiting returns at once.
kill -STOP "$(mdns_avahi_pid computer)"
driver_start computer "Anna's Laptop" "$DISCOVERY_WORK/driver.out"
driver_wait_for "$DISCOVERY_WORK/driver.out" '^(not )?advertising$'
driver_stop
kill -CONT "$(mdns_avahi_pid computer)"
echo "withdrawal during a hung first call took ${DRIVER_STOP_MS} ms"
[ "$DRIVER_STOP_MS" -lt 1000 ] || fail "stop_advertising took ${DRIVER_STOP_MS} ms"
echo "PASS"
