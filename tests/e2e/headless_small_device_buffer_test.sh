#!/usr/bin/env bash
# trees: plain address
# A device whose buffer holds fewer than 256 frames refuses the 128-frame period, and the
# system-default geometry is used: its period is never below 64 frames (left to itself, ALSA
# picks the device's smallest, 16 frames here, which a real device cannot be served in time),
# and a phone's tone plays. PipeWire's ALSA plugin stands in for such a device: its buffer is
# limited to 200 frames (the sound server itself hides the underruns of tiny periods).
# sound servers: pipewire
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

# 200 stereo float frames; the plugin's debug log shows each period it is asked for.
export PIPEWIRE_ALSA='{ alsa.buffer-bytes = 1600 }'
export PIPEWIRE_DEBUG='alsa.pcm:4' PIPEWIRE_LOG="$RIG_DIR/plugin.log"
rig_start_capture small
rig_start_corvella run --headless --gain 0 || { rig_fail "Corvella did not start"; rig_finish; }
unset PIPEWIRE_ALSA PIPEWIRE_DEBUG PIPEWIRE_LOG
sleep 2.5
rig_phone phone --id 1 --tone 1000 --level -20 --duration 4
rig_stop_capture
rig_stop_corvella

rig_check "the system default opened" rig_has_match "$RIG_DIR/run.out" \
  '^output: .+ @ 48000 Hz, 2 ch, buffer system default$'
periods=$(sed -nE 's/.*hw_params buffer_size:[0-9]+ period_size:([0-9]+).*/\1/p' "$RIG_DIR/plugin.log")
installed=$(tail -n 1 <<< "$periods")
echo "periods set: $(echo $periods)"
rig_check "the period installed is at least 64 frames (${installed:-none})" [ "${installed:-0}" -ge 64 ]
report=$(rig_analyse measure "$RIG_DIR/small.f32" --settle 0.25 --freqs 1000)
echo "$report"
active=$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" \
  "$(rig_value active_start <<< "$report")" "$(rig_value active_end <<< "$report")")
rig_check "tone heard for $active s in one piece" rig_between "$active" 2 4.6
rig_finish
