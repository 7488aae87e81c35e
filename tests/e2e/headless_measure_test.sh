#!/usr/bin/env bash
# trees: plain address thread
# Measure mode with the sink's monitor looped back as the phone in slot 0: slot 0's statistics
# lines report a plausible click latency.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

rig_start_capture measure
rig_start_corvella run --headless --measure || { rig_fail "Corvella did not start"; rig_finish; }
rig_check "listening line with the measure note" rig_has_line "$RIG_DIR/run.out" \
  'listening on udp :50505 as "e2e-host"  [measure mode: clicks every 1 s]'
rig_phone_background loop --id 1 --loopback-monitor corvella_null.monitor --duration 12
rig_wait_for_line "$RIG_DIR/run.out" 'voice→speaker latency' 8
sleep 2   # a few more clicks for the capture
kill "$RIG_PHONE_PID" 2>/dev/null
wait "$RIG_PHONE_PID" 2>/dev/null
rig_stop_capture
rig_stop_corvella

out="$RIG_DIR/run.out"
grep '^\[0\]' "$out"
rig_check "slot 0 lines carry the measure suffix" bash -c \
  "grep '^\[0\] pkts/s ' '$out' | grep -Evq '  ▶ (\(no click heard\)|voice→speaker latency [0-9]+\.[0-9] ms)$' && exit 1 || exit 0"
latency=$(sed -nE 's/.*  ▶ voice→speaker latency ([0-9]+\.[0-9]) ms$/\1/p' "$out" | tail -n 1)
rig_check "plausible latency (${latency:-none} ms)" rig_between "${latency:-0}" 1 800
report=$(rig_analyse measure "$RIG_DIR/measure.f32" --from-seconds 0 --freqs 1000)
rig_check "clicks are played" rig_between "$(rig_value peak <<< "$report")" 0.3 0.6
rig_finish
