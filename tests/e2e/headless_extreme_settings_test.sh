#!/usr/bin/env bash
# trees: plain address
# Numbers from a hand-edited settings file never reach the speakers beyond what the window's
# controls offer: a reverb of 1e30 plays as 100 %, a noise filter threshold of -1e30 dB as -80 dB,
# an auto-level of 1e30 as 100 %, and the tone comes out at a sane level. The file keeps its
# text as written.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

mkdir -p "$XDG_CONFIG_HOME/corvella"
settings="$XDG_CONFIG_HOME/corvella/settings.json"
text='{"dev.1.reverb": 1e30, "dev.1.level": 1e30, "dev.1.gate": -1e30}'
printf '%s' "$text" > "$settings"

rig_start_capture tone
rig_start_corvella run --headless || { rig_fail "Corvella did not start"; rig_finish; }
sleep 1.5
rig_phone phone --id 1 --tone 1000 --level -20 --duration 3
sleep 1
rig_stop_capture
rig_stop_corvella

out="$RIG_DIR/run.out"
rig_check "the phone's settings held within the controls' ranges" rig_has_line "$out" \
  'phone 1 → slot 0 from 127.0.0.1: volume 6 dB, auto-level 1, filter on -80 dB, reverb 100'
rig_check "the file keeps its text" [ "$(cat "$settings")" = "$text" ]
# The loudest 10 ms block of what reached the sound server, and how many blocks had sound.
read -r peak_rms loud <<<"$(python3 - "$RIG_DIR/tone.f32" <<'PY'
import array, math, sys
data = array.array("f")
data.frombytes(open(sys.argv[1], "rb").read())
left = data[0::2]
levels = [math.sqrt(sum(x * x for x in left[i:i + 480]) / 480) for i in range(0, len(left) - 480, 480)]
print(f"{max(levels, default=0):.4f} {sum(1 for level in levels if level > 0.001)}")
PY
)"
rig_check "the tone was heard ($loud blocks of 10 ms)" rig_between "$loud" 150 1000
rig_check "at a sane level (loudest block RMS $peak_rms)" rig_between "$peak_rms" 0.001 0.5
rig_finish
