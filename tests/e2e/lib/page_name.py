#!/usr/bin/env python3
"""A browser phone's page naming its phone, as Corvella's page does over its stream's WebSocket,
for the end-to-end tests: no browser, only the stream. Bounded: at most 10 s.

  page_name.py HOST PORT PHONE_HEX NAME [FILE TEXT]
    streams packets of silence for the phone (480 samples every 10 ms), names it with
    {"phone": PHONE_HEX, "name": NAME} after its first packet, as the page names a phone once
    its stream has carried it, and streams on until a packet sent after the name is acked: by
    then Corvella has read the name. Prints named_us=<wall clock in microseconds when the name
    was sent> and ends with status 0; status 1 when no such ack came.
    With FILE and TEXT, the name waits (streaming) until FILE holds TEXT, looked at every 5 ms:
    given just after the settings were saved, it is a second away from the next save.
"""
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_abuse  # noqa: E402  (the TLS connection, the upgrade, frames and packets)

SAMPLES = 480


def holds(path, text):
    try:
        with open(path, encoding="utf-8") as file:
            return text in file.read()
    except OSError:
        return False


def server_frames(data):
    """Splits unmasked server frames off the front of `data`: ([(opcode, payload)], rest)."""
    frames = []
    while len(data) >= 2:
        length, start = data[1] & 0x7F, 2
        if length == 126:
            if len(data) < 4:
                break
            length, start = struct.unpack(">H", data[2:4])[0], 4
        elif length == 127:
            if len(data) < 10:
                break
            length, start = struct.unpack(">Q", data[2:10])[0], 10
        if len(data) < start + length:
            break
        frames.append((data[0] & 0x0F, data[start:start + length]))
        data = data[start + length:]
    return frames, data


def main():
    host, port, phone_hex, name = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    after = sys.argv[5:7] if len(sys.argv) >= 7 else None
    web_abuse.HOST = host
    sock, status = web_abuse.upgrade(port)
    if not status.startswith("HTTP/1.1 101"):
        print(f"the stream was not upgraded: {status}", file=sys.stderr)
        return 1
    phone = int(phone_hex, 16)
    message = json.dumps({"phone": phone_hex, "name": name}).encode()
    # The recv below paces the packets; while the name waits for the file, it looks more often.
    sock.settimeout(0.005 if after else 0.01)
    deadline = time.monotonic() + 10.0
    sent = 0
    named_us = None
    first_after_name = None
    data = b""
    next_packet = time.monotonic()
    while time.monotonic() < deadline:
        if time.monotonic() >= next_packet:
            sock.sendall(web_abuse.frame(2, web_abuse.packet(phone, sent * SAMPLES,
                                                             samples=SAMPLES)))
            sent += 1
            next_packet += 0.01
        if named_us is None and sent > 0 and (after is None or holds(*after)):
            sock.sendall(web_abuse.frame(1, message))
            named_us = time.time_ns() // 1000
            first_after_name = sent * SAMPLES
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, TimeoutError):
            continue
        if not chunk:
            break
        frames, data = server_frames(data + chunk)
        for opcode, payload in frames:
            if (opcode == 2 and len(payload) == 4 and first_after_name is not None and
                    struct.unpack(">I", payload)[0] >= first_after_name):
                print(f"named_us={named_us}")
                sock.close()
                return 0
    print(f"no ack for a packet after the name (sent {sent} packets)", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
