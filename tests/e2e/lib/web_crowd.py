#!/usr/bin/env python3
"""A crowd at Corvella's web port, for the end-to-end tests and for measuring. Bounded in count
and time. Prints key=value lines.

  web_crowd.py PORT crowd COUNT SECONDS
    Holds COUNT TCP connections open for SECONDS, half idle (they send nothing) and half slow (a
    byte of a TLS hello every second), each opened again as soon as the server closes it, while a
    browser stream sends 100 packets a second (phone 0x5a) and, every second, a new client loads
    the page and joins a stream.
      crowd_held        connections open at the end
      crowd_reopened    connections the server closed and the crowd opened again
      probes            page loads and joins tried
      probes_in_2s      of them, how many had the page and the 101 within 2 s
      probe_max_ms      the slowest probe (page load and join), or "failed"
      stream_sent       packets the stream sent
      stream_acks       acks that came back

  web_crowd.py PORT names COUNT [audio]
    Sends COUNT name messages for COUNT different phones over one stream while a second stream
    sends 100 packets a second (phone 0x5b). With "audio", each name follows a packet of its
    phone on the same stream, so that every name is one the server takes.
      names_sent        name messages sent
      names_s           seconds they took
      stream_sent       packets the second stream sent meanwhile
"""
import selectors
import socket
import ssl
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
PACKET_SAMPLES = 480


def tls(port, timeout=5.0):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection((HOST, port), timeout=timeout)
    try:
        return context.wrap_socket(raw)
    except OSError:
        raw.close()
        raise


def read_head(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def upgrade(port, timeout=5.0):
    sock = tls(port, timeout)
    sock.sendall(b"GET /stream HTTP/1.1\r\nHost: corvella\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: corvella-stream\r\n\r\n")
    head = read_head(sock, timeout)
    if not head.startswith(b"HTTP/1.1 101"):
        sock.close()
        raise OSError("no upgrade: " + head[:40].decode("latin-1"))
    return sock


def frame(opcode, payload):
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    else:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    mask = b"\x11\x22\x33\x44"
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def packet_frame(phone_id, index):
    # Silence needs no masking work: zero bytes masked are the mask repeated.
    body = struct.pack(">IIQ", index, 48000, phone_id) + b"\0" * (4 * PACKET_SAMPLES)
    return frame(2, body)


def stream(port, phone_id, stop, result):
    """Sends a packet every 10 ms on the clock until `stop`; counts acks."""
    sent = acks = 0
    try:
        sock = upgrade(port)
        sock.setblocking(False)
        start = time.monotonic()
        while not stop.is_set():
            due = start + sent * 0.01
            now = time.monotonic()
            if now < due:
                time.sleep(due - now)
            try:
                sock.setblocking(True)
                sock.settimeout(1.0)
                sock.sendall(packet_frame(phone_id, sent * PACKET_SAMPLES))
                sent += 1
                sock.setblocking(False)
                while True:
                    data = sock.recv(65536)
                    if not data:
                        raise OSError("closed")
                    acks += data.count(b"\x82\x04")
            except (ssl.SSLWantReadError, BlockingIOError):
                pass
        sock.close()
    except OSError as error:
        result["stream_error"] = str(error)
    result["stream_sent"] = sent
    result["stream_acks"] = acks


class Crowd:
    """COUNT connections, idle or slow, reopened when closed, on one selector."""

    def __init__(self, port, count):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.reopened = 0
        self.slow = set()
        for i in range(count):
            self.open(slow=i % 2 == 1)

    def open(self, slow):
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex((HOST, self.port))
            self.selector.register(sock, selectors.EVENT_READ, slow)
            if slow:
                self.slow.add(sock)
        except OSError:
            pass

    def run(self, seconds):
        end = time.monotonic() + seconds
        next_byte = time.monotonic() + 1.0
        hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"  # a TLS hello that never ends
        step = 0
        while time.monotonic() < end:
            for key, _ in self.selector.select(timeout=0.2):
                sock = key.fileobj
                try:
                    data = sock.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(sock)
                    self.slow.discard(sock)
                    sock.close()
                    self.reopened += 1
                    self.open(key.data)
            if time.monotonic() >= next_byte:
                next_byte += 1.0
                for sock in list(self.slow):
                    try:
                        sock.send(hello[step % len(hello):step % len(hello) + 1])
                    except OSError:
                        pass
                step += 1

    def held(self):
        return len(self.selector.get_map())

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


def probe(port):
    """Seconds until the page loaded and a stream was joined, or None."""
    start = time.monotonic()
    try:
        sock = tls(port, timeout=5.0)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: corvella\r\nConnection: close\r\n\r\n")
        head = read_head(sock, 5.0)
        sock.close()
        if not head.startswith(b"HTTP/1.1 200"):
            return None
        upgrade(port, timeout=5.0).close()
    except OSError:
        return None
    return time.monotonic() - start


def crowd(port, count, seconds):
    result = {}
    stop = threading.Event()
    streamer = threading.Thread(target=stream, args=(port, 0x5A, stop, result))
    streamer.start()
    time.sleep(1.0)
    people = Crowd(port, count)
    timings = []

    def probes():
        time.sleep(2.0)  # the crowd in place
        while not stop.is_set() and len(timings) < seconds:
            timings.append(probe(port))
            time.sleep(1.0)

    prober = threading.Thread(target=probes)
    prober.start()
    people.run(seconds)
    stop.set()
    prober.join(timeout=15)
    streamer.join(timeout=15)
    result["crowd_held"] = people.held()
    result["crowd_reopened"] = people.reopened
    people.close()
    done = [t for t in timings if t is not None]
    result["probes"] = len(timings)
    result["probes_in_2s"] = sum(1 for t in done if t < 2.0)
    result["probe_max_ms"] = int(max(done) * 1000) if len(done) == len(timings) and done else "failed"
    return result


def names(port, count, with_audio):
    result = {}
    stop = threading.Event()
    streamer = threading.Thread(target=stream, args=(port, 0x5B, stop, result))
    streamer.start()
    time.sleep(1.0)
    sock = upgrade(port)
    start = time.monotonic()
    sent = 0
    for i in range(count):
        text = '{"phone":"%x","name":"Guest %d"}' % (0x10000 + i, i)
        if with_audio:
            sock.sendall(packet_frame(0x10000 + i, 0))
        sock.sendall(frame(1, text.encode()))
        sent += 1
        if time.monotonic() - start > 60:
            break
    result["names_s"] = f"{time.monotonic() - start:.1f}"
    time.sleep(2.0)  # the server works off what is queued while the stream goes on
    sock.close()
    stop.set()
    streamer.join(timeout=15)
    result["names_sent"] = sent
    return result


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    if mode == "crowd":
        result = crowd(port, int(sys.argv[3]), float(sys.argv[4]))
    else:
        result = names(port, int(sys.argv[3]), sys.argv[4:5] == ["audio"])
    for key, value in result.items():
        print(f"{key}={value}")


if __name__ == "__main__":
    main()
