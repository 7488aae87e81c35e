#!/usr/bin/env python3
"""Analyses a capture of the null sink (raw float32 little-endian, interleaved) for the
end-to-end tests, and predicts the level the voice chain gives a steady sine.

  analyse_capture.py measure FILE [--channels 2] [--settle 0.5] [--freqs 440,1000]
                     [--from-seconds S] [--to-seconds S] [--threshold 0.003]
      prints key=value lines: seconds (capture length), active_start, active_end (the longest
      run of 10 ms blocks above the threshold), then over the analysed window (the active run
      minus the settle time, or the explicit range): rms_left, rms_right, peak, freq (from zero
      crossings of the left channel), amp_<f> and amp_max_<f> (median and largest sine
      amplitude at f Hz over Hann-windowed 50 ms pieces).
  analyse_capture.py gaps FILE [--channels 2] [--threshold 0.003] [--min-ms 5]
      prints sound_start and sound_end (the first and last sample above the threshold, in s),
      gaps (runs of at least --min-ms ms at or below the threshold between them),
      cut_gaps (of them, those with no fade at either edge: what the output path loses),
      longest_gap_ms, and gap_list (start s:length ms of the first ten).
  analyse_capture.py breaks FILE [--channels 2] [--min-ms 500] [--return-ms 50]
      for a steady tone: prints usual_level (the median RMS of its sounding milliseconds),
      breaks (how often it fell below half that level for --min-ms ms or more before it was
      back for --return-ms ms at a stretch) and break_list (start s:length ms of each).
  analyse_capture.py predict --amplitude A [--volume dB] [--level 0.6] [--reverb 20] [--freq Hz]
      prints rms=<expected output RMS per channel> of the dry mix of a sine of peak A.
"""
import argparse
import array
import math
import sys

RATE = 48000


def load(path, channels):
    data = array.array("f")
    with open(path, "rb") as f:
        raw = f.read()
    whole = len(raw) - len(raw) % (4 * channels)
    data.frombytes(raw[:whole])
    if sys.byteorder != "little":
        data.byteswap()
    return [data[c::channels] for c in range(channels)]


def block_rms(samples, block):
    out = []
    for start in range(0, len(samples) - block + 1, block):
        chunk = samples[start:start + block]
        out.append(math.sqrt(sum(x * x for x in chunk) / block))
    return out


def longest_active_run(levels, threshold):
    best = (0, 0)
    start = None
    for i, level in enumerate(levels + [0.0]):
        if level > threshold and start is None:
            start = i
        elif level <= threshold and start is not None:
            if i - start > best[1] - best[0]:
                best = (start, i)
            start = None
    return best


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples)) if samples else 0.0


def zero_crossing_frequency(samples):
    crossings = []
    for i in range(1, len(samples)):
        a, b = samples[i - 1], samples[i]
        if a < 0.0 <= b:
            crossings.append(i - 1 + (-a) / (b - a))
    if len(crossings) < 2:
        return 0.0
    # The median period, not the count over the span: a gap of a few milliseconds inside the
    # piece (a stalled sound server) then leaves the figure alone, while a wrong rate or pitch
    # moves every period.
    periods = sorted(b - a for a, b in zip(crossings, crossings[1:]))
    return RATE / periods[len(periods) // 2]


def sine_amplitude(samples, freq):
    n = len(samples)
    if n == 0:
        return 0.0
    k = 2.0 * math.pi * freq / RATE
    re = im = wsum = 0.0
    for i, x in enumerate(samples):
        w = 0.5 - 0.5 * math.cos(2.0 * math.pi * i / n)
        re += w * x * math.cos(k * i)
        im -= w * x * math.sin(k * i)
        wsum += w
    return 2.0 * math.hypot(re, im) / wsum


def measure(args):
    channels = load(args.file, args.channels)
    left = channels[0]
    right = channels[1] if args.channels > 1 else channels[0]
    mono = [0.5 * (a + b) for a, b in zip(left, right)]
    block = RATE // 100
    run = longest_active_run(block_rms(mono, block), args.threshold)
    print(f"seconds={len(left) / RATE:.3f}")
    print(f"active_start={run[0] * block / RATE:.3f}")
    print(f"active_end={run[1] * block / RATE:.3f}")
    if args.from_seconds is not None:
        begin = int(args.from_seconds * RATE)
        end = int(args.to_seconds * RATE) if args.to_seconds is not None else len(left)
    else:
        begin = run[0] * block + int(args.settle * RATE)
        end = run[1] * block - block * 10
    begin = max(0, min(begin, len(left)))
    end = max(begin, min(end, len(left)))
    if args.from_seconds is None:
        # Long windows add nothing to these figures but time: two seconds are plenty.
        end = min(end, begin + 2 * RATE)
    window_left = left[begin:end]
    window_right = right[begin:end]
    print(f"window_seconds={(end - begin) / RATE:.3f}")
    print(f"rms_left={rms(window_left):.6f}")
    print(f"rms_right={rms(window_right):.6f}")
    print(f"peak={max((abs(x) for x in window_left + window_right), default=0.0):.6f}")
    # Catch-up skips and gaps shift the phase now and then: per-piece figures, then the median.
    piece = RATE // 20
    pieces = [window_left[i:i + piece] for i in range(0, len(window_left) - piece + 1, piece)]
    frequencies = sorted(zero_crossing_frequency(p) for p in pieces) or [0.0]
    print(f"freq={frequencies[len(frequencies) // 2]:.2f}")
    for text in filter(None, (args.freqs or "").split(",")):
        freq = float(text)
        amplitudes = sorted(sine_amplitude(p, freq) for p in pieces) or [0.0]
        print(f"amp_{text}={amplitudes[len(amplitudes) // 2]:.6f}")
        print(f"amp_max_{text}={amplitudes[-1]:.6f}")


def mono_of(path, channels):
    parts = load(path, channels)
    if channels == 1:
        return parts[0]
    return [sum(frame) / channels for frame in zip(*parts)]


def gaps(args):
    mono = mono_of(args.file, args.channels)
    loud = [i for i, x in enumerate(mono) if abs(x) > args.threshold]
    if not loud:
        print("sound_start=0\nsound_end=0\ngaps=0\ncut_gaps=0\nlongest_gap_ms=0\ngap_list=")
        return
    first, last = loud[0], loud[-1]
    shortest = int(args.min_ms * RATE / 1000)
    found = []
    for a, b in zip(loud, loud[1:]):
        if b - a - 1 >= shortest:
            found.append((a + 1, b - a - 1))

    # A gap the output path left: the sound cut out, at its level right up to the cut and right
    # from it. The program's readers never cut like this: they fade to silence and in again, or
    # cross-fade.
    def cut(at, length):
        # A fade's last sample before the silence, and first after it, is a small fraction of
        # the level 5 to 10 ms away (1/96 of it for the shortest fade), and so is the level of
        # its last or first 0.5 ms (1/7); a cut's are not, unless it falls right on a zero
        # crossing.
        def sudden(sample, edge, level):
            return abs(sample) >= 0.1 * level or rms(edge) >= 0.3 * level

        back = at + length
        if at < 480 or back + 480 > len(mono):
            return False
        return (sudden(mono[at - 1], mono[at - 24:at], rms(mono[at - 480:at - 240])) and
                sudden(mono[back], mono[back:back + 24], rms(mono[back + 240:back + 480])))

    cuts = [(a, n) for a, n in found if cut(a, n)]
    print(f"sound_start={first / RATE:.3f}")
    print(f"sound_end={last / RATE:.3f}")
    print(f"gaps={len(found)}")
    print(f"cut_gaps={len(cuts)}")
    print(f"longest_gap_ms={max((n for _, n in found), default=0) * 1000 / RATE:.2f}")
    print("gap_list=" + ",".join(f"{a / RATE:.3f}:{n * 1000 / RATE:.1f}" for a, n in found[:10]))


def breaks(args):
    mono = mono_of(args.file, args.channels)
    block = RATE // 1000
    levels = block_rms(mono, block)
    peak = max(levels, default=0.0)
    sounding = sorted(level for level in levels if level > 0.01 * peak)
    usual = sounding[len(sounding) // 2] if sounding else 0.0
    up = [level >= 0.5 * usual for level in levels]
    # Runs of --return-ms or more at half the usual level or more: the tone is back. A break runs
    # from the end of one to the start of the next, whatever shorter returns lie between.
    returns = []
    start = None
    for i, flag in enumerate(up + [False]):
        if flag and start is None:
            start = i
        elif not flag and start is not None:
            if i - start >= args.return_ms:
                returns.append((start, i))
            start = None
    found = [(end, back - end) for (_, end), (back, _) in zip(returns, returns[1:])
             if back - end >= args.min_ms]
    print(f"usual_level={usual:.6f}")
    print(f"breaks={len(found)}")
    print("break_list=" + ",".join(f"{a / 1000:.3f}:{n}" for a, n in found))


def predict(args):
    """Steady-state gain of the chain for a sine: gate fully open, low cut flat at the
    frequency, level envelope settled, then the soft-knee compressor, make-up gain and
    limiter ceiling; the mix keeps (1 - reverb/100) of the dry voice (the wet share of a
    steady sine is small and left to the tolerance)."""
    a = args.amplitude
    attack = math.exp(-1.0 / (0.003 * RATE))
    release = math.exp(-1.0 / (0.150 * RATE))
    envelope = 0.0
    trace = []
    step = 2.0 * math.pi * args.freq / RATE
    for i in range(RATE):
        y = abs(a * math.sin(step * i))
        c = attack if y > envelope else release
        envelope = y + (envelope - y) * c
        trace.append(envelope)
    settled = sum(trace[-RATE // 10:]) / (RATE // 10)
    threshold = -26.0 * args.level - 14.0
    slope = 1.0 - 1.0 / (7.0 * args.level + 1.0)
    makeup = args.volume - 0.5 * slope * threshold
    over = 20.0 * math.log10(max(settled, 1e-6)) - threshold
    if over <= -3.0:
        reduction = 0.0
    elif over >= 3.0:
        reduction = slope * over
    else:
        reduction = slope * (over + 3.0) ** 2 / 12.0
    peak = min(a * 10.0 ** ((makeup - reduction) / 20.0), 0.891)
    print(f"rms={peak / math.sqrt(2.0) * (1.0 - args.reverb / 100.0):.6f}")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("measure")
    m.add_argument("file")
    m.add_argument("--channels", type=int, default=2)
    m.add_argument("--settle", type=float, default=0.5)
    m.add_argument("--threshold", type=float, default=0.003)
    m.add_argument("--freqs")
    m.add_argument("--from-seconds", type=float)
    m.add_argument("--to-seconds", type=float)
    g = sub.add_parser("gaps")
    g.add_argument("file")
    g.add_argument("--channels", type=int, default=2)
    g.add_argument("--threshold", type=float, default=0.003)
    g.add_argument("--min-ms", type=float, default=5.0)
    b = sub.add_parser("breaks")
    b.add_argument("file")
    b.add_argument("--channels", type=int, default=2)
    b.add_argument("--min-ms", type=float, default=500.0)
    b.add_argument("--return-ms", type=float, default=50.0)
    p = sub.add_parser("predict")
    p.add_argument("--amplitude", type=float, required=True)
    p.add_argument("--volume", type=float, default=6.0)
    p.add_argument("--level", type=float, default=0.6)
    p.add_argument("--reverb", type=float, default=20.0)
    p.add_argument("--freq", type=float, default=1000.0)
    args = parser.parse_args()
    {"measure": measure, "gaps": gaps, "breaks": breaks, "predict": predict}[args.command](args)


if __name__ == "__main__":
    main()
