#!/usr/bin/env bash
# trees: plain address thread
# One simulated phone sends a 1 kHz tone: the exact start-up, assignment and statistics lines
# appear, every packet is counted, the tone comes out of the sink at the level the voice chain
# predicts (in the plain tree also unbroken, at its exact frequency and rate), and the phone
# gets its acks; a stream at the wrong rate is refused with one line.
# sound servers: pulseaudio pipewire
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

rig_start_capture tone
rig_start_corvella run --headless --gain 0 || { rig_fail "Corvella did not start"; rig_finish; }
sleep 2.5   # the sound server settles its new stream first
rig_phone phone --id 1 --tone 1000 --level -20 --duration 4
rig_phone wrong_rate --id 2 --rate 44100 --duration 0.3
out="$RIG_DIR/run.out"
sent=$(rig_phone_sent phone)
rig_wait_for_count "$out" 0 "${sent:-1}" 3   # the last packets show at the next tick
rig_stop_capture
rig_stop_corvella

rig_check "output line" rig_has_match "$out" \
  '^output: .+ @ [0-9]+ Hz, [0-9]+ ch, buffer (128 frames|system default)( .*)?$'
rig_check "listening line" rig_has_line "$out" 'listening on udp :50505 as "e2e-host"'
rig_check "assignment line" rig_has_line "$out" \
  'phone 1 → slot 0 from 127.0.0.1: volume 0 dB, auto-level 0.6, filter on -50 dB, reverb 20'
stats_regex='^\[0\] pkts/s [0-9]+ \(480 frames\)  queued -?[0-9]+\.[0-9] ms  target [0-9]+\.[0-9] ms  gaps [0-9]+ smp  late [0-9]+  underruns [0-9]+$'
rig_check "statistics lines" rig_has_match "$out" "$stats_regex"
counted=$(rig_packets_counted "$out" 0)
rig_check "every packet counted once ($counted of ${sent:-?})" test "$counted" = "${sent:-x}"
rig_realtime_check "about 100 packets a second" rig_has_match "$out" '^\[0\] pkts/s (9[5-9]|10[0-5]) '
rig_check "wrong rate: one warning" bash -c "[ \$(grep -cFx 'ignoring stream at 44100 Hz (need 48000)' '$out') -eq 1 ]"
rig_check "wrong rate: no slot, no ack" bash -c "! grep -q '^phone 2 ' '$out' && [ '$(rig_phone_acks wrong_rate 2)' = 0 ]"
rig_check "every line is a known one" bash -c "! grep -Ev '^(output: |listening on |Bonjour advertising failed \(.*\); phones can still connect by IP$|browser phones: open https://e2e-host\.local:50506/ or scan this code$|[█▀▄ ]+$|phone 1 → slot 0 |\[0\] pkts/s |ignoring stream at 44100 Hz \(need 48000\)$|microphones( are off)?: )' '$out'"
# Order: output, (advertising failure), listening, then statistics.
order=$(grep -Eo '^(output|listening|Bonjour|\[0\])' "$out" | uniq | tr '\n' ' ')
rig_check "line order ($order)" bash -c "[[ '$order' =~ ^output\ (Bonjour\ )?listening\ \[0\]\ $ ]]"

acks=$(rig_phone_acks phone 1)
# At most one ack per 50 ms over the four seconds; a steady stream gets them all the time.
rig_check "acks received, at most one per 50 ms ($acks)" rig_between "${acks:-0}" 1 81
rig_realtime_check "acks all the time ($acks)" rig_between "${acks:-0}" 40 81

report=$(rig_analyse measure "$RIG_DIR/tone.f32" $(rig_analysis_window) --freqs 1000)
echo "$report"
expected=$(python3 "$RIG_LIB_DIR/analyse_capture.py" predict --amplitude 0.1 --volume 0 | rig_value rms)
active=$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" \
  "$(rig_value active_start <<< "$report")" "$(rig_value active_end <<< "$report")")
# The loudest 50 ms of the tone carry the predicted amplitude: the chain's gain is right
# however often a slow tree or a stalled sound server broke the tone.
loudest=$(rig_value amp_max_1000 <<< "$report")
amplitude=$(python3 -c "print($expected * 2 ** 0.5)")
rig_check "1 kHz at its predicted amplitude $amplitude ($loudest, ±3 dB)" \
  rig_between "${loudest:-0}" "$(python3 -c "print($amplitude / 1.4125)")" "$(python3 -c "print($amplitude * 1.4125)")"
# A loaded machine can stall the sound server for a moment: a part of the tone in one piece
# is enough.
rig_realtime_check "tone heard for $active s in one piece" rig_between "$active" 0.6 4.6
rig_realtime_check "frequency 1000 Hz" rig_near "$(rig_value freq <<< "$report")" 1000 3
for side in left right; do
  level=$(rig_value rms_$side <<< "$report")
  rig_realtime_check "$side level $level near predicted $expected (±2 dB)" \
    rig_between "$level" "$(python3 -c "print($expected / 1.2589)")" "$(python3 -c "print($expected * 1.2589)")"
done
rig_finish
