#!/usr/bin/env bash
# The web server's CPU with browser phones streaming: Corvella headless in a network namespace of
# its own, and PHONES WebSocket clients on loopback that speak as the page does (TLS, the upgrade,
# one masked binary message per stream packet at the pace of the audio) for SECONDS, for each
# packet size. Prints the CPU share of the thread corvella-web and of the whole program (the
# receive thread, the audio worker and the rest), and the packets a second that reached the
# jitter buffers.
#
#   bench/web_phones_cpu.sh BUILD_DIR [SECONDS] [PHONES] [PACKET_SAMPLES...]
# Defaults: 10 s, 6 phones, packets of 480 and 128 samples. Needs the sound server of
# scripts/test-services.sh (source its env first).
set -euo pipefail
build=${1:?build directory}
seconds=${2:-10}
phones=${3:-6}
shift $(( $# >= 3 ? 3 : $# ))
sizes=("${@:-480 128}")
if [ -z "${CORVELLA_IN_NETNS:-}" ]; then
  exec unshare -n env CORVELLA_IN_NETNS=1 bash "$0" "$build" "$seconds" "$phones" ${sizes[@]}
fi
ip link set lo up
work=$(mktemp -d /tmp/corvella-bench.XXXXXX)
export XDG_CONFIG_HOME="$work/config"
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT

"$build/src/app/corvella" --headless > "$work/out" 2>&1 &
pid=$!
for _ in $(seq 300); do grep -q '^browser phones' "$work/out" && break; sleep 0.1; done

thread_ticks() {  # thread_ticks NAME: user + system ticks of the thread of that name
  local task
  for task in /proc/$pid/task/*; do
    if [ "$(cat "$task/comm")" = "$1" ]; then awk '{print $14 + $15}' "$task/stat"; return; fi
  done
  echo 0
}
program_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

for size in ${sizes[@]}; do
  web_before=$(thread_ticks corvella-web)
  program_before=$(program_ticks)
  offset=$(stat -c %s "$work/out")
  python3 - "$phones" "$size" "$seconds" <<'PY'
import socket, ssl, struct, sys, threading, time
phones, size, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
UPGRADE = (b"GET /stream HTTP/1.1\r\nHost: 127.0.0.1:50506\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: corvella-stream\r\n\r\n")

def phone(number):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", 50506), timeout=5))
    sock.sendall(UPGRADE)
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(4096)
    sock.setblocking(False)
    payload_bytes = 16 + 4 * size
    # A zero mask key leaves the payload as it is: a client may choose any key.
    head = bytes([0x82, 0x80 | 126]) + struct.pack(">H", payload_bytes) + b"\0\0\0\0"
    samples = b"\0\0\0\0" * size
    start = time.monotonic()
    for index in range(int(seconds * 48000 / size)):
        due = start + (index + 1) * size / 48000
        time.sleep(max(0.0, due - time.monotonic()))
        header = struct.pack(">IIQ", index * size, 48000, 0x100 + number)
        sock.setblocking(True)
        sock.sendall(head + header + samples)
        sock.setblocking(False)
        try:
            while sock.recv(4096):  # acks
                pass
        except (ssl.SSLWantReadError, BlockingIOError):
            pass
    sock.close()

threads = [threading.Thread(target=phone, args=(n,)) for n in range(phones)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
PY
  sleep 1.2
  web=$(( $(thread_ticks corvella-web) - web_before ))
  program=$(( $(program_ticks) - program_before ))
  total=$(tail -c +$((offset + 1)) "$work/out" | grep -aE '^\[[0-5]\] pkts/s' |
    sed -E 's/^\[[0-5]\] pkts\/s ([0-9]+).*/\1/' | awk '{s += $1} END {print s + 0}')
  python3 -c "
web, program, hz, seconds, total = $web, $program, $hz, $seconds, $total
print(f'$phones phones, packets of $size samples: web thread {100 * web / hz / seconds:.1f} % of a core, '
      f'whole program {100 * program / hz / seconds:.1f} %, {total / seconds:.0f} packets/s arrived')"
done
