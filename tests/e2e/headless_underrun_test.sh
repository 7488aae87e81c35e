#!/usr/bin/env bash
# Stopping the process for a moment starves the device: the underrun line appears on standard
# error and playback resumes by itself.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

rig_start_capture underrun
rig_start_corvella run --headless --gain 0 || { rig_fail "Corvella did not start"; rig_finish; }
rig_phone_background phone --id 1 --tone 1000 --level -20 --duration 6
sleep 2
kill -STOP "$RIG_CORVELLA_PID"
sleep 0.5
kill -CONT "$RIG_CORVELLA_PID"
sleep 1.5
resumed_at=$(( $(stat -c %s "$RIG_DIR/underrun.f32") / 8 ))
sleep 1.5
rig_stop_capture
wait "$RIG_PHONE_PID"
rig_stop_corvella

rig_check "underrun line" rig_has_line "$RIG_DIR/run.err" 'audio: A buffer underrun or overrun occurred.'
report=$(rig_analyse measure "$RIG_DIR/underrun.f32" --from-seconds "$(python3 -c "print($resumed_at / 48000)")" --freqs 1000)
echo "$report"
rig_check "the tone plays again after the stop" rig_between "$(rig_value amp_1000 <<< "$report")" 0.05 1
rig_check "statistics continue after the stop" bash -c \
  "[ \$(grep -c '^\[0\] pkts/s ' '$RIG_DIR/run.out') -ge 4 ]"
rig_finish
