# Network namespaces for the end-to-end tests: nothing here touches this machine's own
# interfaces. Source it; every namespace made here is listed in NETNS_CREATED for netns_cleanup.
#
#   netns_pair_create   a "computer" and a "phone" joined by a veth pair:
#                         NETNS_COMPUTER  veth-c  10.77.0.1/24, default route via the phone
#                         NETNS_PHONE     veth-p  10.77.0.2/24
#   netns_cleanup       deletes every namespace made here
#   netns_remove_orphans  deletes the namespaces of tests that are no longer running

COMPUTER_ADDR=10.77.0.1
PHONE_ADDR=10.77.0.2
COMPUTER_IF=veth-c
PHONE_IF=veth-p
NETNS_CREATED=()

# A name nobody else uses, for tests that run side by side with others: corvella-WHAT-PID-N,
# PID being the test script's, so that netns_remove_orphans knows when its owner is gone.
netns_unique_name() {
  printf 'corvella-%s-%s-%s' "$1" "$$" "$RANDOM"
}

# A test that was killed (SIGKILL runs no clean-up) leaves its named namespaces behind: those
# whose owner no longer runs are removed, with whatever still runs inside them.
netns_remove_orphans() {
  local name owner pids
  for name in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^corvella-.*-[0-9]+-[0-9]+$'); do
    owner=$(awk -F- '{print $(NF - 1)}' <<<"$name")
    kill -0 "$owner" 2>/dev/null && continue
    pids=$(ip netns pids "$name" 2>/dev/null)
    # shellcheck disable=SC2086
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    ip netns del "$name" 2>/dev/null && echo "removed the namespace $name of a test that ended" >&2
  done
  return 0
}

netns_create() {
  local name=$1
  ip netns add "$name" || return 1
  NETNS_CREATED+=("$name")
  ip -n "$name" link set lo up
}

netns_pair_create() {
  NETNS_COMPUTER=$(netns_unique_name computer)
  NETNS_PHONE=$(netns_unique_name phone)
  netns_create "$NETNS_COMPUTER" || return 1
  netns_create "$NETNS_PHONE" || return 1
  # The pair is made inside the namespaces, so no interface name appears on the host.
  ip -n "$NETNS_COMPUTER" link add "$COMPUTER_IF" type veth peer name "$PHONE_IF" \
    netns "$NETNS_PHONE" || return 1
  ip -n "$NETNS_COMPUTER" addr add "$COMPUTER_ADDR/24" dev "$COMPUTER_IF"
  ip -n "$NETNS_PHONE" addr add "$PHONE_ADDR/24" dev "$PHONE_IF"
  ip -n "$NETNS_COMPUTER" link set "$COMPUTER_IF" up
  ip -n "$NETNS_PHONE" link set "$PHONE_IF" up
  # The local-address lookup follows the default route.
  ip -n "$NETNS_COMPUTER" route add default via "$PHONE_ADDR"
}

netns_cleanup() {
  local name
  for name in "${NETNS_CREATED[@]}"; do
    ip netns del "$name" 2>/dev/null || true
  done
  NETNS_CREATED=()
}
