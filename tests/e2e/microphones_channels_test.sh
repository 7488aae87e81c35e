#!/usr/bin/env bash
# sound servers: pipewire
# trees: plain
# Any channel count on "Corvella singers": six phones sing six tones, and arecord opens the
# package's ALSA device corvella_singers with 1 … 6 and 8 channels at once. With N channels,
# channel k carries singer k alone (the other five tones at least 40 dB below it) for k up to
# N and 6; channels past the sixth are silent. A game opens as many channels as it has players:
# none of them may get a mix of singers or lose one. Prints the table of what each channel
# carried.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

source_dir=$(cd "$CORVELLA_E2E_LIB/../../.." && pwd)
out="$RIG_DIR/run.out"
published='^microphones: "Corvella singers" \(6 channels, singer k on channel k\)'
# Singer k sings tones[k-1]: 70 Hz or more apart, and none a low harmonic of another.
tones=(300 370 450 530 610 690)
counts=(1 2 3 4 5 6 8)
alsa_config="$RIG_DIR/alsa-with-corvella.conf"
cat "$ALSA_CONFIG_PATH" "$source_dir/data/alsa/50-corvella.conf" > "$alsa_config"

rig_start_corvella run --headless || { rig_fail "Corvella did not start"; rig_finish; }
rig_wait_for_line "$out" "$published" 10 || { rig_fail "no line names the sources"; rig_finish; }
for k in 1 2 3 4 5 6; do
  rig_phone_background "phone$k" --id "$k" --tone "${tones[k - 1]}" --duration 40
  rig_wait_for_line "$out" "^phone $k → slot $((k - 1)) " 5 ||
    { rig_fail "phone $k did not take slot $((k - 1))"; rig_finish; }
done
# The sources prime their buffers once a phone is in its slot.
sleep 1

# All the captures at once, three seconds each (their first half second is left out).
e2e_waiting "arecord on corvella_singers with ${counts[*]} channels"
pids=()
for n in "${counts[@]}"; do
  ALSA_CONFIG_PATH=$alsa_config timeout 8 arecord -q -D corvella_singers -f FLOAT_LE -r 48000 \
    -c "$n" -t raw -d 3 "$RIG_DIR/c$n.f32" 2> "$RIG_DIR/c$n-arecord.err" &
  pids+=($!)
done
for i in "${!counts[@]}"; do
  wait "${pids[i]}" || rig_fail "arecord with ${counts[i]} channels failed (status $?)"
done

freqs=$(IFS=,; echo "${tones[*]}")
# carries N K: the line of the table for channel K of the capture with N channels.
carries() {
  sed -n "s/^channel=$2 //p" "$RIG_DIR/c$1.table"
}
# alone N K: channel K is singer K, at a singing level, the others 40 dB or more below.
alone() {
  local row tone amp isolation
  row=$(carries "$1" "$2")
  tone=$(sed -nE 's/.*tone=([0-9]+).*/\1/p' <<< "$row")
  amp=$(sed -nE 's/.*amp=([0-9.]+).*/\1/p' <<< "$row")
  isolation=$(sed -nE 's/.*isolation_db=([0-9.]+).*/\1/p' <<< "$row")
  [ "$tone" = "$2" ] && rig_between "$amp" 0.05 1 && rig_between "$isolation" 40 99
}
silent() {  # silent N K
  local rms
  rms=$(carries "$1" "$2" | sed -nE 's/.*rms=([0-9.]+).*/\1/p')
  rig_between "${rms:-1}" 0 0.0005
}
echo "channels opened | channel: singers it carries (amplitude of the strongest, dB to the next)"
for n in "${counts[@]}"; do
  python3 "$CORVELLA_E2E_LIB/channel_tones.py" "$RIG_DIR/c$n.f32" --channels "$n" \
    --freqs "$freqs" --from-seconds 0.5 --seconds 2 > "$RIG_DIR/c$n.table"
  awk -v n="$n" '{
      split($0, f, /[ =]/)
      if (f[4] == 0) cell = sprintf("%s: - (rms %s)", f[2], f[10])
      else cell = sprintf("%s: s%s (%.3f, %s)", f[2], f[12], f[6], f[8])
      row = row (NR > 1 ? " | " : "") cell
    } END { printf "%d | %s\n", n, row }' "$RIG_DIR/c$n.table"
  for ((k = 1; k <= n; k++)); do
    if [ "$k" -le 6 ]; then
      rig_check "$n channels: channel $k is singer $k alone" alone "$n" "$k"
    else
      rig_check "$n channels: channel $k is silent" silent "$n" "$k"
    fi
  done
done
rig_stop_corvella
rig_finish
