# A private system D-Bus and avahi-daemon per network namespace, so that a "computer" and a
# "phone" each have their own responder side by side. Source netns.sh first.
#
#   mdns_host_start HOST NETNS IFACE HOSTNAME [no-avahi]
#       a holder process in NETNS with private /run/dbus and /run/avahi-daemon (its own mount
#       namespace), a system D-Bus and, unless "no-avahi", avahi-daemon using IFACE only and
#       calling itself HOSTNAME.local
#   mdns_exec HOST CMD...     runs CMD in HOST's network and mount namespaces
#   mdns_spawn HOST CMD...    the same in the background; MDNS_SPAWNED is CMD's own PID
#   mdns_avahi_pid HOST       the PID of HOST's avahi-daemon
#   mdns_avahi_restart HOST   stops HOST's avahi-daemon and starts a new one
#   mdns_cleanup              stops every process started here, by PID

declare -gA MDNS_DIR=() MDNS_HOLDER=() MDNS_DBUS=() MDNS_AVAHI=()

mdns_exec() {
  local host=$1
  shift
  env -u DBUS_SYSTEM_BUS_ADDRESS nsenter -t "${MDNS_HOLDER[$host]}" -m -n -- "$@"
}

# "&" on a simple command (not on a function call, which would fork a subshell) makes $! the
# PID of the command itself: env and nsenter exec into it.
mdns_spawn() {
  local host=$1
  shift
  # Without job control a background command reads /dev/null unless stdin is named.
  env -u DBUS_SYSTEM_BUS_ADDRESS nsenter -t "${MDNS_HOLDER[$host]}" -m -n -- "$@" <&0 &
  MDNS_SPAWNED=$!
}

mdns_avahi_pid() {
  printf '%s\n' "${MDNS_AVAHI[$1]}"
}

mdns_wait_for_file() {
  local path=$1 tries=$2
  while [ "$tries" -gt 0 ]; do
    [ -s "$path" ] && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

mdns_write_avahi_conf() {
  local path=$1 iface=$2 hostname=$3
  cat > "$path" <<CONF
[server]
host-name=$hostname
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=$iface
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no

[reflector]
enable-reflector=no
CONF
}

mdns_host_start() {
  local host=$1 netns=$2 iface=$3 hostname=$4 mode=${5:-}
  local dir
  dir=$(mktemp -d /tmp/corvella-mdns.XXXXXX) || return 1
  MDNS_DIR[$host]=$dir
  mkdir -p "$dir/dbus" "$dir/avahi"
  chmod 755 "$dir" "$dir/dbus" "$dir/avahi"
  # Mount points for the private directories (present wherever the packages are installed).
  mkdir -p /run/dbus /run/avahi-daemon

  # The holder keeps the private mount namespace alive; everything else enters it.
  ip netns exec "$netns" unshare -m --propagation private bash -c '
    dir=$1
    mount --bind "$dir/dbus" /run/dbus || exit 1
    mount --bind "$dir/avahi" /run/avahi-daemon || exit 1
    if [ ! -s /etc/machine-id ] && [ ! -s /var/lib/dbus/machine-id ]; then
      mkdir -p /var/lib/dbus && mount -t tmpfs tmpfs /var/lib/dbus && dbus-uuidgen --ensure || exit 1
    fi
    echo $$ > "$dir/holder.pid"
    exec sleep infinity' _ "$dir" </dev/null >"$dir/holder.log" 2>&1 &
  if ! mdns_wait_for_file "$dir/holder.pid" 100; then
    echo "mdns: namespace holder for $host did not start:" >&2
    cat "$dir/holder.log" >&2
    return 1
  fi
  MDNS_HOLDER[$host]=$(cat "$dir/holder.pid")

  # In the foreground of its own, so it stays our child: stopped and reaped by its PID here.
  mdns_spawn "$host" dbus-daemon --system --nofork --print-pid </dev/null >"$dir/dbus.pid" \
    2>"$dir/dbus.log"
  MDNS_DBUS[$host]=$MDNS_SPAWNED
  # The PID is printed once the bus listens.
  if ! mdns_wait_for_file "$dir/dbus.pid" 100; then
    echo "mdns: dbus-daemon for $host did not start:" >&2
    cat "$dir/dbus.log" >&2
    return 1
  fi
  [ "$mode" = no-avahi ] && return 0

  mdns_write_avahi_conf "$dir/avahi.conf" "$iface" "$hostname"
  mdns_avahi_start "$host"
}

# Starts HOST's avahi-daemon with its configuration and waits until it serves.
mdns_avahi_start() {
  local host=$1
  local dir=${MDNS_DIR[$host]}
  mdns_spawn "$host" avahi-daemon -f "$dir/avahi.conf" --no-drop-root --no-chroot --no-rlimits \
    </dev/null >"$dir/avahi.log" 2>&1
  MDNS_AVAHI[$host]=$MDNS_SPAWNED
  local tries=200
  until grep -qs "Server startup complete" "$dir/avahi.log"; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ] || ! kill -0 "${MDNS_AVAHI[$host]}" 2>/dev/null; then
      echo "mdns: avahi-daemon for $host did not start:" >&2
      cat "$dir/avahi.log" >&2
      return 1
    fi
    sleep 0.1
  done
}

# Stops HOST's avahi-daemon (it sends its goodbyes) and starts a new one, as a package update
# or a user's restart does.
mdns_avahi_restart() {
  local host=$1
  mdns_stop_pid "${MDNS_AVAHI[$host]}"
  mdns_avahi_start "$host"
}

# Running and not yet a zombie.
mdns_pid_alive() {
  local state
  state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Stops one process by PID (TERM, then KILL after five seconds) and reaps it if it is ours.
mdns_stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -CONT "$pid" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  local tries=50
  while mdns_pid_alive "$pid" && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  mdns_pid_alive "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

mdns_cleanup() {
  local host
  for host in "${!MDNS_DIR[@]}"; do
    mdns_stop_pid "${MDNS_AVAHI[$host]:-}"
    mdns_stop_pid "${MDNS_DBUS[$host]:-}"
    mdns_stop_pid "${MDNS_HOLDER[$host]:-}"
    rm -rf "${MDNS_DIR[$host]}"
  done
  MDNS_DIR=() MDNS_HOLDER=() MDNS_DBUS=() MDNS_AVAHI=()
}
