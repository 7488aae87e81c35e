#!/usr/bin/env bash
# trees: plain address thread
# sound servers: pulseaudio pipewire
# Headless Corvella stopped as `systemctl --user stop` stops it (SIGTERM) and as Ctrl-C does
# (SIGINT): the signal comes 0.3 s after a browser page named its phone, given just after a
# periodic save (another page's name), so a second from the next; the process ends with status 0 within 2 s, settings.json holds the name, and a phone
# browsing the LAN no longer finds the service. A SIGINT that was ignored at the start (a script's
# background job) stays ignored. Every thread but the one that takes the stop signals blocks
# them, so that no other thread is ever ended or interrupted by one. Against PipeWire the
# microphones are published too, and their threads and streams are part of the stop.
. "${CORVELLA_E2E_LIB:-$(dirname "$0")/lib}/avahi_checks.sh"
sound=$DISCOVERY_WORK/sound
if [ "${CORVELLA_SOUND_SERVER:-}" = pipewire ]; then
  # shellcheck source=lib/sound_server.sh
  . "$E2E_LIB/sound_server.sh"
  trap 'sound_server_stop "$sound"; discovery_cleanup' EXIT
  sound_server_start pipewire "$sound" || fail "PipeWire did not start"
fi
# shellcheck source=lib/avahi_corvella.sh
. "$E2E_LIB/avahi_corvella.sh"
if [ "${CORVELLA_SOUND_SERVER:-}" = pipewire ]; then
  trap 'corvella_stop; sound_server_stop "$sound"; discovery_cleanup' EXIT
fi

export XDG_CONFIG_HOME=$DISCOVERY_WORK/config
if [ "${CORVELLA_SANITIZE:-}" = thread ]; then
  # The suppressions of the test command, then libdbus's (a sanitizer reads only one file).
  tsan_supp=$DISCOVERY_WORK/tsan.supp
  given=$(tr ':' '\n' <<<"${TSAN_OPTIONS:-}" | sed -n 's/^suppressions=//p' | tail -1)
  { [ -n "$given" ] && cat "$given"; cat "$E2E_LIB/dbus_tsan.supp"; } >"$tsan_supp"
  others=$(tr ':' '\n' <<<"${TSAN_OPTIONS:-}" | grep -v -e '^suppressions=' -e '^$' | paste -sd:)
  export TSAN_OPTIONS="${others:+$others:}suppressions=$tsan_supp"
fi
settings=$XDG_CONFIG_HOME/corvella/settings.json
start_computer_and_phone

# start_headless SIGINT OUT: corvella_start, with SIGINT as a terminal leaves it ("default") or
# as a script's background job does ("ignored", what bash gives a command started with &).
start_headless() {
  local sigint=$1 out=$2 reset=()
  [ "$sigint" = default ] && reset=(--default-signal=INT)
  mdns_spawn computer env "${reset[@]}" COMPUTERNAME="Anna's Laptop" "$CORVELLA_BIN" --headless \
    </dev/null >"$out" 2>"$out.err"
  CORVELLA_PID=$MDNS_SPAWNED
  e2e_wait 30 "the listening line in $out" grep -q '^listening on udp :50505 as ' "$out" || {
    cat "$out.err" >&2
    fail "corvella did not start"
  }
}

# threads_taking PID MASK: threads of PID that do not block every signal of MASK (bit n-1 of
# SigBlk for signal n), but for corvella-stop, which unblocks them only while it waits in sigwait.
threads_taking() {
  local task name blocked
  for task in /proc/"$1"/task/*; do
    name=$(cat "$task/comm" 2>/dev/null) || continue
    blocked=$(sed -n 's/^SigBlk:\s*//p' "$task/status" 2>/dev/null) || continue
    [ -n "$blocked" ] || continue
    [ "$name" = corvella-stop ] && continue
    (( (16#$blocked & $2) == $2 )) || echo "$name"
  done
}
stop_waiters() { { grep -lx corvella-stop /proc/"$1"/task/*/comm 2>/dev/null || true; } | wc -l; }

# page_name PHONE NAME [FILE TEXT]: a page on the phone names its phone (lib/page_name.py).
page_name() {
  ip netns exec "$NETNS_PHONE" python3 "$E2E_LIB/page_name.py" "$COMPUTER_ADDR" 50506 "$@"
}
service_gone() { ! browse_resolved phone | grep -qF ";IPv4;Anna\\039s\\032Laptop;"; }
ended() { ! mdns_pid_alive "$1"; }
settings_hold() { grep -qF "$1" "$settings" 2>/dev/null; }

# SIGINT at start, the stop signal, the signals every other thread must block (SIGINT 0x2,
# SIGTERM 0x4000), the phone and the name its page gives it.
cases=(
  "default  TERM  0x4002  5e7a  Soprano on stage"
  "default  INT   0x4002  1c3b  Tenor (Ctrl-C)"
  "ignored  TERM  0x4000  2d4f  Alto at the back"
)
for row in "${cases[@]}"; do
  read -r sigint signal mask phone name <<<"$row"
  what="SIG$signal (SIGINT $sigint at start)"
  echo "--- $what"
  out=$DISCOVERY_WORK/corvella-$signal-$sigint.out
  start_headless "$sigint" "$out"
  pid=$CORVELLA_PID
  browse_until_found phone 'Anna\039s\032Laptop' >/dev/null || fail "the phone did not find Corvella"
  # The threads as they run; judged after the stop, whose outcome says more when it fails.
  waiters=$(stop_waiters "$pid")
  unblocking=$(threads_taking "$pid" "$mask" | sort -u | tr '\n' ' ')
  [ "$sigint" = ignored ] && kill -INT "$pid"

  page_name "a$phone" "Warm-up" >/dev/null || fail "the page could not name phone a$phone"
  named=$(page_name "$phone" "$name" "$settings" "\"nick.a$phone\": \"Warm-up\"") ||
    fail "the page could not name phone $phone after a save"
  named_us=${named#named_us=}
  e2e_need "the time of the name" "$named_us" || fail "page_name.py printed no time"
  if [ "$sigint" = ignored ]; then
    mdns_pid_alive "$pid" || fail "an ignored SIGINT stopped Corvella"
    echo "ok: an ignored SIGINT leaves Corvella running"
  fi
  wait_us=$(( named_us + 300000 - $(e2e_now_us) ))
  [ "$wait_us" -gt 0 ] && sleep "$(awk -v us="$wait_us" 'BEGIN { printf "%.3f", us / 1e6 }')"
  saved_before=no
  settings_hold "\"nick.$phone\": \"$name\"" && saved_before=yes
  kill -"$signal" "$pid"
  signalled_us=$(e2e_now_us)
  e2e_wait 10 "Corvella to end after SIG$signal" ended "$pid" || fail "$what: Corvella still runs"
  ended_ms=$(( ($(e2e_now_us) - signalled_us) / 1000 ))
  status=0
  wait "$pid" || status=$?
  CORVELLA_PID=
  echo "$what $(( (signalled_us - named_us) / 1000 )) ms after the name: status $status after" \
    "$ended_ms ms (the name was in the file before the signal: $saved_before)"
  expect_eq "$status" 0 "$what: exit status 0"
  expect_eq "$(( ended_ms <= 2000 ))" 1 "$what: ended within 2 s ($ended_ms ms)"
  settings_hold "\"nick.$phone\": \"$name\"" ||
    fail "$what: settings.json does not hold the name: $(cat "$settings" 2>/dev/null)"
  echo "ok: $what: settings.json holds the name"
  e2e_wait 10 "the phone's browse to lose the service" service_gone ||
    fail "$what: the service is still advertised"
  echo "ok: $what: the service is withdrawn"
  # A loaded machine may starve the output now and then, and the device buffer grow after
  # repeated underruns; nothing else belongs there.
  underrun='audio: (A buffer underrun or overrun occurred\.( \(repeated [0-9]+ more times\))?|output buffer grown to [0-9]+ frames .*)'
  expect_eq "$(grep -vxE "$underrun" "$out.err" || true)" "" \
    "$what: nothing on standard error but underrun reports"
  expect_eq "$waiters" 1 "$what: one thread waits for the stop signals"
  expect_eq "$unblocking" "" "$what: every other thread blocks them"
done
# The names of the earlier runs outlived the later ones.
for name in '"nick.5e7a": "Soprano on stage"' '"nick.1c3b": "Tenor (Ctrl-C)"'; do
  settings_hold "$name" || fail "$name is gone from settings.json"
done
echo "ok: every name is in settings.json"
echo "PASS"
