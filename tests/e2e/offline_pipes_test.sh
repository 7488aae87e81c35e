#!/usr/bin/env bash
# trees: plain address
# --process through the shell's pipes: /dev/stdin in and /dev/stdout out give the same WAV file
# as regular files, and with the WAV file on standard output its "wrote" line goes to standard
# error instead of into the file. No live program, no network: offline only.
set -u
: "${CORVELLA_BIN:?}"
work=$(mktemp -d /tmp/corvella-offline-pipes.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what" >&2; failures=$((failures + 1)); fi
}

# Three seconds of a voice-like tone in syllables, plus two stray bytes.
python3 - "$work/take.f32" <<'PY'
import math, struct, sys
samples = []
for i in range(3 * 48000):
    t = i / 48000
    on = 1.0 if t % 0.35 < 0.25 else 0.0
    samples.append(0.3 * on * math.sin(2 * math.pi * 220 * t) + 0.01 * math.sin(2 * math.pi * 50 * t))
open(sys.argv[1], "wb").write(struct.pack("<%df" % len(samples), *samples) + b"\x01\x02")
PY
line="wrote %s: 144000 samples, volume 6 dB, gate -50 dB, level 0.6"

"$CORVELLA_BIN" --process "$work/take.f32" "$work/file.wav" > "$work/file.out" 2> "$work/file.err"
check "file to file" test "$(cat "$work/file.out")" = "$(printf "$line" "$work/file.wav")"
check "file to file: 44 + 4 * 144000 bytes" test "$(stat -c %s "$work/file.wav")" -eq 576044

cat "$work/take.f32" | "$CORVELLA_BIN" --process /dev/stdin "$work/in.wav" > "$work/in.out" 2>&1
check "stdin to file: same bytes" cmp -s "$work/file.wav" "$work/in.wav"
check "stdin to file: line" test "$(cat "$work/in.out")" = "$(printf "$line" "$work/in.wav")"

"$CORVELLA_BIN" --process "$work/take.f32" /dev/stdout 2> "$work/out.err" | cat > "$work/out.wav"
check "file to stdout pipe: same bytes" cmp -s "$work/file.wav" "$work/out.wav"
check "file to stdout pipe: line on stderr" test "$(cat "$work/out.err")" = "$(printf "$line" /dev/stdout)"

cat "$work/take.f32" | "$CORVELLA_BIN" --process /dev/stdin /dev/stdout 2> "$work/both.err" | cat > "$work/both.wav"
check "stdin pipe to stdout pipe: same bytes" cmp -s "$work/file.wav" "$work/both.wav"
check "stdin pipe to stdout pipe: line on stderr" test "$(cat "$work/both.err")" = "$(printf "$line" /dev/stdout)"

"$CORVELLA_BIN" --process "$work/take.f32" /dev/stdout > "$work/redirected.wav" 2> "$work/redirected.err"
check "file to redirected stdout: same bytes" cmp -s "$work/file.wav" "$work/redirected.wav"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
