#!/usr/bin/env bash
# trees: plain address
# The web port under abuse while a phone sings over UDP: bytes that are no HTTP, paths that are
# not the page, three request heads of 40 MiB at once, malformed and oversize WebSocket messages,
# junk packets, a flood of WebSockets and of bare TCP connections, a slow-loris client. Each is
# refused or ignored, Corvella keeps running, the UDP phone keeps playing without a gap, and the
# page loads again afterwards.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

rig_start_capture tone
rig_start_corvella run --headless --gain 0 || { rig_fail "Corvella did not start"; rig_finish; }
sleep 1.5
rig_phone_background phone --id 1 --tone 1000 --level -20 --duration 16
python3 "$RIG_LIB_DIR/web_abuse.py" 50506 "$RIG_CORVELLA_PID" > "$RIG_DIR/abuse.txt" 2> "$RIG_DIR/abuse.phone-err"
cat "$RIG_DIR/abuse.txt"
rig_check "Corvella is still running" kill -0 "$RIG_CORVELLA_PID"
wait "$RIG_PHONE_PID"
sleep 1.2
rig_stop_capture
rig_stop_corvella

a="$RIG_DIR/abuse.txt"
rig_check "bytes that are no HTTP get an HTTP error" rig_has_match "$a" '^garbage_http=HTTP/1\.[01] 4[0-9][0-9]'
rig_check "no file outside the page" rig_has_match "$a" '^not_found=HTTP/1\.1 404'
rig_check "no 40 MiB request head is served" rig_has_line "$a" "big_heads_served=0/3"
rss=$(sed -n 's/^big_heads_rss_kib=//p' "$a")
rig_check "three of them at once leave the memory within 16 MiB (${rss:-?} KiB more)" \
  rig_between "${rss:-99999}" -99999 16384
rig_check "malformed frames end their connection" rig_has_line "$a" "malformed_closed=3"
rig_check "junk messages are ignored, the stream after them is acked" rig_has_line "$a" "junk_acked=1"
rig_check "a message over 65536 bytes closes with 1009" rig_has_line "$a" "oversize_close=1009"
rig_check "at most 16 WebSockets at once" rig_has_line "$a" "flood_accepted=16/40"
rig_check "a slow-loris client is closed" rig_has_match "$a" '^slowloris_s=([0-9]|1[0-9])\.[0-9]$'
rig_check "the page loads afterwards" rig_has_match "$a" '^page_after=HTTP/1\.1 200'
out="$RIG_DIR/run.out"
rig_check "one line for the wrong-rate junk" bash -c "[ \$(grep -cFx 'ignoring stream at 44100 Hz (need 48000)' '$out') -eq 1 ]"
rig_check "the valid browser stream got a slot" rig_has_match "$out" '^phone 77 → slot 1 from 127\.0\.0\.1: '
rig_check "no slot for junk" bash -c "! grep -Eq '^phone (99|0) ' '$out'"
# The UDP phone: every packet it sent arrived, and its buffer hardly ran dry. (On a loaded
# machine a statistics second may count a burst late, so totals are compared, not seconds.)
sent=$(sed -nE 's/^corvella-phone: sent ([0-9]+) packets.*/\1/p' "$RIG_DIR/phone.phone")
received=$(grep -E '^\[0\] pkts/s' "$out" | awk '{s += $3} END {print s + 0}')
rig_check "the UDP phone's packets all arrived ($received of ${sent:-?})" \
  rig_between "$received" "$(( ${sent:-1} * 99 / 100 ))" "${sent:-0}"
acks=$(rig_phone_acks phone 1)
rig_check "the UDP phone kept getting acks ($acks)" rig_between "${acks:-0}" 120 321
underruns=$(grep -E '^\[0\] pkts/s' "$out" | sed -n '2,$p' | head -n -2 | awk '{s += $NF} END {print s + 0}')
# The phone simulator sends at normal priority: on a loaded machine it is itself held up now and
# then, and a few blocks are concealed whatever the server does. A web thread that held up the
# receive path would leave hundreds; a dozen of about 6,000 blocks is the margin.
rig_realtime_check "its jitter buffer hardly ran dry ($underruns underruns)" rig_between "$underruns" 0 12
# What reached the sound server: the tone, from its first to its last 10 ms block. A loaded
# machine can stall the sound server itself for a moment, so judge the share of silent blocks.
heard=$(python3 - "$RIG_DIR/tone.f32" <<'PY'
import array, math, sys
data = array.array("f")
data.frombytes(open(sys.argv[1], "rb").read())
left = data[0::2]
levels = [math.sqrt(sum(x * x for x in left[i:i + 480]) / 480) for i in range(0, len(left) - 480, 480)]
loud = [i for i, level in enumerate(levels) if level > 0.003]
span = levels[loud[0]:loud[-1] + 1] if loud else []
print(f"{len(span) / 100:.2f} {sum(1 for level in span if level > 0.003) / max(1, len(span)):.3f}")
PY
)
rig_check "the tone played for ${heard% *} s" rig_between "${heard% *}" 12 17
rig_check "with sound in ${heard#* } of its 10 ms blocks" rig_between "${heard#* }" 0.6 1
rig_finish
