#!/usr/bin/env bash
# trees: plain
# (chromium is the slow part, and its timing is what is judged)
# A browser phone whose link goes away: while the page streams a tone, every TCP segment of the
# web port is dropped (a Wi-Fi that is gone) for 1.5 s, and later for 5 s. Once the link is back
# the voice is back within a moment, in the slot the phone had: the page leaves the stalled
# connection for a fresh one rather than wait for TCP's retransmissions, which back off to
# seconds, and says meanwhile that it is reconnecting.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init
command -v chromium >/dev/null || { echo "SKIP: chromium is not installed" >&2; exit 77; }
command -v nft >/dev/null || { echo "SKIP: nftables is not installed" >&2; exit 77; }

# 30 s of tone at a peak of 0.1, longer than the visit: the fake device loops with a gap.
rig_tone_wav "$RIG_DIR/tone.wav" 30

# cut_link SECONDS: drops every segment to or from the web port on loopback for that long.
cut_link() {
  nft add table inet outage &&
    nft add chain inet outage input '{ type filter hook input priority -300; }' &&
    nft add rule inet outage input tcp dport 50506 drop &&
    nft add rule inet outage input tcp sport 50506 drop || rig_fail "could not cut the link"
  sleep "$1"
  nft delete table inet outage
}

rig_start_capture outage
rig_start_corvella run --headless || { rig_fail "Corvella did not start"; rig_finish; }
out="$RIG_DIR/run.out"
rig_wait_for_line "$out" '^browser phones: open' 30
sleep 1.5   # the sound server settles its new stream first
python3 "$RIG_LIB_DIR/browser_phone.py" --url https://127.0.0.1:50506/ --wav "$RIG_DIR/tone.wav" \
  --profile "$RIG_DIR/browser-profile" --seconds 15 --watch-link \
  > "$RIG_DIR/outage.browser" 2> "$RIG_DIR/outage.browser-err" &
browser=$!
RIG_PIDS+=("$browser")
rig_wait_for_line "$out" '^phone [0-9a-f]+ → slot' 40
sleep 3
cut_link 1.5
sleep 3.5
cut_link 5
wait "$browser" || rig_fail "the browser phone did not stream"
sleep 1
rig_stop_capture
rig_stop_corvella
cat "$RIG_DIR/outage.browser"

# The silences at the sink while the tone played, longest first (10 ms blocks below -50 dBFS).
silences=$(python3 - "$RIG_DIR/outage.f32" <<'PY'
import array, math, sys
data = array.array("f")
data.frombytes(open(sys.argv[1], "rb").read())
left = data[0::2]
loud = [math.sqrt(sum(x * x for x in left[i:i + 480]) / 480) > 0.003
        for i in range(0, len(left) - 480, 480)]
first = loud.index(True) if True in loud else len(loud)
last = len(loud) - 1 - loud[::-1].index(True) if True in loud else -1
runs, run = [], 0
for is_loud in loud[first:last + 1]:
    run = 0 if is_loud else run + 1
    if run == 1:
        runs.append(1)
    elif run > 1:
        runs[-1] = run
print(" ".join(f"{r / 100:.2f}" for r in sorted(runs, reverse=True)[:3]))
PY
)
echo "silences at the sink, longest first: $silences s"
read -r long short _ <<< "$silences"
# The reader carries the voice on and fades it out as the link goes; the silence lasts the
# outage less that, plus the time to be back. TCP alone left 3.1 s after 1.5 s, 6.4 s after 5 s.
rig_check "after 5 s without a link the voice is back within 0.3 s (silence ${long:-?} s)" \
  rig_between "${long:-99}" 4 5.3
rig_check "after 1.5 s, too (silence ${short:-?} s)" rig_between "${short:-99}" 1 1.8
b="$RIG_DIR/outage.browser"
rig_check "the page left the stalled connections" rig_between "$(rig_value replaced < "$b")" 2 99
rig_check "it said it was reconnecting, then Connected" \
  rig_has_match "$b" '^links_seen=(Connecting…\|)?Connected\|(.*\|)?Link lost, reconnecting…\|(.*\|)?Connected$'
rig_check "the phone kept its slot: one assignment" \
  bash -c "[ \$(grep -c '^phone [0-9a-f]* → slot' '$out') -eq 1 ]"
rig_finish
