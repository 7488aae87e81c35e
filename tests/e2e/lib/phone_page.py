"""What the drivers of browser phones in WebKit and Firefox share (webkit_phone.py,
firefox_phone.py): the page's test hooks as scripts to run in it, the report they print (the
keys of browser_phone.py's, chromium's), and the CPU and memory of a browser's process tree
(which browser_phone.py takes from here too).

The report is key=value lines: phone_id, link (the page's link line), sent, dropped, acks,
connects, replaced, links_seen (when watched), rate_per_s (packets a second by the page's
clock), interval_median_ms, interval_p95_ms, interval_max_ms, paired (share of gaps under
3 ms), launch_s (start to first packet), cpu_s (the browser's CPU seconds while streaming, all
its processes), rss_mb (their proportional resident memory, PSS, in MiB), stream_s;
print_bursts adds how the page's packets went out together.
"""
import contextlib
import json
import os
import signal
import time

# Scripts for the page. Each is one expression: the drivers run it as such (chromium, WebKit)
# or return it from a function body (Firefox).
SENT = "window.corvellaPhone ? window.corvellaPhone.stats.sent : 0"
LINK = "document.getElementById('link').textContent"
STATE = ("JSON.stringify({id: window.corvellaPhone.id, stats: window.corvellaPhone.stats,"
         " link: document.getElementById('link').textContent})")
CLICK_SING = "(() => { document.getElementById('sing').click(); return true; })()"


def set_name(name):
    """The script that types NAME into the page's name field, as a person would."""
    return ("(() => { const n = document.getElementById('name'); n.value = %s;"
            " n.dispatchEvent(new Event('change')); return true; })()" % json.dumps(name))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))] if ordered else 0.0


def print_report(state, links_seen, first_packet, started, cpu_s, rss_mb, seconds):
    """Prints the report from the page's STATE (parsed JSON) and what the driver measured."""
    stats = state["stats"]
    times = stats["sendTimes"]
    # Judge the timing from 0.5 s on: the microphone settles first.
    steady = [t for t in times if times and t - times[0] >= 500]
    gaps = [b - a for a, b in zip(steady, steady[1:])]
    print(f"phone_id={state['id']}")
    print(f"link={state['link']}")
    for key in ("sent", "dropped", "acks", "connects", "replaced"):
        print(f"{key}={stats.get(key, 0)}")
    if links_seen is not None:
        print(f"links_seen={'|'.join(links_seen)}")
    # Packets a second by the page's own clock, over the whole stream: what a slow machine adds
    # after streaming (the screenshot, reading the counts) does not count.
    span_ms = times[-1] - times[0] if len(times) > 1 else 0
    print(f"rate_per_s={(len(times) - 1) * 1000 / span_ms if span_ms > 0 else 0:.1f}")
    print(f"interval_median_ms={percentile(gaps, 0.5):.2f}")
    print(f"interval_p95_ms={percentile(gaps, 0.95):.2f}")
    print(f"interval_max_ms={max(gaps, default=0):.2f}")
    print(f"paired={sum(1 for g in gaps if g < 3) / max(1, len(gaps)):.4f}")
    print(f"launch_s={(first_packet - started) if first_packet else -1:.2f}")
    print(f"cpu_s={cpu_s:.2f}")
    print(f"rss_mb={rss_mb:.0f}")
    print(f"stream_s={seconds:.2f}")


def bursts(state):
    """How the page's packets went out, from 0.5 s on: {packets in a burst: bursts of that
    many}, a burst being packets less than 3 ms apart. {1: ...} alone for a page that sends
    each packet as it is made."""
    times = state["stats"]["sendTimes"]
    steady = [t for t in times if t - times[0] >= 500] if times else []
    sizes = []
    for a, b in zip([None] + steady, steady):
        if a is not None and b - a < 3:
            sizes[-1] += 1
        else:
            sizes.append(1)
    return {size: sizes.count(size) for size in sorted(set(sizes))}


def print_bursts(state):
    """Prints burst_median (packets in the burst that the median packet went out in), bursts
    (size:count of each burst size, by the page's clock), send_stalls (where the page sent
    nothing for 100 ms or more: seconds after its first packet:length in ms) and cadence_ms."""
    counts = bursts(state)
    by_packet = sorted(size for size, count in counts.items() for _ in range(size * count))
    print(f"burst_median={percentile(by_packet, 0.5)}")
    print(f"bursts={' '.join(f'{size}:{count}' for size, count in counts.items())}")
    times = state["stats"]["sendTimes"]
    stalls = [f"{(a - times[0]) / 1000:.2f}:{b - a:.0f}" for a, b in zip(times, times[1:])
              if b - a >= 100]
    print(f"send_stalls={' '.join(stalls)}")
    # What the receiver must hold to bridge the page's cadence: its longest gap between sends
    # after 0.5 s, or the audio of its largest burst that one packet in twenty came in, if more.
    steady = [t for t in times if t - times[0] >= 500] if times else []
    longest_gap = max((b - a for a, b in zip(steady, steady[1:])), default=0)
    span_ms = times[-1] - times[0] if len(times) > 1 else 0
    packet_ms = span_ms / (len(times) - 1) if span_ms > 0 else 0
    total = sum(size * count for size, count in counts.items())
    regular = [size for size, count in counts.items() if size * count >= total / 20]
    print(f"cadence_ms={max(longest_gap, max(regular, default=0) * packet_ms):.1f}")


def process_tree(root_pid):
    """The process ROOT_PID and all its descendants that are still running, as (pid, fields of
    /proc/PID/stat after the name)."""
    parents = {}
    fields_of = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents[int(entry)] = int(fields[1])
        fields_of[int(entry)] = fields
    found = []
    for pid in fields_of:
        ancestor = pid
        for _ in range(16):
            if ancestor == root_pid:
                found.append((pid, fields_of[pid]))
                break
            ancestor = parents.get(ancestor, 0)
            if ancestor <= 1:
                break
    return found


def cpu_seconds(root_pid):
    """User + system CPU of a process and its descendants."""
    ticks = os.sysconf("SC_CLK_TCK")
    return sum(int(f[11]) + int(f[12]) for _, f in process_tree(root_pid)) / ticks


def resident_mb(root_pid):
    """Proportional resident memory (PSS) of a process and its descendants: shared pages are
    split between the processes that share them, so the sum is what the browser costs."""
    total_kb = 0
    for pid, _ in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total_kb += int(line.split()[1])
        except OSError:
            pass
    return total_kb / 1024


def _start_time(pid):
    """The start time of process PID (clock ticks after boot), or None once it has gone or is a
    zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else fields[19]


def end_processes(tree):
    """Ends the processes of TREE (as process_tree gives them) that still run: TERM, then KILL
    to what is left after 3 s. A process is signalled only while it is the same one (its start
    time), never a later one that was given its number."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        alive = [pid for pid, fields in tree if _start_time(pid) == fields[19]]
        for pid in alive:
            with contextlib.suppress(OSError):
                os.kill(pid, sig)
        deadline = time.monotonic() + 3
        while alive and time.monotonic() < deadline:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(-1, os.WNOHANG)  # our own children, once they have ended
            alive = [pid for pid in alive if _start_time(pid) is not None]
            time.sleep(0.05)
