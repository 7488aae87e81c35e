# Shared start of the discovery end-to-end tests: needs root (network namespaces), sources the
# helpers and stops everything in a trap. Source it first.
set -euo pipefail

E2E_LIB=${CORVELLA_E2E_LIB:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
# shellcheck source=wait.sh
. "$E2E_LIB/wait.sh"
# shellcheck source=netns.sh
. "$E2E_LIB/netns.sh"
# shellcheck source=avahi.sh
. "$E2E_LIB/avahi.sh"
# shellcheck source=avahi_driver.sh
. "$E2E_LIB/avahi_driver.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "FAIL: the discovery tests need root for network namespaces" >&2
  exit 1
fi
for tool in ip unshare nsenter dbus-daemon avahi-daemon avahi-browse avahi-publish dig; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done

DISCOVERY_WORK=$(mktemp -d /tmp/corvella-discovery.XXXXXX)
discovery_cleanup() {
  driver_cleanup
  mdns_cleanup
  netns_cleanup
  rm -rf "$DISCOVERY_WORK"
}
trap discovery_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

expect_eq() {
  local actual=$1 expected=$2 what=$3
  if [ "$actual" != "$expected" ]; then
    printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$what" "$expected" "$actual" >&2
    exit 1
  fi
  echo "ok: $what"
}

# A fresh computer and phone, each with its own D-Bus and avahi-daemon.
start_computer_and_phone() {
  netns_pair_create || fail "could not create the network namespaces"
  mdns_host_start computer "$NETNS_COMPUTER" "$COMPUTER_IF" corvella-computer ||
    fail "could not start the computer's responder"
  mdns_host_start phone "$NETNS_PHONE" "$PHONE_IF" corvella-phone ||
    fail "could not start the phone's responder"
}
