#!/usr/bin/env bash
# trees: plain
# sound servers: pipewire
# PipeWire's session manager (WirePlumber) dies while a phone sings, the rest of PipeWire runs on:
# nothing links the output or the microphones any more. Within 5 s one line says the output
# stalled and one that the microphones lost their session manager, each once. Within 5 s of
# WirePlumber's return the output is linked again and the phone's tone is heard, the output and
# microphones' lines are printed again, and a recorder that asked for "Corvella singer 1" while
# it was away is linked to it and hears the tone. The same when WirePlumber is started again at
# once (a restart), with a recorder that asks after its return.
#
# WirePlumber 0.4 takes up no node that had played before it started (it sets the node's format
# again and waits for ports that never change), and while one such node waits it links nothing at
# all. A desktop's sound-card sinks belong to WirePlumber and come back new with it; the rig's
# null sink belongs to pipewire and would outlive it, so this test gives WirePlumber a sink of its
# own, "corvella_wp", which outranks the rig's and is the one everything plays into.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

sound="$RIG_DIR/sound"
out="$RIG_DIR/run.out"
err="$RIG_DIR/run.err"
stalled_line='audio: output stalled: the sound server has taken nothing for 2 s (is its session manager, such as WirePlumber, running?); Corvella plays on once it is taken again'
mics_line="microphones: PipeWire's session manager went away, so nothing is linked to them; Corvella publishes them again when it is back"

mkdir -p "$sound/pw-config/wireplumber/main.lua.d" "$sound/pw-config/wireplumber/scripts"
echo 'load_script("corvella-wp-sink.lua")' > "$sound/pw-config/wireplumber/main.lua.d/90-corvella-wp-sink.lua"
cat > "$sound/pw-config/wireplumber/scripts/corvella-wp-sink.lua" <<'LUA'
corvella_wp_sink = Node("adapter", {
  ["factory.name"] = "support.null-audio-sink",
  ["node.name"] = "corvella_wp",
  ["node.description"] = "Corvella test sink of the session manager",
  ["media.class"] = "Audio/Sink",
  ["audio.rate"] = 48000,
  ["audio.channels"] = 2,
  ["audio.position"] = "FL,FR",
  ["monitor.channel-volumes"] = true,
  ["priority.session"] = 3000,
})
corvella_wp_sink:activate(Feature.Proxy.BOUND)
LUA

# wireplumber_kill: it dies at once (the shell does not announce it).
wireplumber_kill() {
  local pid
  pid=$(cat "$sound/wireplumber.pid")
  disown "$pid" 2>/dev/null
  kill -KILL "$pid"
  e2e_wait 5 "wireplumber to end" sh -c "! kill -0 $pid 2>/dev/null"
}
# wireplumber_start: as the rig starts it, into the same log; the rig's clean-up stops it.
wireplumber_start() {
  env -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR HOME="$sound/pw-home" \
    XDG_RUNTIME_DIR="$sound/pw-run" XDG_CONFIG_HOME="$sound/pw-config" \
    XDG_STATE_HOME="$sound/pw-state" DBUS_SESSION_BUS_ADDRESS="unix:path=$sound/pw-run/bus" \
    wireplumber </dev/null >>"$sound/wireplumber.log" 2>&1 &
  echo $! > "$sound/wireplumber.pid"
}
links() { pw-link -l 2>/dev/null; }
# linked SOURCE_PORT TARGET: a link from the port to a port of TARGET.
linked() { links | grep -A3 -- "^$1\$" | grep -q -- "|-> $2:"; }
output_linked() { linked 'ALSA Playback:output_FL' corvella_wp; }
default_sink_is_ours() { pactl info 2>/dev/null | grep -q '^Default Sink: corvella_wp$'; }
# capture NAME SECONDS: the session manager's sink as heard, a fresh client each time.
capture() {
  timeout "$2" parec -d corvella_wp.monitor --raw --format=float32le --rate=48000 --channels=2 \
    --latency-msec=20 > "$RIG_DIR/$1.f32" 2> "$RIG_DIR/$1-parec.err"
}
tone_level() {  # tone_level FILE: the 1000 Hz tone's largest amplitude after the first 0.5 s
  rig_analyse measure "$1" --from-seconds 0.5 --freqs 1000 | rig_value amp_max_1000
}
recorder() {  # recorder NAME: pw-record from "Corvella singer 1" in the background, as node NAME
  timeout 60 pw-record -P "{ node.name = \"$1\" }" --target corvella_singer_1 --format f32 \
    --rate 48000 --channels 1 \
    "$RIG_DIR/$1.wav" 2> "$RIG_DIR/$1-pw-record.err" &
  RECORDER_PID=$!
  RIG_PIDS+=("$RECORDER_PID")
}
since() { echo $(( ($(e2e_now_us) - $1) / 1000 )); }  # milliseconds since a time in us

wireplumber_kill
wireplumber_start
e2e_wait 10 "the session manager's sink as the default" default_sink_is_ours ||
  { rig_fail "WirePlumber's own sink did not become the default"; rig_finish; }

rig_start_corvella run --headless --gain 0 || { rig_fail "Corvella did not start"; rig_finish; }
rig_phone_background phone --id 1 --tone 1000 --level -20 --duration 90
rig_wait_for_line "$out" '^phone 1 → slot 0 ' 5 || rig_fail "the phone did not take slot 0"
e2e_wait 5 "the output linked to the session manager's sink" output_linked ||
  rig_fail "the output is not linked at the start"
recorder before
e2e_wait 5 "the first recorder linked to singer 1" linked 'corvella_singer_1:capture_MONO' before ||
  rig_fail "the first recorder is not linked"
capture before 2
rig_check "tone heard before WirePlumber dies" rig_between "$(tone_level "$RIG_DIR/before.f32")" 0.05 1

# has_lines FILE LINE COUNT: LINE occurs COUNT times or more in FILE.
has_lines() { [ "$(grep -cFx -- "$2" "$1")" -ge "$3" ]; }
notices() { cat "$out" "$err" | grep -cv '^\['; }  # lines other than the statistics
# said N: notes when the N-th outage's two lines are first seen (mics_at, stall_at: ms since the
# kill); true once both are.
said() {
  [ -n "$mics_at" ] || { has_lines "$out" "$mics_line" "$1" && mics_at=$(since "$killed_at"); }
  [ -n "$stall_at" ] || { has_lines "$err" "$stalled_line" "$1" && stall_at=$(since "$killed_at"); }
  [ -n "$mics_at" ] && [ -n "$stall_at" ]
}
# relinked RECORDER: notes when the output and singer 1's link to RECORDER are first seen
# (output_at, recorder_at: ms since WirePlumber's start); true once both are.
relinked() {
  [ -n "$output_at" ] || { output_linked && output_at=$(since "$back_at"); }
  [ -n "$recorder_at" ] ||
    { linked 'corvella_singer_1:capture_MONO' "$1" && recorder_at=$(since "$back_at"); }
  [ -n "$output_at" ] && [ -n "$recorder_at" ]
}
# seen_once AT COUNT N: a line was seen in time (AT is set) and is there N times, once an outage.
seen_once() { [ -n "$1" ] && [ "$2" -eq "$3" ]; }
said_and_relinked() {  # said_and_relinked N RECORDER: both watched at once
  local said_all=1 relinked_all=1
  said "$1" && said_all=0
  relinked "$2" && relinked_all=0
  [ "$said_all" -eq 0 ] && [ "$relinked_all" -eq 0 ]
}

# outage N AWAY: WirePlumber is killed, stays away AWAY seconds (0: it is started again at once)
# and is back; N counts the outages, this one included. While it is away a recorder asks for
# singer 1 (after its return when it is started again at once). Every wait ends 5 s after the
# kill or the start it follows.
outage() {
  local n=$1 away=$2 name=recorder$1 notices_then level report seconds
  echo "--- outage $n: WirePlumber killed, away for $away s"
  mics_at='' stall_at='' output_at='' recorder_at=''
  killed_at=$(e2e_now_us)
  wireplumber_kill
  if [ "$away" -gt 0 ]; then
    e2e_wait 5 "outage $n: the lines that say so" said "$n"
    notices_then=$(notices)
    recorder "$name"
    sleep "$away"
    rig_check "outage $n: nothing more is printed while WirePlumber is away" \
      [ "$(notices)" -eq "$notices_then" ]
    back_at=$(e2e_now_us)
    wireplumber_start
    e2e_wait 5 "outage $n: the output and singer 1 linked again" relinked "$name"
  else
    back_at=$(e2e_now_us)
    wireplumber_start
    recorder "$name"
    e2e_wait 5 "outage $n: the lines, the output and singer 1 linked again" \
      said_and_relinked "$n" "$name"
  fi
  echo "after the kill: microphones' line after ${mics_at:-no} ms, stall line after ${stall_at:-no} ms"
  echo "after WirePlumber's start: output linked again after ${output_at:-no} ms," \
    "singer 1 to the new recorder after ${recorder_at:-no} ms"
  rig_check "outage $n: a line says the output stalled, once, within 5 s" \
    seen_once "$stall_at" "$(grep -cFx "$stalled_line" "$err")" "$n"
  rig_check "outage $n: a line says the microphones lost their session manager, once, within 5 s" \
    seen_once "$mics_at" "$(grep -cFx "$mics_line" "$out")" "$n"
  rig_check "outage $n: the output is linked again within 5 s of WirePlumber's start" \
    [ -n "$output_at" ]
  rig_check "outage $n: singer 1 is linked to the new recorder within 5 s of WirePlumber's start" \
    [ -n "$recorder_at" ]
  e2e_wait 5 "outage $n: the output line again" has_lines "$out" "$output_line" $((n + 1)) &&
    echo "output line again $(since "$back_at") ms after WirePlumber's start"
  rig_check "outage $n: the output line is printed again" \
    [ "$(grep -cFx "$output_line" "$out")" -eq $((n + 1)) ]
  rig_check "outage $n: the sources are published again" \
    [ "$(grep -cFx "$published_line" "$out")" -eq $((n + 1)) ]
  capture "after$n" 3
  level=$(tone_level "$RIG_DIR/after$n.f32")
  echo "tone heard after the return: amplitude ${level:-none}"
  rig_check "outage $n: the tone is heard again" rig_between "${level:-0}" 0.05 1
  kill "$RECORDER_PID" 2>/dev/null
  wait "$RECORDER_PID" 2>/dev/null
  # The recorder's file starts with the wait for a link; its last 2 s are what it heard.
  sox -q "$RIG_DIR/$name.wav" -t f32 "$RIG_DIR/$name.f32" 2>/dev/null
  seconds=$(python3 -c "import os; print(os.path.getsize('$RIG_DIR/$name.f32') / 4 / 48000)")
  report=$(rig_analyse measure "$RIG_DIR/$name.f32" --channels 1 \
    --from-seconds "$(python3 -c "print(max(0, $seconds - 2))")" --freqs 1000)
  rig_check "outage $n: the new recorder hears singer 1's tone" \
    rig_between "$(rig_value amp_max_1000 <<< "$report")" 0.05 1
}

output_line=$(grep -m1 '^output: ' "$out")
published_line=$(grep -m1 '^microphones: "Corvella singers" ' "$out")
outage 1 3
outage 2 0
# WirePlumber 0.4 does not take up a stream it had linked before it died (the first recorder's
# own, as it did not take up the output's): what that recorder got is only shown.
echo "the recorder linked before the outages: $(linked 'corvella_singer_1:capture_MONO' before &&
  echo 'linked again' || echo 'not linked again')"
rig_check "the phone kept its slot" [ "$(grep -c '^phone ' "$out")" -eq 1 ]
kill "$RIG_PHONE_PID" 2>/dev/null
rig_stop_corvella
echo "--- stderr"; cat "$err"
echo "--- stdout"; grep -v '[█▀▄]' "$out" | grep -v '^\['
rig_finish
