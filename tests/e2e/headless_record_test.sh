#!/usr/bin/env bash
# trees: plain address thread
# --record appends exactly the payloads of the phone in slot 0, never truncates, and an
# unusable recording path changes nothing else.
set -u
. "$CORVELLA_E2E_LIB/audio_rig.sh"
rig_enter_netns "$0" "$@"
rig_init

source_file="$RIG_DIR/voice.f32"
python3 - "$source_file" <<'PY'
import random, struct, sys
random.seed(7)
values = [random.uniform(-0.5, 0.5) for _ in range(48000)]
open(sys.argv[1], "wb").write(struct.pack("<%df" % len(values), *values))
PY
record="$RIG_DIR/take.f32"

record_once() {  # record_once NAME
  rig_start_corvella "$1" --headless --record "$record" || { rig_fail "Corvella did not start"; return; }
  rig_phone_background "$1-slot0" --id 1 --file "$source_file"
  local first=$RIG_PHONE_PID
  rig_wait_for_line "$RIG_DIR/$1.out" '^phone 1 → slot 0 ' 5
  rig_phone "$1-slot1" --id 2 --tone 500 --duration 0.8
  wait "$first"
  sleep 0.3
  rig_stop_corvella
}

record_once first
rig_check "the recording holds the slot-0 stream exactly" cmp -s "$source_file" "$record"
record_once second
rig_check "a second run appends" cmp -s <(cat "$source_file" "$source_file") "$record"

rig_start_corvella unwritable --headless --record "$RIG_DIR/missing/dir/take.f32" ||
  rig_fail "Corvella did not start with an unusable recording path"
rig_phone unwritable --id 1 --tone 500 --duration 0.5
rig_wait_for_line "$RIG_DIR/unwritable.out" '^\[0\] pkts/s ' 3
rig_stop_corvella
rig_check "runs and receives without the recording" rig_has_match "$RIG_DIR/unwritable.out" '^phone 1 → slot 0 '
rig_check "says nothing about the recording" bash -c "! grep -qi 'record' '$RIG_DIR/unwritable.err' '$RIG_DIR/unwritable.out'"
rig_finish
