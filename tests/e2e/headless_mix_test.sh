#!/usr/bin/env bash
# trees: plain address thread
# Two phones (IPv4 and IPv6) are mixed; a seventh phone gets no slot, no line and no ack
# while six phones keep sending.
# sound servers: pulseaudio pipewire
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

rig_start_capture mix
rig_start_corvella mix --headless --gain 0 || { rig_fail "Corvella did not start"; rig_finish; }
sleep 2.5   # the sound server settles its new stream first
rig_phone_background low --id a1 --tone 440 --level -20 --duration 4
low_pid=$RIG_PHONE_PID
rig_wait_for_line "$RIG_DIR/mix.out" '^phone a1 ' 3
rig_phone high --host ::1 --id b2 --tone 1500 --level -20 --duration 4
wait "$low_pid"
rig_stop_capture
rig_stop_corvella

out="$RIG_DIR/mix.out"
rig_check "first phone's line" rig_has_line "$out" \
  'phone a1 → slot 0 from 127.0.0.1: volume 0 dB, auto-level 0.6, filter on -50 dB, reverb 20'
rig_check "second phone's line (IPv6)" rig_has_line "$out" \
  'phone b2 → slot 1 from ::1: volume 0 dB, auto-level 0.6, filter on -50 dB, reverb 20'
rig_check "statistics of both slots" bash -c \
  "grep -q '^\[0\] pkts/s ' '$out' && grep -q '^\[1\] pkts/s ' '$out'"
report=$(rig_analyse measure "$RIG_DIR/mix.f32" --from-seconds 0 --freqs 440,1500,1000)
echo "$report"
expected=$(python3 "$RIG_LIB_DIR/analyse_capture.py" predict --amplitude 0.1 --volume 0 --freq 1000 | rig_value rms)
peak=$(python3 -c "import math; print($expected * math.sqrt(2))")
# Mixing, not continuity (the tone test's concern): each tone is heard at its level in the
# loudest 50 ms of the whole capture, however a loaded machine broke the sound up.
for f in 440 1500; do
  rig_check "$f Hz present at its level" rig_between "$(rig_value amp_max_$f <<< "$report")" \
    "$(python3 -c "print($peak / 1.4125)")" "$(python3 -c "print($peak * 1.4125)")"
done
rig_check "nothing at 1000 Hz" rig_between "$(rig_value amp_1000 <<< "$report")" 0 0.005

# Six phones hold every slot; the seventh is ignored.
rig_start_capture seventh
rig_start_corvella seventh --headless || { rig_fail "Corvella did not start"; rig_finish; }
rig_phone_background six --phones 6 --silence --duration 4
six_pid=$RIG_PHONE_PID
rig_wait_for_line "$RIG_DIR/seventh.out" '^phone 6 → slot 5 ' 5
rig_phone seventh --id 77 --tone 1000 --level -20 --duration 2
wait "$six_pid"
rig_stop_capture
rig_stop_corvella
out="$RIG_DIR/seventh.out"
rig_check "six assignment lines" bash -c "[ \$(grep -c '^phone [1-6] → slot [0-5] ' '$out') -eq 6 ]"
rig_check "no line for the seventh phone" bash -c "! grep -q '^phone 77 ' '$out'"
rig_check "no ack for the seventh phone" [ "$(rig_phone_acks seventh 77)" = 0 ]
rig_check "six phones got acks" bash -c "[ \$(sed -nE 's/.*acks ([0-9]+);.*/\1/p' '$RIG_DIR/six.phone') -gt 0 ]"
report=$(rig_analyse measure "$RIG_DIR/seventh.f32" --from-seconds 0 --freqs 1000)
rig_check "the seventh phone is not heard" rig_between "$(rig_value peak <<< "$report")" 0 0.001
rig_finish
