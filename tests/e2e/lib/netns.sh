# Network namespaces for the end-to-end tests: nothing here touches this machine's own
# interfaces. Source it; every namespace made here is listed in NETNS_CREATED for netns_cleanup.
#
#   netns_pair_create   a "computer" and a "phone" joined by a veth pair:
#                         NETNS_COMPUTER  veth-c  10.77.0.1/24, default route via the phone
#                         NETNS_PHONE     veth-p  10.77.0.2/24
#   netns_cleanup       deletes every namespace made here

COMPUTER_ADDR=10.77.0.1
PHONE_ADDR=10.77.0.2
COMPUTER_IF=veth-c
PHONE_IF=veth-p
NETNS_CREATED=()

# A name nobody else uses, for tests that run side by side with others.
netns_unique_name() {
  printf 'corvella-%s-%s-%s' "$1" "$$" "$RANDOM"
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
