#!/bin/sh
# Writes the speech of the trace replay's voice table: a few sentences spoken by a low and a high
# espeak-ng voice, resampled to 48 kHz, as raw float32 little-endian mono (about 40 s).
# Usage: make_speech.sh OUT.f32
set -eu
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
text="The quick brown fox jumps over the lazy dog while the choir sings a long note.
Every morning she walks to the river, listens to the birds, and hums an old song.
Please call Stella and ask her to bring these things with her from the store.
How much wood would a woodchuck chuck if a woodchuck could chuck wood?
We were away a year ago, and all our yellow roses grew in the warm rain."
espeak-ng -v en-us -p 35 -s 150 -w "$work/low.wav" "$text"
espeak-ng -v en-us+f3 -p 60 -s 165 -w "$work/high.wav" "$text"
sox "$work/low.wav" "$work/high.wav" -r 48000 -t raw -e floating-point -b 32 -L "$work/speech.f32" \
  norm -6
mv "$work/speech.f32" "$out"
