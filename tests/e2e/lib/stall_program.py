#!/usr/bin/env python3
"""Stops a process for a while (SIGSTOP, then SIGCONT) a number of times and prints how long
each stall lasted, measured around the signals.

  stall_program.py PID [--stalls 3] [--seconds 1] [--between 3]

Prints one line per stall: stall=<index> ms=<milliseconds from SIGSTOP to SIGCONT>.
"""
import argparse
import os
import signal
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("--stalls", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--between", type=float, default=3.0)
    args = parser.parse_args()
    for i in range(1, args.stalls + 1):
        before = time.monotonic()
        os.kill(args.pid, signal.SIGSTOP)
        stopped = (before + time.monotonic()) / 2
        time.sleep(args.seconds)
        before = time.monotonic()
        os.kill(args.pid, signal.SIGCONT)
        resumed = (before + time.monotonic()) / 2
        print(f"stall={i} ms={(resumed - stopped) * 1000:.1f}", flush=True)
        time.sleep(args.between)


if __name__ == "__main__":
    main()
