#!/bin/sh
# Writes ten minutes of speech for the noise gate figures: eight sentences spoken by each of
# twenty espeak-ng voices (low and high, slow and fast), each sentence followed by half a second
# of silence (so that the gate closes and every sentence starts with an onset), each voice at its
# own level from -6 to -30 dBFS peak (a phone close to the mouth or held at arm's length),
# resampled to 48 kHz, as raw float32 little-endian mono.
# Usage: make_gate_speech.sh OUT.f32
set -eu
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
set -- \
  "The quick brown fox jumps over the lazy dog while the choir sings a long note." \
  "Every morning she walks to the river, listens to the birds, and hums an old song." \
  "Please call Stella and ask her to bring these things with her from the store." \
  "How much wood would a woodchuck chuck if a woodchuck could chuck wood?" \
  "We were away a year ago, and all our yellow roses grew in the warm rain." \
  "Six thick thistle sticks." \
  "Peter Piper picked a peck of pickled peppers." \
  "Take the train to the old town, then turn left at the bakery." \
  "The kettle is boiling, so pour the tea and pass the biscuits." \
  "Good evening, everybody, and welcome to the show." \
  "Tonight we sing the songs you asked for." \
  "She sells sea shells by the sea shore." \
  "A big black bug bit a big black bear." \
  "Can you hear me at the back? Testing, one, two, three." \
  "Clap your hands and stamp your feet, and sing along with the chorus." \
  "Oh, I almost forgot: happy birthday, Margaret!"
sentences=$#
n=0
for spec in en-us:35:150 en-us+f3:60:165 en-gb:25:140 en-gb+f2:70:170 en-us+m3:20:130 \
  en-us+f4:80:180 en-gb-scotland:40:150 en-029+f5:55:160 en-gb-x-rp+m1:30:145 en-us+m7:15:120 \
  en-us+f1:65:175 en-gb+m2:45:155 en-us+croak:30:140 en-gb+f3:75:160 en-us+m4:25:165 \
  en-gb-x-rp+f2:50:150 en-us+m6:10:135 en-029:45:170 en-us+f2:90:150 en-gb+m5:35:125; do
  voice=${spec%%:*}
  rest=${spec#*:}
  pitch=${rest%%:*}
  speed=${rest#*:}
  level=$((-6 - (n * 7) % 25))
  k=0
  while [ $k -lt 8 ]; do
    eval "text=\${$(((n * 8 + k) % sentences + 1))}"
    espeak-ng -v "$voice" -p "$pitch" -s "$speed" -w "$work/part.wav" "$text"
    sox "$work/part.wav" -r 48000 -t raw -e floating-point -b 32 -L "$work/part.f32" \
      norm "$level" pad 0 0.5
    cat "$work/part.f32" >>"$work/speech.f32"
    k=$((k + 1))
  done
  n=$((n + 1))
done
mv "$work/speech.f32" "$out"
