#!/usr/bin/python3
"""Drives WebKitGTK (Safari's engine, through python3-gi) as a browser phone for the end-to-end
tests: a phone-sized window on the display in DISPLAY opens Corvella's page, a name is typed,
Sing is pressed, and the page streams the system's default microphone (PulseAudio, through
GStreamer) or WebKit's built-in fake one (--mock-microphone, a tone of its own) for a while;
then it reports what the page counted.

  webkit_phone.py --url URL --profile DIR --seconds S [--name NAME] [--watch-link]
                  [--mock-microphone]
prints the key=value lines of phone_page.print_report and print_bursts (see phone_page.py).

Run it with Debian's python (/usr/bin/python3), which has the gi bindings. The page's console
goes to standard error. The view ignores the page's self-signed certificate. The window's web,
network and GPU processes are its children: they are ended with it, on SIGTERM too.
"""
import argparse
import contextlib
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache files beside the tests' sources
import phone_page  # noqa: E402


class Stopped(SystemExit):
    """SIGTERM came: the driver ends, and its browser with it."""


STOP = []  # holds a signal number once SIGTERM has come


def stop(signum, _frame):
    STOP.append(signum)
    raise Stopped(143)


def prepare_environment(home):
    """WebKit, GTK and GStreamer keep their files under HOME and the XDG directories: all of them
    in HOME, a directory of the driver's own."""
    for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                      ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")):
        path = os.path.join(home, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.environ[name] = path
    os.environ["TMPDIR"] = home
    # No accessibility bus or D-Bus session to look for.
    os.environ["NO_AT_BRIDGE"] = "1"
    os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)


class Page:
    """A WebKit view of its own in a window; every call runs the main loop until it is done."""

    def __init__(self, profile, mock_microphone):
        import gi
        gi.require_version("Gtk", "3.0")
        gi.require_version("WebKit2", "4.1")
        gi.require_version("JavaScriptCore", "4.1")
        from gi.repository import GLib, Gtk, WebKit2
        self.GLib, self.WebKit2 = GLib, WebKit2
        Gtk.init([])
        # The phone id is kept in the page's local storage, in the profile.
        manager = WebKit2.WebsiteDataManager(base_data_directory=os.path.join(profile, "data"),
                                             base_cache_directory=os.path.join(profile, "cache"))
        manager.set_tls_errors_policy(WebKit2.TLSErrorsPolicy.IGNORE)
        context = WebKit2.WebContext.new_with_website_data_manager(manager)
        self.view = WebKit2.WebView.new_with_context(context)
        settings = self.view.get_settings()
        settings.set_enable_media_stream(True)
        settings.set_enable_webaudio(True)
        settings.set_media_playback_requires_user_gesture(False)
        settings.set_property("enable-mock-capture-devices", mock_microphone)
        settings.set_enable_write_console_messages_to_stdout(True)
        self.view.connect("permission-request", lambda _view, request: request.allow() or True)
        self.loaded = False
        self.failure = None
        self.view.connect("load-changed", self._load_changed)
        self.view.connect("load-failed", self._load_failed)
        self.view.connect("load-failed-with-tls-errors", self._tls_failed)
        self.window = Gtk.Window()
        self.window.set_default_size(360, 740)
        self.window.add(self.view)
        self.window.show_all()
        # Wakes the loop now and then, so that a time-out or a signal is seen.
        GLib.timeout_add(20, lambda: True)

    def _load_changed(self, _view, event):
        if event == self.WebKit2.LoadEvent.FINISHED:
            self.loaded = True

    def _load_failed(self, _view, _event, uri, error):
        self.failure = f"loading {uri} failed: {error.message}"
        return False

    def _tls_failed(self, _view, uri, _certificate, errors):
        self.failure = f"certificate of {uri} refused ({errors})"
        return False

    def run_until(self, done, timeout, what):
        deadline = time.monotonic() + timeout
        context = self.GLib.MainContext.default()
        while not done():
            if STOP:  # a signal that came inside one of GLib's callbacks was swallowed there
                raise Stopped(143)
            if self.failure:
                raise RuntimeError(self.failure)
            if time.monotonic() > deadline:
                raise TimeoutError(f"WebKit: no {what} within {timeout} s")
            context.iteration(True)

    def run_for(self, seconds):
        until = time.monotonic() + seconds
        self.run_until(lambda: time.monotonic() >= until, seconds + 5, "end of the wait")

    def open(self, url, timeout=30):
        self.view.load_uri(url)
        self.run_until(lambda: self.loaded, timeout, f"page at {url}")

    def evaluate(self, script, timeout=10):
        """The value of the expression SCRIPT, as JSON gives it."""
        box = {}

        def finished(view, result, _data):
            try:
                box["value"] = view.evaluate_javascript_finish(result)
            except self.GLib.Error as error:
                box["error"] = error.message

        self.view.evaluate_javascript(script, -1, None, None, None, finished, None)
        self.run_until(lambda: box, timeout, "answer from the page")
        if "error" in box:
            raise RuntimeError(f"the page: {box['error']}")
        value = box["value"]
        return None if value.is_undefined() else json.loads(value.to_json(0))

    def close(self):
        self.window.destroy()
        context = self.GLib.MainContext.default()
        for _ in range(20):
            context.iteration(False)


def end_children():
    """Ends the web, network and GPU processes (and anything they started)."""
    phone_page.end_processes([entry for entry in phone_page.process_tree(os.getpid())
                              if entry[0] != os.getpid()])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--profile", required=True)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--name", default="")
    parser.add_argument("--watch-link", action="store_true")
    parser.add_argument("--mock-microphone", action="store_true")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("webkit_phone: no DISPLAY", file=sys.stderr)
        return 2

    # The report goes to the standard output it was given; the page's console (which WebKit's
    # processes write to theirs) goes to standard error.
    report = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    signal.signal(signal.SIGTERM, stop)
    home = tempfile.mkdtemp(prefix="corvella-webkit-home.")
    profile = os.path.abspath(args.profile)
    prepare_environment(home)
    started = time.monotonic()
    page = None
    try:
        page = Page(profile, args.mock_microphone)
        page.open(args.url)
        if args.name:
            page.evaluate(phone_page.set_name(args.name))
        page.evaluate(phone_page.CLICK_SING)
        first_packet = None
        try:
            page.run_until(lambda: page.evaluate(phone_page.SENT) > 0, 20, "first packet")
            first_packet = time.monotonic()
        except TimeoutError as error:
            print(f"webkit_phone: {error}; the page says {page.evaluate(phone_page.LINK)!r}",
                  file=sys.stderr)
        cpu_before = phone_page.cpu_seconds(os.getpid())
        links_seen = [] if args.watch_link else None
        if first_packet is not None:
            until = time.monotonic() + args.seconds
            while time.monotonic() < until:
                if args.watch_link:
                    link = page.evaluate(phone_page.LINK)
                    if not links_seen or links_seen[-1] != link:
                        links_seen.append(link)
                page.run_for(min(0.1, max(0.0, until - time.monotonic())))
        cpu_during = phone_page.cpu_seconds(os.getpid()) - cpu_before
        memory = phone_page.resident_mb(os.getpid())
        state = json.loads(page.evaluate(phone_page.STATE))
    finally:
        if page:
            page.close()
        end_children()
        shutil.rmtree(home, ignore_errors=True)
    with contextlib.redirect_stdout(report):
        phone_page.print_report(state, links_seen, first_packet, started, cpu_during, memory,
                                args.seconds)
        phone_page.print_bursts(state)
    report.flush()
    return 0 if first_packet is not None else 1


if __name__ == "__main__":
    sys.exit(main())
