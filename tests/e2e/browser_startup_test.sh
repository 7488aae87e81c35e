#!/usr/bin/env bash
# trees: plain address
# Browser phones at start-up: with the web port taken, one clear line and Corvella runs on for
# the UDP phones; a FIFO where the key or the certificate should be never holds the start (a new
# pair is made); a key file others may read is made private before it is used; with webPhones
# switched off in the settings, no line and no listener.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

# Someone else holds TCP port 50506 on all addresses.
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 50506)); s.listen(); print("held", flush=True); time.sleep(60)' > "$RIG_DIR/holder.out" &
holder=$!
RIG_PIDS+=("$holder")
rig_wait_for_line "$RIG_DIR/holder.out" '^held$' 10 || rig_fail "could not take the port"
rig_start_corvella busy --headless || { rig_fail "Corvella did not start"; rig_finish; }
# The phone starts once start-up has said all it says, so its own line cannot come in between.
rig_wait_for_line "$RIG_DIR/busy.out" '^browser phones are off' 10
rig_phone phone --id 1 --tone 1000 --duration 1
rig_stop_corvella
out="$RIG_DIR/busy.out"
rig_check "one line says why browser phones are off" bash -c \
  "grep -A1 '^listening on udp' '$out' | tail -1 | grep -qFx 'browser phones are off: can'\''t listen on TCP port 50506: Address already in use (os error 98)'"
rig_check "no address and no code" bash -c "! grep -q '^browser phones: open' '$out'"
rig_check "UDP phones still play" rig_has_match "$out" '^phone 1 → slot 0 from 127\.0\.0\.1: '
rig_check "and get their acks ($(rig_phone_acks phone 1))" rig_between "$(rig_phone_acks phone 1)" 10 21
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null

dir="$XDG_CONFIG_HOME/corvella"
for file in web-key.pem web-certificate.pem; do
  rm -f "$dir"/web-*.pem
  mkfifo "$dir/$file"
  rig_start_corvella "fifo-$file" --headless || { rig_fail "Corvella did not start"; rig_finish; }
  rig_check "a FIFO as $file: the browser line comes" \
    rig_wait_for_line "$RIG_DIR/fifo-$file.out" '^browser phones: open' 10
  rig_stop_corvella
  rig_check "a FIFO as $file: a new one replaced it" test -f "$dir/$file"
done
rig_check "the new key is private" bash -c "[ \$(stat -c %a '$dir/web-key.pem') = 600 ]"

chmod 644 "$dir/web-key.pem"
key_before=$(sha256sum < "$dir/web-key.pem")
rig_start_corvella loose-key --headless || { rig_fail "Corvella did not start"; rig_finish; }
rig_wait_for_line "$RIG_DIR/loose-key.out" '^browser phones: open' 10
rig_stop_corvella
rig_check "a key others could read is made private" \
  bash -c "[ \$(stat -c %a '$dir/web-key.pem') = 600 ]"
rig_check "and kept" [ "$(sha256sum < "$dir/web-key.pem")" = "$key_before" ]

rm -f "$XDG_CONFIG_HOME"/corvella/web-*.pem
echo '{"webPhones": false}' > "$XDG_CONFIG_HOME/corvella/settings.json"
rig_start_corvella off --headless || { rig_fail "Corvella did not start"; rig_finish; }
listening=$(python3 -c '
import socket
try:
    socket.create_connection(("127.0.0.1", 50506), timeout=2); print("yes")
except OSError:
    print("no")')
rig_stop_corvella
rig_check "switched off: nothing listens on 50506" [ "$listening" = no ]
rig_check "switched off: no browser line" bash -c "! grep -q '^browser phones' '$RIG_DIR/off.out'"
rig_check "switched off: no certificate made" [ ! -e "$XDG_CONFIG_HOME/corvella/web-key.pem" ]
rig_finish
