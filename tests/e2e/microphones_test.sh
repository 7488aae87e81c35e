#!/usr/bin/env bash
# sound servers: pipewire
# The singers as microphones: two phones sing 440 and 660 Hz. pw-record from "Corvella singer 1"
# hears 440 Hz only, parecord from corvella_singer_2 660 Hz only, and arecord through the
# package's ALSA devices gets 440 Hz on channel 1 of "Corvella singers", 660 Hz on channel 2 and
# silence on 3 to 6. The sources never become the default microphone. After PipeWire restarts
# the same holds; with "microphones": false in the settings nothing is published. A singer's
# nickname shows in the description of that singer's source. The ALSA devices are capture-only.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

source_dir=$(cd "$CORVELLA_E2E_LIB/../../.." && pwd)
out="$RIG_DIR/run.out"
published='^microphones: "Corvella singers" \(6 channels, singer k on channel k\) and "Corvella singer 1" … "Corvella singer 6" as PipeWire sources$'
lost_line='microphones: PipeWire went away; Corvella publishes them again when it is back'

# ALSA reads the rig's configuration and then the package's devices.
alsa_config="$RIG_DIR/alsa-with-corvella.conf"
alsa_config_for_rig() {
  cat "$ALSA_CONFIG_PATH" "$source_dir/data/alsa/50-corvella.conf" > "$alsa_config"
}

# capture NAME: three seconds from each of the three clients at once.
capture() {
  local name=$1
  e2e_waiting "three captures from the sources ($name)"
  timeout 4 pw-record --target corvella_singer_1 --format f32 --rate 48000 --channels 1 \
    "$RIG_DIR/$name-singer1.wav" 2> "$RIG_DIR/$name-pw-record.err" &
  local pw=$!
  timeout 4 parecord -d corvella_singer_2 --raw --format=float32le --rate=48000 --channels=1 \
    > "$RIG_DIR/$name-singer2.f32" 2> "$RIG_DIR/$name-parecord.err" &
  local pa=$!
  ALSA_CONFIG_PATH=$alsa_config timeout 6 arecord -q -D corvella_singers -f FLOAT_LE -r 48000 \
    -c 6 -t raw -d 3 "$RIG_DIR/$name-all.f32" 2> "$RIG_DIR/$name-arecord.err"
  wait "$pw" "$pa"
  sox -q "$RIG_DIR/$name-singer1.wav" -t f32 "$RIG_DIR/$name-singer1.f32" 2>/dev/null
  local c
  for c in 1 2 3 4 5 6; do
    sox -q -t f32 -r 48000 -c 6 "$RIG_DIR/$name-all.f32" -t f32 -c 1 "$RIG_DIR/$name-all$c.f32" \
      remix "$c" 2>/dev/null
  done
}

# amplitudes FILE: "A440 A660 RMS" of a mono capture, after its first half second (the
# sources prime their buffer first).
amplitudes() {
  local report
  report=$(rig_analyse measure "$1" --channels 1 --from-seconds 0.5 --freqs 440,660)
  echo "$(rig_value amp_440 <<< "$report") $(rig_value amp_660 <<< "$report")" \
    "$(rig_value rms_left <<< "$report")"
}

# hears FILE TONE: the tone at a singing level, the other singer's 24 dB or more below it (a
# source that carried both would have them at about the same level; what lies below is the
# splatter of a capture's own dropouts on a loaded machine).
hears() {
  local a440 a660 rms want other
  read -r a440 a660 rms < <(amplitudes "$1")
  if [ "$2" = 440 ]; then want=$a440 other=$a660; else want=$a660 other=$a440; fi
  echo "  $1: 440 Hz $a440, 660 Hz $a660, rms $rms"
  rig_between "$want" 0.1 1 && rig_between "$other" 0 0.02
}

silent() {
  local a440 a660 rms
  read -r a440 a660 rms < <(amplitudes "$1")
  echo "  $1: rms $rms"
  rig_between "$rms" 0 0.0005
}

check_captures() {
  local name=$1
  capture "$name"
  rig_check "$name: pw-record from singer 1 hears 440 Hz only" hears "$RIG_DIR/$name-singer1.f32" 440
  rig_check "$name: parecord from singer 2 hears 660 Hz only" hears "$RIG_DIR/$name-singer2.f32" 660
  rig_check "$name: arecord channel 1 of all singers hears 440 Hz only" \
    hears "$RIG_DIR/$name-all1.f32" 440
  rig_check "$name: arecord channel 2 of all singers hears 660 Hz only" \
    hears "$RIG_DIR/$name-all2.f32" 660
  local c
  for c in 3 4 5 6; do
    rig_check "$name: arecord channel $c (a free slot) is silent" silent "$RIG_DIR/$name-all$c.f32"
  done
}

sources_listed() {
  pactl list sources short 2>/dev/null | awk '{print $2}' | grep -c '^corvella_singer'
}

alsa_config_for_rig
# The package's ALSA devices are inputs only: listed for capture, not for playback, and a
# playback open fails (so PortAudio offers them to no one as an output).
alsa_devices() {  # alsa_devices aplay|arecord: the device names the tool lists
  ALSA_CONFIG_PATH=$alsa_config "$1" -L 2>/dev/null | grep -c '^corvella_singer'
}
rig_check "arecord -L lists the seven devices" [ "$(alsa_devices arecord)" -eq 7 ]
rig_check "aplay -L lists none of them" [ "$(alsa_devices aplay)" -eq 0 ]
rig_check "a playback open of corvella_singers fails" sh -c \
  "! ALSA_CONFIG_PATH='$alsa_config' timeout 5 aplay -q -D corvella_singers -d 1 /dev/zero 2>/dev/null"
# Phone 1 has a nickname with a space in it: its source's description carries it.
mkdir -p "$XDG_CONFIG_HOME/corvella"
printf '{"nick.1": "Anna Maria"}\n' > "$XDG_CONFIG_HOME/corvella/settings.json"
rig_start_corvella run --headless || { rig_fail "Corvella did not start"; rig_finish; }
rig_wait_for_line "$out" "$published" 10 || rig_fail "no line names the sources"
listening_at=$(grep -n '^listening on udp :' "$out" | cut -d: -f1)
published_at=$(grep -nE "$published" "$out" | head -1 | cut -d: -f1)
rig_check "the sources are named after the listening line" [ "${published_at:-0}" -gt "$listening_at" ]
rig_check "seven sources listed by pactl" [ "$(sources_listed)" -eq 7 ]
pactl list sources > "$RIG_DIR/sources.txt"
for k in 1 2 3 4 5 6; do
  rig_check "singer $k's description" grep -qx $'\tDescription: Corvella singer '"$k" "$RIG_DIR/sources.txt"
done
rig_check "the six-channel source's description" \
  grep -qx $'\tDescription: Corvella singers' "$RIG_DIR/sources.txt"
rig_check "the six-channel source's channels in ALSA's order" \
  grep -qx $'\tChannel Map: front-left,front-right,rear-left,rear-right,front-center,lfe' \
  "$RIG_DIR/sources.txt"
rig_check "the default microphone is not one of them" \
  sh -c '! pactl info | grep -q "^Default Source: corvella_singer"'

rig_phone_background low --id 1 --tone 440 --duration 90
rig_wait_for_line "$out" '^phone 1 → slot 0 ' 5 || rig_fail "phone 1 did not take slot 0"
rig_phone_background high --id 2 --tone 660 --duration 90
rig_wait_for_line "$out" '^phone 2 → slot 1 ' 5 || rig_fail "phone 2 did not take slot 1"
e2e_wait $((5 * RIG_SLOW)) "the nickname in singer 1's description" \
  sh -c 'pactl list sources | grep -q "Description: Corvella singer 1 (Anna Maria)$"' ||
  rig_fail "singer 1's description does not carry the nickname"
rig_check "singer 2's description has no nickname" \
  sh -c 'pactl list sources | grep -q "Description: Corvella singer 2$"'
check_captures first

rig_kill_sound_server
rig_wait_for_line "$out" "^$lost_line\$" 10 || rig_fail "no line says PipeWire went away"
rig_restart_sound_server || rig_fail "PipeWire did not start again"
alsa_config_for_rig
e2e_wait $((15 * RIG_SLOW)) "the sources' line a second time" \
  sh -c "[ \$(grep -cE '$published' '$out') -ge 2 ]" || rig_fail "the sources did not come back"
rig_check "the loss is reported once" [ "$(grep -cFx "$lost_line" "$out")" -eq 1 ]
rig_check "seven sources listed again" [ "$(sources_listed)" -eq 7 ]
sleep 1
check_captures restarted
rig_stop_corvella

# Switched off: the program runs as before and publishes nothing.
printf '{"microphones": false}\n' > "$XDG_CONFIG_HOME/corvella/settings.json"
out="$RIG_DIR/off.out"
rig_start_corvella off --headless || { rig_fail "Corvella did not start with the switch off"; rig_finish; }
rig_wait_for_line "$out" '^microphones are off: "microphones" is false in settings.json$' 10 ||
  rig_fail "no line says the microphones are off"
sleep 1
rig_check "nothing is published with the switch off" [ "$(sources_listed)" -eq 0 ]
rig_check "the output plays with the switch off" grep -q '^output: ' "$out"
rig_stop_corvella
echo "--- stdout"; grep -v '[█▀▄]' "$RIG_DIR/run.out" | grep -v '^\[' | head -20
rig_finish
