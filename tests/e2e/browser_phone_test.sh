#!/usr/bin/env bash
# trees: plain
# (chromium is the slow part, and its timing is what is judged)
# A real browser is a phone: Debian's chromium, headless, with a fake microphone playing a
# 440 Hz tone, opens the page Corvella serves in its namespace, gets a name typed and Sing
# clicked, and the tone comes out of the sound server at its frequency and level; the
# assignment line shows the browser, the page's name becomes the nickname, and a second visit
# keeps the phone id and so the phone's saved settings. The page is screenshot at phone size.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init
command -v chromium >/dev/null || { echo "SKIP: chromium is not installed" >&2; exit 77; }

shots=${CORVELLA_UI_SHOTS:-$PWD/ui-shots}/browser_phone
mkdir -p "$shots"
profile="$RIG_DIR/browser-profile"
url=https://127.0.0.1:50506/
# 12 s of tone at a peak of 0.1, longer than any visit: the fake device loops with a gap.
rig_tone_wav "$RIG_DIR/tone.wav" 12

# visit NAME [--name N] [--screenshot F]: one browser phone for 4 s; its report in NAME.browser.
visit() {
  local name=$1
  shift
  python3 "$RIG_LIB_DIR/browser_phone.py" --url "$url" --wav "$RIG_DIR/tone.wav" \
    --profile "$profile" --seconds 4 "$@" > "$RIG_DIR/$name.browser" 2> "$RIG_DIR/$name.browser-err"
}

# check_tone CAPTURE VOLUME: 440 Hz at the level the voice chain gives a 0.1 sine at VOLUME dB.
# A loaded machine can stall the sound server itself for a moment, which leaves silent blocks in
# the capture that no phone caused: the tone is judged on its sounding 10 ms blocks (median
# level, and the median period between rising zero crossings), from 0.5 s after it starts.
check_tone() {
  local report expected level side
  report=$(python3 - "$RIG_DIR/$1.f32" <<'PY'
import array, math, statistics, sys
data = array.array("f")
data.frombytes(open(sys.argv[1], "rb").read())
channels = [data[0::2], data[1::2]]
levels = [[math.sqrt(sum(x * x for x in c[i:i + 480]) / 480) for i in range(0, len(c) - 480, 480)]
          for c in channels]
loud = [i for i, level in enumerate(levels[0]) if level > 0.003]
chosen = [i for i in loud if loud[0] + 50 <= i] if loud else []
print(f"heard={len(chosen) / 100:.2f}")
for name, channel in zip(("left", "right"), levels):
    print(f"rms_{name}=%.6f" % (statistics.median(channel[i] for i in chosen) if chosen else 0))
periods = []
run = []
for i in chosen + [None]:
    if i is not None and (not run or i == run[-1] + 1):
        run.append(i)
        continue
    x = channels[0][run[0] * 480:(run[-1] + 1) * 480] if run else []
    up = [k - 1 + -x[k - 1] / (x[k] - x[k - 1]) for k in range(1, len(x)) if x[k - 1] < 0 <= x[k]]
    periods += [b - a for a, b in zip(up, up[1:])]
    run = [i] if i is not None else []
print(f"freq={48000 / statistics.median(periods) if periods else 0:.2f}")
PY
)
  echo "$report"
  expected=$(python3 "$RIG_LIB_DIR/analyse_capture.py" predict --amplitude 0.1 --volume "$2" --freq 440 |
    rig_value rms)
  rig_check "$1: the tone sounded for $(rig_value heard <<< "$report") s" \
    rig_between "$(rig_value heard <<< "$report")" 1.5 6
  rig_check "$1: frequency 440 Hz" rig_near "$(rig_value freq <<< "$report")" 440 3
  for side in left right; do
    level=$(rig_value rms_$side <<< "$report")
    rig_check "$1: $side level $level near predicted $expected (±2 dB)" \
      rig_between "$level" "$(python3 -c "print($expected / 1.2589)")" "$(python3 -c "print($expected * 1.2589)")"
  done
}

# First visit: a new phone id, the name, the default settings.
rig_start_capture first
rig_start_corvella run1 --headless || { rig_fail "Corvella did not start"; rig_finish; }
out="$RIG_DIR/run1.out"
# The page's address is printed once the certificate is ready, which a busy machine takes a while
# to make.
rig_wait_for_line "$out" '^browser phones: open' 30
rig_check "the page's address follows the listening line" bash -c \
  "grep -A1 '^listening on udp' '$out' | tail -1 | grep -qFx 'browser phones: open https://e2e-host.local:50506/ or scan this code'"
qr_lines=$(sed -n '/^browser phones: open/,/^$/p' "$out" | grep -c '^[█▀▄ ]*$')
rig_check "a QR code in block characters follows ($qr_lines lines)" rig_between "$qr_lines" 12 40
# Drawn as a terminal shows it (blocks light on a dark background), the code reads back.
sed -n '/^browser phones: open/,/^$/p' "$out" | grep '^[█▀▄ ]*$' | python3 -c '
import sys
rows = []
for line in sys.stdin.read().splitlines():
    top = [c in "█▀" for c in line]
    bottom = [c in "█▄" for c in line]
    rows += [top, bottom]
scale = 6
width = len(rows[0]) * scale
with open(sys.argv[1], "wb") as f:
    f.write(b"P5 %d %d 255\n" % (width + 8 * scale, len(rows) * scale + 8 * scale))
    blank = bytes([0]) * (width + 8 * scale)
    f.write(blank * 4 * scale)
    for row in rows:
        line = bytes([0]) * 4 * scale + b"".join(bytes([255 if light else 0]) * scale for light in row) + bytes([0]) * 4 * scale
        f.write(line * scale)
    f.write(blank * 4 * scale)
' "$RIG_DIR/terminal-qr.pgm"
rig_check "the terminal QR code reads as the address" bash -c \
  "[ \"\$(zbarimg -q --raw '$RIG_DIR/terminal-qr.pgm' 2>/dev/null)\" = https://e2e-host.local:50506/ ]"
sleep 1.5   # the sound server settles its new stream first
visit first --name Anna --screenshot "$shots/page.png" || rig_fail "the first visit did not stream"
sleep 1.2
rig_stop_capture
rig_stop_corvella
cat "$RIG_DIR/first.browser"
id=$(rig_value phone_id < "$RIG_DIR/first.browser")
rig_check "the page made a 64-bit phone id ($id)" rig_has_match <(echo "$id") '^[0-9a-f]{16}$'
rig_check "the page showed Connected" rig_has_line "$RIG_DIR/first.browser" "link=Connected"
# One packet of 128 samples per render quantum: 375 a second.
rig_check "about 375 packets a second" rig_between "$(rig_value rate_per_s < "$RIG_DIR/first.browser")" 340 410
rig_check "packets for the whole visit" rig_between "$(rig_value sent < "$RIG_DIR/first.browser")" 1240 3750
rig_check "acks came back over the WebSocket" rig_between "$(rig_value acks < "$RIG_DIR/first.browser")" 30 100
rig_check "assignment line of the browser" rig_has_line "$out" \
  "phone ${id#"${id%%[!0]*}"} → slot 0 from 127.0.0.1: volume 6 dB, auto-level 0.6, filter on -50 dB, reverb 20"
rig_check "statistics at 375 packets of 128 frames a second" rig_has_match "$out" \
  '^\[0\] pkts/s (3[67][0-9]|38[0-5]) \(128 frames\)'
settings="$XDG_CONFIG_HOME/corvella/settings.json"
hex=${id#"${id%%[!0]*}"}
rig_check "the page's name is the nickname" \
  python3 -c "import json,sys; sys.exit(json.load(open('$settings')).get('nick.$hex') != 'Anna')"
rig_check "the key file is private" bash -c "[ \$(stat -c %a '$XDG_CONFIG_HOME/corvella/web-key.pem') = 600 ]"
rig_check "phone-sized screenshot (720 x 1480)" python3 -c "
import struct,sys; d=open('$shots/page.png','rb').read(24); sys.exit(struct.unpack('>II', d[16:24]) != (720, 1480))"
check_tone first 6

# Saved settings for this phone: volume 0 dB, a nickname of the user's own.
python3 - "$settings" "$hex" <<'PY'
import json, sys
path, hex_id = sys.argv[1:]
data = json.load(open(path))
data["dev.%s.volume" % hex_id] = 0.0
data["nick.%s" % hex_id] = "Singer One"
json.dump(data, open(path, "w"))
PY

# Second visit: same browser profile, so the same id, and the phone gets its saved settings.
rig_start_capture second
rig_start_corvella run2 --headless || { rig_fail "Corvella did not start again"; rig_finish; }
sleep 1.5
visit second --name Someone || rig_fail "the second visit did not stream"
sleep 1.2
rig_stop_capture
rig_stop_corvella
rig_check "the second visit keeps the phone id" rig_has_line "$RIG_DIR/second.browser" "phone_id=$id"
rig_check "the phone gets its saved volume" rig_has_line "$RIG_DIR/run2.out" \
  "phone $hex → slot 0 from 127.0.0.1: volume 0 dB, auto-level 0.6, filter on -50 dB, reverb 20"
rig_check "a nickname given in the window stays" \
  python3 -c "import json,sys; sys.exit(json.load(open('$settings')).get('nick.$hex') != 'Singer One')"
check_tone second 0
for f in first second; do
  echo "browser $f: $(grep -E '^(interval|paired|launch|cpu|rss)' "$RIG_DIR/$f.browser" | tr '\n' ' ')"
done
grep '^\[0\]' "$RIG_DIR/run1.out" "$RIG_DIR/run2.out"
rig_finish
