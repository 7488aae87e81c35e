#!/usr/bin/env python3
"""Drives Debian's chromium, headless, as a browser phone for the end-to-end tests: its fake
microphone plays a WAV file, it opens Corvella's page, types a name, clicks Sing like a finger
would, streams for a while, takes a phone-sized screenshot and reports what the page counted.

  browser_phone.py --url URL --wav FILE --profile DIR --seconds S [--name NAME]
                   [--screenshot PNG] [--watch-link] [--sleep AT,FOR]
prints key=value lines: phone_id, link (the page's link line), sent, dropped, acks, connects,
replaced (connections the page left for a fresh one when its link stalled),
links_seen (with --watch-link: the link lines shown while streaming, in turn, joined by "|"),
sent_awake (with --sleep: packets sent after the page was in sight again),
rate_per_s (packets a second by the page's clock),
interval_median_ms, interval_p95_ms, interval_max_ms, paired (share of gaps under 3 ms),
launch_s (start to first packet), cpu_s (chromium's CPU seconds while streaming, all processes),
rss_mb (their proportional resident memory, PSS, in MiB).

--sleep AT,FOR does what a phone does when its screen locks, AT seconds into the stream: the
page is hidden, its audio context suspended and its microphone track ended; FOR seconds later
the page is in sight again (the page must resume by itself).

The DevTools protocol runs over a pipe (--remote-debugging-pipe): no port is opened.
"""
import argparse
import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

from phone_page import cpu_seconds, percentile, resident_mb

# The phone's screen locks: the page is hidden (visibilityState, as the system would report it),
# the system suspends its audio and ends its microphone track.
SLEEP = """(() => {
  window.corvellaHidden = true;
  for (const [key, value] of [['visibilityState', () => window.corvellaHidden ? 'hidden' : 'visible'],
                              ['hidden', () => window.corvellaHidden]]) {
    Object.defineProperty(document, key, { configurable: true, get: value });
  }
  document.dispatchEvent(new Event('visibilitychange'));
  audio.context.suspend();
  audio.stream.getAudioTracks().forEach((t) => t.stop());
  return window.corvellaPhone.stats.sent;
})()"""
WAKE = """(() => {
  window.corvellaHidden = false;
  document.dispatchEvent(new Event('visibilitychange'));
  return window.corvellaPhone.stats.sent;
})()"""

FLAGS = [
    "--headless=new", "--no-sandbox", "--no-first-run", "--disable-gpu",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-quic", "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
    "--disable-audio-output", "--ignore-certificate-errors",
    # These two halve chromium's CPU use in headless mode.
    "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup",
    "--remote-debugging-pipe",
]


class Browser:
    def __init__(self, profile, wav, home):
        commands_read, self.commands = os.pipe()
        self.replies, replies_write = os.pipe()
        # Its own HOME and TMPDIR: the NSS database, caches and temporary folders stay in there.
        env = dict(os.environ, HOME=home, TMPDIR=home)
        # chromium reads commands on fd 3 and writes replies on fd 4.
        self.process = subprocess.Popen(
            ["chromium", *FLAGS, "--user-data-dir=" + profile,
             "--use-file-for-fake-audio-capture=" + wav],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=env, pass_fds=(3, 4),
            preexec_fn=lambda: (os.dup2(commands_read, 3), os.dup2(replies_write, 4)))
        os.close(commands_read)
        os.close(replies_write)
        self.next_id = 0
        self.buffer = b""
        self.events = []
        self.session = None

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from chromium")
            ready, _, _ = select.select([self.replies], [], [], 0.2)
            if ready:
                chunk = os.read(self.replies, 1 << 20)
                if not chunk:
                    raise EOFError("chromium closed the pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True, timeout=20):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_event(self, method, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline))

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        return result.get("result", {}).get("value")

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--wav", required=True)
    parser.add_argument("--profile", required=True)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--name", default="")
    parser.add_argument("--screenshot")
    parser.add_argument("--watch-link", action="store_true")
    parser.add_argument("--sleep", help="AT,FOR: seconds into the stream, and how long")
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="corvella-chromium-home.")
    started = time.monotonic()
    browser = Browser(args.profile, args.wav, home)
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = browser.call("Target.attachToTarget",
                                {"targetId": target["targetId"], "flatten": True}, session=False)
        browser.session = attached["sessionId"]
        browser.call("Page.enable")
        # A small phone: 360 x 740 CSS pixels at twice the density.
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
        browser.call("Page.navigate", {"url": args.url})
        browser.wait_event("Page.loadEventFired")
        if args.name:
            browser.evaluate(
                "(() => { const n = document.getElementById('name'); n.value = %s;"
                " n.dispatchEvent(new Event('change')); })()" % json.dumps(args.name))
        box = browser.evaluate(
            "(() => { const r = document.getElementById('sing').getBoundingClientRect();"
            " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            browser.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                      "button": "left", "clickCount": 1})
        first_packet = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if browser.evaluate("window.corvellaPhone.stats.sent") > 0:
                first_packet = time.monotonic()
                break
            time.sleep(0.05)
        cpu_before = cpu_seconds(browser.process.pid)
        links_seen = []
        sleep_at, sleep_for = map(float, args.sleep.split(",")) if args.sleep else (None, None)
        sent_at_wake = None
        if first_packet is not None and (args.watch_link or args.sleep):
            began = time.monotonic()
            while time.monotonic() < began + args.seconds:
                elapsed = time.monotonic() - began
                if sleep_at is not None and elapsed >= sleep_at:
                    browser.evaluate(SLEEP)
                    sleep_at, woken_at = None, time.monotonic() + sleep_for
                if sleep_at is None and sent_at_wake is None and args.sleep and \
                        time.monotonic() >= woken_at:
                    sent_at_wake = browser.evaluate(WAKE)
                if args.watch_link:
                    link = browser.evaluate("document.getElementById('link').textContent")
                    if not links_seen or links_seen[-1] != link:
                        links_seen.append(link)
                time.sleep(0.1)
        elif first_packet is not None:
            time.sleep(args.seconds)
        cpu_during = cpu_seconds(browser.process.pid) - cpu_before
        memory = resident_mb(browser.process.pid)
        if args.screenshot:
            shot = browser.call("Page.captureScreenshot", {"format": "png"})
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        state = browser.evaluate(
            "JSON.stringify({id: window.corvellaPhone.id, stats: window.corvellaPhone.stats,"
            " link: document.getElementById('link').textContent})")
        state = json.loads(state)
    finally:
        browser.close()
        shutil.rmtree(home, ignore_errors=True)
    stats = state["stats"]
    times = stats["sendTimes"]
    # Judge the timing from 0.5 s on: the fake device settles first.
    steady = [t for t in times if times and t - times[0] >= 500]
    gaps = [b - a for a, b in zip(steady, steady[1:])]
    print(f"phone_id={state['id']}")
    print(f"link={state['link']}")
    for key in ("sent", "dropped", "acks", "connects", "replaced"):
        print(f"{key}={stats.get(key, 0)}")
    if args.watch_link:
        print(f"links_seen={'|'.join(links_seen)}")
    if args.sleep:
        print(f"sent_awake={stats['sent'] - sent_at_wake if sent_at_wake is not None else 0}")
    # Packets a second by the page's own clock, over the whole stream: what a slow machine adds
    # after streaming (the screenshot, reading the counts) does not count.
    span_ms = times[-1] - times[0] if len(times) > 1 else 0
    print(f"rate_per_s={(len(times) - 1) * 1000 / span_ms if span_ms > 0 else 0:.1f}")
    print(f"interval_median_ms={percentile(gaps, 0.5):.2f}")
    print(f"interval_p95_ms={percentile(gaps, 0.95):.2f}")
    print(f"interval_max_ms={max(gaps, default=0):.2f}")
    print(f"paired={sum(1 for g in gaps if g < 3) / max(1, len(gaps)):.4f}")
    print(f"launch_s={(first_packet - started) if first_packet else -1:.2f}")
    print(f"cpu_s={cpu_during:.2f}")
    print(f"rss_mb={memory:.0f}")
    print(f"stream_s={args.seconds:.2f}")
    return 0 if first_packet is not None else 1


if __name__ == "__main__":
    sys.exit(main())
