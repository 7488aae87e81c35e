#!/usr/bin/env python3
"""Drives Firefox ESR, headless, over Marionette as a browser phone for the end-to-end tests: it
trusts Corvella's certificate as a person who accepted it would, opens the page, a name is
typed, Sing is pressed, and the page streams the system's default microphone (PulseAudio) or
Firefox's fake one (a 1 kHz tone) for a while; then it reports what the page counted.

  firefox_phone.py --url URL --certificate PEM --profile DIR --seconds S [--name NAME]
                   [--watch-link] [--fake-microphone] [--resolve HOST]
prints the key=value lines of phone_page.print_report and print_bursts (see phone_page.py).

The certificate is Corvella's own (web-certificate.pem in its configuration directory), made for
its host name: --resolve HOST makes that name an address of this machine for Firefox, so that
the page can be opened by it. Marionette listens on loopback, on the port --marionette-port
(2828). The page's console goes to standard error. Firefox and its content processes are ended
with the driver, on SIGTERM too.
"""
import argparse
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache files beside the tests' sources
import phone_page  # noqa: E402

PREFS = {
    # The microphone, without asking; sound may start without a gesture.
    "media.navigator.permission.disabled": True,
    "media.autoplay.default": 0,
    "media.autoplay.blocking_policy": 0,
    # The page's console on standard error (Firefox writes it to its standard output).
    "devtools.console.stdout.content": True,
    # Nothing that reaches out or asks a question of a person.
    "app.update.auto": False,
    "app.update.enabled": False,
    "app.normandy.enabled": False,
    "browser.aboutwelcome.enabled": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.newtabpage.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.search.update": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "extensions.update.enabled": False,
    "media.gmp-manager.updateEnabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
}


class Marionette:
    """Marionette's protocol: length-prefixed JSON, [0, id, command, params] answered by
    [1, id, error, result]."""

    def __init__(self, port, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"Marionette did not listen on port {port}")
                time.sleep(0.2)
        self.sock.settimeout(20)
        self.buffer = b""
        self.next_id = 0
        self._read()  # its greeting

    def _read(self):
        while b":" not in self.buffer:
            self._receive()
        length, rest = self.buffer.split(b":", 1)
        while len(rest) < int(length):
            self.buffer = length + b":" + rest
            self._receive()
            length, rest = self.buffer.split(b":", 1)
        self.buffer = rest[int(length):]
        return json.loads(rest[:int(length)])

    def _receive(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise EOFError("Firefox closed Marionette's connection")
        self.buffer += chunk

    def call(self, command, params=None):
        self.next_id += 1
        body = json.dumps([0, self.next_id, command, params or {}]).encode()
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            kind, message_id, error, result = self._read()
            if kind == 1 and message_id == self.next_id:
                if error:
                    raise RuntimeError(f"{command}: {error.get('error')}: {error.get('message')}")
                return result

    def evaluate(self, expression):
        """The value of EXPRESSION in the page (a script is a function body: the expression is
        returned whole, in parentheses)."""
        result = self.call("WebDriver:ExecuteScript",
                           {"script": f"return ({expression});", "args": []})
        return result.get("value")


def make_profile(profile, certificate, port, fake_microphone, resolve):
    os.makedirs(profile, exist_ok=True)
    prefs = dict(PREFS, **{"marionette.port": port,
                           "media.navigator.streams.fake": fake_microphone})
    if resolve:
        prefs["network.dns.localDomains"] = resolve
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in prefs.items():
            f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
    # Trusted as a server certificate (C): what accepting it on the warning page amounts to.
    # (As a trusted peer, P, Firefox refuses it as an insecure certificate.)
    if not os.path.exists(os.path.join(profile, "cert9.db")):
        subprocess.run(["certutil", "-N", "-d", "sql:" + profile, "--empty-password"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["certutil", "-A", "-d", "sql:" + profile, "-n", "corvella", "-t", "C,,",
                    "-i", certificate], check=True, stdout=subprocess.DEVNULL)


class Firefox:
    def __init__(self, profile, home, port):
        env = dict(os.environ, HOME=home, TMPDIR=home, XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), MOZ_HEADLESS="1",
                   MOZ_HEADLESS_WIDTH="360", MOZ_HEADLESS_HEIGHT="740",
                   MOZ_CRASHREPORTER_DISABLE="1", NO_AT_BRIDGE="1")
        env.pop("DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # The page's console (standard output) joins standard error.
        self.process = subprocess.Popen(
            ["firefox-esr", "--headless", "--marionette", "--no-remote", "--new-instance",
             "--profile", profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=sys.stderr, env=env)
        self.port = port
        self.marionette = None

    def connect(self):
        self.marionette = Marionette(self.port, 30)
        self.marionette.call("WebDriver:NewSession", {"capabilities": {}})
        return self.marionette

    def close(self):
        # Its content processes, known while Firefox runs: they are ended too should they outlive
        # it.
        tree = phone_page.process_tree(self.process.pid)
        if self.marionette:
            with contextlib.suppress(Exception):
                self.marionette.call("Marionette:Quit", {"flags": ["eForceQuit"]})
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(timeout=10)
        phone_page.end_processes(tree + phone_page.process_tree(self.process.pid))
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(timeout=5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--profile", required=True)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--name", default="")
    parser.add_argument("--watch-link", action="store_true")
    parser.add_argument("--fake-microphone", action="store_true")
    parser.add_argument("--resolve", default="")
    parser.add_argument("--marionette-port", type=int, default=2828)
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    home = tempfile.mkdtemp(prefix="corvella-firefox-home.")
    profile = os.path.abspath(args.profile)
    make_profile(profile, args.certificate, args.marionette_port, args.fake_microphone,
                 args.resolve)
    started = time.monotonic()
    browser = None
    try:
        browser = Firefox(profile, home, args.marionette_port)
        page = browser.connect()
        page.call("WebDriver:Navigate", {"url": args.url})
        if args.name:
            page.evaluate(phone_page.set_name(args.name))
        page.evaluate(phone_page.CLICK_SING)
        first_packet = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if page.evaluate(phone_page.SENT) > 0:
                first_packet = time.monotonic()
                break
            time.sleep(0.05)
        if first_packet is None:
            print(f"firefox_phone: no packet; the page says {page.evaluate(phone_page.LINK)!r}",
                  file=sys.stderr)
        cpu_before = phone_page.cpu_seconds(browser.process.pid)
        links_seen = [] if args.watch_link else None
        if first_packet is not None:
            until = time.monotonic() + args.seconds
            while time.monotonic() < until:
                if args.watch_link:
                    link = page.evaluate(phone_page.LINK)
                    if not links_seen or links_seen[-1] != link:
                        links_seen.append(link)
                time.sleep(min(0.1, max(0.0, until - time.monotonic())))
        cpu_during = phone_page.cpu_seconds(browser.process.pid) - cpu_before
        memory = phone_page.resident_mb(browser.process.pid)
        state = json.loads(page.evaluate(phone_page.STATE))
    finally:
        if browser:
            browser.close()
        shutil.rmtree(home, ignore_errors=True)
    phone_page.print_report(state, links_seen, first_packet, started, cpu_during, memory,
                            args.seconds)
    phone_page.print_bursts(state)
    return 0 if first_packet is not None else 1


if __name__ == "__main__":
    sys.exit(main())
