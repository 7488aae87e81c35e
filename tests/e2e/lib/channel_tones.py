#!/usr/bin/env python3
"""What each channel of a capture carries, when every source sings a tone of its own.

    channel_tones.py FILE --channels N --freqs F1,F2,... [--from-seconds S] [--seconds S]

FILE is raw float32 little-endian at 48 kHz, N channels interleaved. For every channel one line:

    channel=K tone=J amp=A isolation_db=D rms=R singers=J+...

where J (1-based, 0 for none) is the index of the strongest of the tones, A its amplitude, D how
far the strongest of the other tones lies below it (99 when none is there at all) and R the
channel's RMS; "singers" lists every tone within 20 dB of the strongest ("-" for none). The amplitudes are medians over quarter-second pieces, each under a Hann window:
the tones are at least 70 Hz apart, 17 bins of a piece, where the window's leakage is more than
80 dB down, and a piece that a dropout split affects only itself.
"""
import argparse
import array
import math
import sys

RATE = 48000
PIECE = RATE // 4


def load(path, channels):
    data = array.array("f")
    with open(path, "rb") as f:
        data.frombytes(f.read())
    if sys.byteorder != "little":
        data.byteswap()
    frames = len(data) // channels
    return [data[c:frames * channels:channels] for c in range(channels)]


def tone_amplitude(samples, window, freq):
    """Amplitude of a sine of FREQ in SAMPLES (a Goertzel filter on the windowed piece)."""
    coefficient = 2.0 * math.cos(2.0 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    for x, w in zip(samples, window):
        s1, s2 = x * w + coefficient * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    return 2.0 * math.sqrt(max(power, 0.0)) / sum(window)


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else 0.0


def describe(samples, freqs):
    window = [0.5 - 0.5 * math.cos(2.0 * math.pi * i / PIECE) for i in range(PIECE)]
    pieces = [samples[i:i + PIECE] for i in range(0, len(samples) - PIECE + 1, PIECE)]
    amps = [median(tone_amplitude(p, window, f) for p in pieces) for f in freqs]
    rms = math.sqrt(sum(x * x for x in samples) / len(samples)) if samples else 0.0
    best = max(range(len(freqs)), key=lambda j: amps[j])
    others = max((a for j, a in enumerate(amps) if j != best), default=0.0)
    if amps[best] <= 1e-6:
        return 0, 0.0, 0.0, rms, "-"
    isolation = 20.0 * math.log10(amps[best] / others) if others > 0 else 99.0
    present = "+".join(str(j + 1) for j, a in enumerate(amps) if a >= 0.1 * amps[best])
    return best + 1, amps[best], min(isolation, 99.0), rms, present


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--channels", type=int, required=True)
    parser.add_argument("--freqs", required=True)
    parser.add_argument("--from-seconds", type=float, default=0.5)
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()
    freqs = [float(f) for f in args.freqs.split(",")]
    begin = int(args.from_seconds * RATE)
    end = begin + int(args.seconds * RATE)
    for k, samples in enumerate(load(args.file, args.channels), start=1):
        tone, amp, isolation, rms, present = describe(samples[begin:end], freqs)
        print(f"channel={k} tone={tone} amp={amp:.6f} isolation_db={isolation:.1f} rms={rms:.6f}"
              f" singers={present}")


if __name__ == "__main__":
    main()
