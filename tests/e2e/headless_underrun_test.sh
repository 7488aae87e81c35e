#!/usr/bin/env bash
# trees: plain address
# Stopping the process for a moment starves the device: the underrun line appears on standard
# error and playback resumes by itself.
# sound servers: pulseaudio pipewire
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

rig_start_capture underrun
rig_start_corvella run --headless --gain 0 || { rig_fail "Corvella did not start"; rig_finish; }
rig_phone_background phone --id 1 --tone 1000 --level -20 --duration 30
sleep 2
# A report is the line itself, or, within a second of the last one, the line with the count of
# repeats it stands for: a loaded machine may underrun at start-up already.
underrun_lines() {
  grep -cE '^audio: A buffer underrun or overrun occurred\.( \(repeated [0-9]+ more times\))?$' \
    "$RIG_DIR/run.err"
}
before=$(underrun_lines)
# The sound server notices a starved stream only once its own buffer has run dry, which can
# take a moment to be reported: up to five stops of one second each.
for attempt in 1 2 3 4 5; do
  kill -STOP "$RIG_CORVELLA_PID"
  sleep 1
  kill -CONT "$RIG_CORVELLA_PID"
  for _ in $(seq 15); do [ "$(underrun_lines)" -gt "$before" ] && break 2; sleep 0.1; done
done
echo "underrun reported after $attempt stop(s)"
stats_lines() { grep -c '^\[0\] pkts/s ' "$RIG_DIR/run.out"; }
stats_after_stop=$(( $(stats_lines) + 2 ))
stats_continue() { [ "$(stats_lines)" -ge "$stats_after_stop" ]; }
sleep 1
resumed_at=$(( $(stat -c %s "$RIG_DIR/underrun.f32") / 8 ))
sleep 2.5
# Two more statistics lines (one a second) after the stop; a loaded machine may take longer.
e2e_wait $((5 * RIG_SLOW)) "two statistics lines after the stop" stats_continue
rig_stop_capture
kill "$RIG_PHONE_PID"
wait "$RIG_PHONE_PID"
rig_stop_corvella

rig_check "underrun line after the stop" [ "$(underrun_lines)" -gt "$before" ]
report=$(rig_analyse measure "$RIG_DIR/underrun.f32" --from-seconds "$(python3 -c "print($resumed_at / 48000)")" --freqs 1000)
echo "$report"
# Whatever the sound server does right after the underrun, the tone is back within seconds.
rig_check "the tone plays again after the stop" rig_between "$(rig_value amp_max_1000 <<< "$report")" 0.05 1
rig_check "statistics continue after the stop" stats_continue
rig_finish
