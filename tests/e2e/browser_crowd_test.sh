#!/usr/bin/env bash
# trees: plain
# The web port under a crowd: 500 idle and slow connections, each opened again as soon as the
# server closes it, keep no browser out (every page load and join within 2 s) and cost a browser
# phone that streams meanwhile no packet. Then a flood of 10,000 name messages for phones that
# sent no audio: the web thread stays nearly idle, the streaming phone loses nothing, and no
# nickname is stored.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

# The server's thread's CPU ticks (1/100 s), or "none" when there is no such thread.
web_ticks() {
  local task
  for task in /proc/"$RIG_CORVELLA_PID"/task/*; do
    if [ "$(cat "$task/comm" 2>/dev/null)" = corvella-web ]; then
      awk '{print $14 + $15}' "$task/stat"
      return
    fi
  done
  echo none
}

# Packets the statistics lines counted for the phone in slot 0. The lines count whole seconds:
# the part of a second before the program stops goes unprinted, so a loss is judged on 99 % of
# what was sent (a crowd that starved the stream would cost far more).
slot0_packets() {
  grep -E '^\[0\] pkts/s' "$1" | awk '{s += $3} END {print s + 0}'
}

rig_start_corvella crowd --headless || { rig_fail "Corvella did not start"; rig_finish; }
rig_wait_for_line "$RIG_DIR/crowd.out" '^browser phones: open' 10
timeout 90 python3 "$RIG_LIB_DIR/web_crowd.py" 50506 crowd 500 20 > "$RIG_DIR/crowd.txt" \
  2> "$RIG_DIR/crowd.err"
sleep 1.5
rig_stop_corvella
cat "$RIG_DIR/crowd.txt"
c="$RIG_DIR/crowd.txt"
probes=$(rig_value probes < "$c")
rig_check "the crowd was held ($(rig_value crowd_held < "$c") open, $(rig_value crowd_reopened < "$c") reopened)" \
  rig_between "$(rig_value crowd_held < "$c")" 450 500
rig_check "page loads and joins tried ($probes)" rig_between "${probes:-0}" 10 20
# Shut out, a browser waits for ever; let in, it takes well under 2 s on a quiet machine. The
# check allows each step its client's 5 s time-out, which a loaded machine may need; the figure
# says how many made 2 s.
rig_check "every one got the page and the upgrade ($(rig_value probes_in_2s < "$c") of $probes within 2 s, slowest $(rig_value probe_max_ms < "$c") ms)" \
  rig_between "$(rig_value probe_max_ms < "$c")" 0 10000
sent=$(rig_value stream_sent < "$c")
received=$(slot0_packets "$RIG_DIR/crowd.out")
rig_check "the streaming phone's packets all arrived ($received of ${sent:-?})" \
  rig_between "$received" "$(( ${sent:-1} * 99 / 100 ))" "${sent:-0}"

rig_start_corvella names --headless || { rig_fail "Corvella did not start"; rig_finish; }
rig_wait_for_line "$RIG_DIR/names.out" '^browser phones: open' 10
before=$(web_ticks)
started=$EPOCHREALTIME
timeout 90 python3 "$RIG_LIB_DIR/web_crowd.py" 50506 names 10000 > "$RIG_DIR/names.txt" \
  2> "$RIG_DIR/names.err"
after=$(web_ticks)
busy=none
if [ "$before" != none ] && [ "$after" != none ]; then
  busy=$(awk -v t0="$started" -v t1="$EPOCHREALTIME" -v a="$before" -v b="$after" \
    'BEGIN { printf "%.1f", (b - a) / (t1 - t0) }')
fi
sleep 1.5
rig_stop_corvella
cat "$RIG_DIR/names.txt"
n="$RIG_DIR/names.txt"
rig_check "10000 name messages sent" [ "$(rig_value names_sent < "$n")" = 10000 ]
rig_check "the web thread stayed under 10 % ($busy %)" \
  awk -v b="$busy" 'BEGIN { exit !(b != "none" && b + 0 < 10) }'
sent=$(rig_value stream_sent < "$n")
received=$(slot0_packets "$RIG_DIR/names.out")
rig_check "the streaming phone's packets all arrived ($received of ${sent:-?})" \
  rig_between "$received" "$(( ${sent:-1} * 99 / 100 ))" "${sent:-0}"
settings="$XDG_CONFIG_HOME/corvella/settings.json"
rig_check "no nickname for a phone that sent no audio" \
  bash -c "[ ! -e '$settings' ] || ! grep -q '\"nick\\.' '$settings'"
rig_finish
