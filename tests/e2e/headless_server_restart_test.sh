#!/usr/bin/env bash
# trees: plain address thread
# The sound server dies while a phone sings, then comes back: one line says that the output was
# lost, nothing floods the log and nothing spins meanwhile; once the server is back the output
# line appears again, the phone keeps its slot and its tone is heard again.
# sound servers: pulseaudio pipewire
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

cpu_ticks() { awk '{print $14 + $15}' "/proc/$RIG_CORVELLA_PID/stat"; }
err="$RIG_DIR/run.err"
out="$RIG_DIR/run.out"
lost_line='audio: output lost; Corvella keeps trying to reopen it every second'

rig_start_capture before
rig_start_corvella run --headless --gain 0 || { rig_fail "Corvella did not start"; rig_finish; }
sleep 2.5   # the sound server settles its new stream first
rig_phone_background phone --id 1 --tone 1000 --level -20 --duration 60
phone_pid=$RIG_PHONE_PID
rig_wait_for_line "$out" '^phone 1 → slot 0 ' 5
sleep 2
rig_stop_capture

rig_kill_sound_server
rig_wait_for_line "$err" "^$lost_line\$" 10
sleep 1
# While the server is away: no line per try, and the program idles.
lines_then=$(wc -l < "$err")
ticks_then=$(cpu_ticks)
sleep $((3 * RIG_SLOW))
outage_ticks=$(( $(cpu_ticks) - ticks_then ))
outage_lines=$(( $(wc -l < "$err") - lines_then ))

rig_restart_sound_server || rig_fail "the sound server did not start again"
rig_start_capture after
back=no
for _ in $(seq $((50 * RIG_SLOW))); do
  [ "$(grep -c '^output: ' "$out")" -ge 2 ] && { back=yes; break; }
  sleep 0.1
done
reopened_at=$(( $(stat -c %s "$RIG_DIR/after.f32") / 8 ))
sleep 3
rig_stop_capture
stats_after=$(sed -n '/^output: /{x;s/^/x/;x};x;/^xx/{x;/^\[0\] pkts\/s /p;x};x' "$out" | wc -l)
kill "$phone_pid"
wait "$phone_pid" 2>/dev/null
rig_stop_corvella

echo "--- stderr"; cat "$err"
rig_check "one line says the output was lost" [ "$(grep -cFx "$lost_line" "$err")" -eq 1 ]
rig_check "no line per reopen try ($outage_lines lines in ${RIG_SLOW}x3 s)" [ "$outage_lines" -eq 0 ]
# A busy loop would take 300 ticks of the 3 seconds.
rig_check "no busy loop while the server is away ($outage_ticks ticks in ${RIG_SLOW}x3 s)" \
  [ "$outage_ticks" -le $((30 * RIG_SLOW)) ]
rig_check "the output line is printed again" [ "$back" = yes ]
output_lines=$(grep '^output: ' "$out" | sort -u | wc -l)
rig_check "the same output line both times" [ "$output_lines" -eq 1 ]
rig_check "the phone kept its slot (one assignment line)" [ "$(grep -c '^phone ' "$out")" -eq 1 ]
rig_check "slot 0 still served after the reopen ($stats_after statistics lines)" [ "$stats_after" -ge 2 ]

report=$(rig_analyse measure "$RIG_DIR/before.f32" --from-seconds 0 --freqs 1000)
rig_check "tone heard before the server died" \
  rig_between "$(rig_value amp_max_1000 <<< "$report")" 0.05 1
report=$(rig_analyse measure "$RIG_DIR/after.f32" \
  --from-seconds "$(python3 -c "print($reopened_at / 48000)")" --freqs 1000)
echo "$report"
rig_check "tone heard again after the server came back" \
  rig_between "$(rig_value amp_max_1000 <<< "$report")" 0.05 1
rig_finish
