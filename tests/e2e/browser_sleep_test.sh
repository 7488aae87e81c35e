#!/usr/bin/env bash
# trees: plain
# (chromium is the slow part, and its timing is what is judged)
# A browser phone whose screen locks while it sings: the page is hidden, the system suspends its
# audio and ends its microphone track (as iPhones do), and 4 s later the page is in sight again.
# Singing resumes by itself, with a new microphone track, in the slot the phone had; the stream
# takes up the present rather than carry the time it slept as delay (the buffer's target stays
# what it was, well under the 50 ms ceiling this test allows).
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init
command -v chromium >/dev/null || { echo "SKIP: chromium is not installed" >&2; exit 77; }

# 30 s of tone at a peak of 0.1, longer than the visit: the fake device loops with a gap.
rig_tone_wav "$RIG_DIR/tone.wav" 30

rig_start_capture sleep
rig_start_corvella run --headless --max 50 || { rig_fail "Corvella did not start"; rig_finish; }
out="$RIG_DIR/run.out"
rig_wait_for_line "$out" '^browser phones: open' 30
sleep 1.5   # the sound server settles its new stream first
python3 "$RIG_LIB_DIR/browser_phone.py" --url https://127.0.0.1:50506/ --wav "$RIG_DIR/tone.wav" \
  --profile "$RIG_DIR/browser-profile" --seconds 14 --watch-link --sleep 3,4 \
  > "$RIG_DIR/sleep.browser" 2> "$RIG_DIR/sleep.browser-err" || rig_fail "the browser phone did not stream"
sleep 1
rig_stop_capture
rig_stop_corvella
cat "$RIG_DIR/sleep.browser"
b="$RIG_DIR/sleep.browser"

awake=$(rig_value sent_awake < "$b")
rig_check "singing resumed by itself ($awake packets after the wake)" rig_between "${awake:-0}" 1700 3000
rig_check "without a tap, and Connected at the end" \
  bash -c "! grep -q 'tap Resume' '$b' && grep -qx 'link=Connected' '$b'"
rig_check "the phone kept its slot: one assignment" \
  bash -c "[ \$(grep -c '^phone [0-9a-f]* → slot' '$out') -eq 1 ]"
# The last full seconds of the statistics, well after the wake.
target=$(grep -E '^\[0\] pkts/s' "$out" | tail -n 3 | head -n 2 |
  sed -E 's/.* target ([0-9.]+) ms.*/\1/' | sort -n | tail -n 1)
rig_check "the target after the wake is what the link needs (${target:-?} ms)" \
  rig_between "${target:-99}" 5 30
# The silence at the sink: the 4 s asleep, less the voice carried on as it went, plus the wake.
silence=$(python3 - "$RIG_DIR/sleep.f32" <<'PY'
import array, math, sys
data = array.array("f")
data.frombytes(open(sys.argv[1], "rb").read())
left = data[0::2]
loud = [math.sqrt(sum(x * x for x in left[i:i + 480]) / 480) > 0.003
        for i in range(0, len(left) - 480, 480)]
longest = run = 0
seen = False
for is_loud in loud:
    seen = seen or is_loud
    run = 0 if is_loud or not seen else run + 1
    longest = max(longest, run)
print(f"{longest / 100:.2f}")
PY
)
rig_check "the voice is back within 0.8 s of the wake (silence $silence s)" rig_between "$silence" 3 4.8
rig_finish
