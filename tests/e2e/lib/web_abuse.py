#!/usr/bin/env python3
"""Misbehaving clients of Corvella's web port, for the end-to-end tests. Every attack is bounded
in count and time. Prints key=value lines with what the server answered:

  web_abuse.py PORT [PID]
    garbage_http     status line (or "closed") for bytes that are no HTTP request
    not_found        status line for a path that is not one of the page's files
    big_heads_served how many of three 40 MiB request heads, sent at once, got a 200
    big_heads_rss_kib with PID: how far the server's resident memory rose over its level before
                     them, at the highest while they were sent or after
    malformed_closed how many of the malformed frames ended their connection
    junk_acked       1 when a valid packet after junk messages on one connection got its ack
    oversize_close   the close code after a message one byte over the limit
    flood_accepted   WebSocket upgrades accepted out of 40 held at once
    tcp_flood        TCP connections opened and held (no TLS) for 3 s
    slowloris_s      seconds until a client sending its headers a byte a second was closed
    page_after       status line of a page load after all of it
"""
import socket
import ssl
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
UPGRADE = (b"GET /stream HTTP/1.1\r\nHost: corvella\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: corvella-stream\r\n\r\n")


def tls(port, timeout=5.0):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection((HOST, port), timeout=timeout)
    return context.wrap_socket(raw)


def status_line(sock, timeout=5.0):
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, OSError):
        pass
    return data.split(b"\r\n", 1)[0].decode("latin-1") if data else "closed"


def upgrade(port):
    sock = tls(port)
    sock.sendall(UPGRADE)
    return sock, status_line(sock)


def frame(opcode, payload, fin=True):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    mask = b"\x11\x22\x33\x44"
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_until(sock, wanted, timeout):
    """Reads server frames until `wanted(opcode, payload)` or the end; returns the match or
    ("end", b"") when the connection ended, None on time-out."""
    sock.settimeout(0.5)
    deadline = time.monotonic() + timeout
    data = b""
    while time.monotonic() < deadline:
        while len(data) >= 2:
            length, start = data[1] & 0x7F, 2
            if length == 126:
                if len(data) < 4:
                    break
                length, start = struct.unpack(">H", data[2:4])[0], 4
            if len(data) < start + length:
                break
            opcode, payload = data[0] & 0x0F, data[start:start + length]
            data = data[start + length:]
            if wanted(opcode, payload):
                return opcode, payload
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            return "end", b""
        if not chunk:
            return "end", b""
        data += chunk
    return None


def ends(sock, timeout=8.0):
    result = read_until(sock, lambda op, _: op == 8, timeout)
    return result is not None


def packet(phone_id, index, rate=48000, samples=480):
    return struct.pack(">IIQ", index, rate, phone_id) + b"\0" * (4 * samples)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# (Its prefix of 33 bytes puts the 16 KiB TLS records mid-line: the shape an unbounded parser
# took whole.)
BIG_HEAD = b"GET / HTTP/1.1\r\nHost: localhost\r\n" + b"X:\r\n" * (10 << 20) + b"\r\n"


def big_head(port, answers):
    """Sends one 40 MiB request head in one write; the server should stop it early."""
    try:
        sock = tls(port, timeout=10.0)
        sock.sendall(BIG_HEAD)
        answers.append(status_line(sock))
        sock.close()
    except OSError:
        answers.append("closed")


def big_heads(port, pid, result):
    before = rss_kib(pid) if pid else 0
    answers = []
    senders = [threading.Thread(target=big_head, args=(port, answers)) for _ in range(3)]
    for sender in senders:
        sender.start()
    highest = before
    deadline = time.monotonic() + 30
    while any(sender.is_alive() for sender in senders) and time.monotonic() < deadline:
        highest = max(highest, rss_kib(pid) if pid else 0)
        time.sleep(0.05)
    for sender in senders:
        sender.join(timeout=max(0.0, deadline - time.monotonic()))
    time.sleep(0.5)
    highest = max(highest, rss_kib(pid) if pid else 0)
    result["big_heads_served"] = f"{sum(a.startswith('HTTP/1.1 200') for a in answers)}/3"
    if pid:
        result["big_heads_rss_kib"] = highest - before


def slowloris(port, result):
    start = time.monotonic()
    try:
        sock = tls(port)
        sock.sendall(b"GET / HTTP/1.1\r\n")
        for _ in range(30):
            time.sleep(1)
            sock.sendall(b"X")
        result["slowloris_s"] = "not closed"
    except OSError:
        result["slowloris_s"] = f"{time.monotonic() - start:.1f}"


def main():
    port = int(sys.argv[1])
    pid = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    result = {}
    loris = threading.Thread(target=slowloris, args=(port, result))
    loris.start()

    sock = tls(port)
    sock.sendall(b"\x01\x02 garbage\r\n\r\n")
    result["garbage_http"] = status_line(sock)
    sock.close()
    sock = tls(port)
    sock.sendall(b"GET /../settings.json HTTP/1.1\r\nHost: corvella\r\n\r\n")
    result["not_found"] = status_line(sock)
    sock.close()
    big_heads(port, pid, result)

    closed = 0
    for bad in (b"\xf2\x81\0\0\0\0\0",            # reserved bits
                b"\x83\x80\0\0\0\0",              # reserved opcode
                b"\x89\xfe\x01\x00\0\0\0\0"):     # control frame over 125 bytes
        sock, _ = upgrade(port)
        sock.sendall(bad)
        closed += ends(sock)
        sock.close()
    result["malformed_closed"] = closed

    # Junk that is valid WebSocket: the receive path ignores it, the connection stays.
    sock, _ = upgrade(port)
    for junk in (b"abc", packet(0x99, 0, rate=44100, samples=0), packet(0, 0),
                 b"\xff" * 15, struct.pack(">IIQ", 0, 48000, 0x77) + b"\x7f\xff\xff\xff" * 480):
        sock.sendall(frame(2, junk))
    sock.sendall(frame(1, b"{\"phone\": 12}"))
    for i in range(30):  # 0.3 s of a valid stream
        sock.sendall(frame(2, packet(0x77, 480 * i)))
        time.sleep(0.01)
    acked = read_until(sock, lambda op, payload: op == 2 and len(payload) == 4, 3.0)
    result["junk_acked"] = int(acked is not None and acked[0] == 2)
    sock.close()

    sock, _ = upgrade(port)
    sock.sendall(frame(2, b"\0" * 65537))
    code = read_until(sock, lambda op, _: op == 8, 8.0)
    result["oversize_close"] = struct.unpack(">H", code[1][:2])[0] if code and len(code[1]) >= 2 else "none"
    sock.close()

    held, accepted = [], 0
    for _ in range(40):
        try:
            sock, status = upgrade(port)
            held.append(sock)
            accepted += status.startswith("HTTP/1.1 101")
        except OSError:
            pass
    result["flood_accepted"] = f"{accepted}/40"
    for sock in held:
        sock.close()

    raw = []
    for _ in range(60):
        try:
            raw.append(socket.create_connection((HOST, port), timeout=2))
        except OSError:
            break
    result["tcp_flood"] = len(raw)
    time.sleep(3)
    for sock in raw:
        sock.close()

    loris.join(timeout=40)
    time.sleep(0.5)
    for _ in range(20):  # the freed places come back as the server notices the closes
        try:
            sock = tls(port)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: corvella\r\n\r\n")
            result["page_after"] = status_line(sock)
            sock.close()
            if result["page_after"].startswith("HTTP/1.1 200"):
                break
        except OSError as error:
            result["page_after"] = str(error)
        time.sleep(0.5)
    for key, value in result.items():
        print(f"{key}={value}")


if __name__ == "__main__":
    main()
