#!/usr/bin/env bash
# trees: plain address thread
# The settings file survives a hostile disk: killed (kill -9) at random moments while saving,
# it is always whole, valid JSON; a read-only directory and a full file system fail the save
# without touching the file, and the store saves once the disk allows it again.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root for private mounts"
build=$(dirname "${CORVELLA_BIN:?}")
while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
DRIVER=$build/tests/settings/settings_driver
[ -x "$DRIVER" ] || fail "settings_driver not found at $DRIVER"
WORK=$(mktemp -d /tmp/corvella-settings-disk.XXXXXX)
DRIVER_PID=
cleanup() {
  [ -n "$DRIVER_PID" ] && kill -KILL "$DRIVER_PID" 2>/dev/null && wait "$DRIVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# kill -9 while saving a 1 MiB file in a loop: every other round aims at the write itself (the
# kill follows the temporary file's creation within 0.2 ms), the others at random moments. After
# each kill settings.json must parse, and the two keys the loop writes must agree.
mkdir -p "$WORK/kill"
# The sanitizer trees run fewer rounds: their slower saves add time, not cases.
rounds=30
[ -n "${CORVELLA_SANITIZE:-}" ] && rounds=10
python3 - "$DRIVER" "$WORK/kill/settings.json" "$rounds" <<'PY' || fail "settings.json was not whole after a kill"
import json, os, random, subprocess, sys, time
driver, path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
temp = path[: -len(".json")] + ".tmp"
in_write = 0
saved_once = False
for round in range(rounds):
    if os.path.exists(temp):
        os.unlink(temp)
    child = subprocess.Popen([driver, path], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    child.stdin.write(b"churn\n")
    child.stdin.flush()
    if round % 2 == 0:
        deadline = time.monotonic() + 10
        while not os.path.exists(temp) and time.monotonic() < deadline:
            pass
        time.sleep(random.uniform(0, 0.0002))
    else:
        time.sleep(random.uniform(0.01, 0.15))
    child.kill()
    child.wait()
    in_write += os.path.exists(temp)
    if not saved_once and not os.path.exists(path):
        continue  # killed before the very first save finished (a slow build may take rounds)
    saved_once = True
    data = json.load(open(path, encoding="utf-8"))
    fill, n = data["fill"], data["n"]
    assert len(fill) == 1 << 20 and fill == fill[0] * len(fill), f"round {round}: torn value"
    assert fill[0] == chr(ord("a") + n % 26), f"round {round}: values from two saves"
print(f"ok: {rounds} kills during saves, {in_write} of them in the middle of writing the "
      "temporary file: settings.json always whole")
PY

# The rest runs in a private mount namespace: a read-only directory, then a full file system.
cat >"$WORK/disk.sh" <<'INNER'
set -euo pipefail
driver=$1 dir=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
ask() {  # sends one command, prints the driver's answer
  echo "$1" >&"${DRV[1]}"
  local answer
  read -r answer <&"${DRV[0]}"
  echo "$answer"
}
start_driver() {
  coproc DRV { "$driver" "$1"; }
  local ready
  read -r ready <&"${DRV[0]}"
  [ "$ready" = ready ] || fail "settings_driver did not start"
}
stop_driver() {
  exec {DRV[1]}>&-
  wait "$DRV_PID"
}

# A read-only directory: the save fails and the file stays as it was.
mkdir -p "$dir/ro/corvella"
printf '{\n  "nick.1": "old"\n}' >"$dir/ro/corvella/settings.json"
cp "$dir/ro/corvella/settings.json" "$dir/before.json"
mount --bind "$dir/ro" "$dir/ro"
mount -o remount,bind,ro "$dir/ro"
start_driver "$dir/ro/corvella/settings.json"
echo 'set nick.1 "new"' >&"${DRV[1]}"
[ "$(ask save)" = dirty ] || fail "a save into a read-only directory claimed success"
cmp -s "$dir/before.json" "$dir/ro/corvella/settings.json" || fail "read-only: the file changed"
mount -o remount,bind,rw "$dir/ro"
[ "$(ask save)" = saved ] || fail "the save did not succeed once the directory was writable"
stop_driver
grep -q '"nick.1": "new"' "$dir/ro/corvella/settings.json" || fail "read-only: the edit was lost"
echo "ok: read-only directory: file untouched, saved once writable"

# A full file system: the save fails, the old file stays whole, the partial temporary file is
# removed (giving its space back), and the next save after space is freed succeeds.
mkdir -p "$dir/full"
mount -t tmpfs -o size=256k tmpfs "$dir/full"
mkdir -p "$dir/full/corvella"
printf '{\n  "nick.1": "old"\n}' >"$dir/full/corvella/settings.json"
dd if=/dev/zero of="$dir/full/filler" bs=4k 2>/dev/null || true
start_driver "$dir/full/corvella/settings.json"
echo 'fill nick.1 200000' >&"${DRV[1]}"
[ "$(ask save)" = dirty ] || fail "a save onto a full file system claimed success"
cmp -s "$dir/before.json" "$dir/full/corvella/settings.json" || fail "full: the file changed"
[ ! -e "$dir/full/corvella/settings.tmp" ] || fail "full: the partial temporary file was left"
rm "$dir/full/filler"
[ "$(ask save)" = saved ] || fail "the save did not succeed once space was freed"
stop_driver
python3 -c 'import json,sys; assert len(json.load(open(sys.argv[1]))["nick.1"]) == 200000' \
  "$dir/full/corvella/settings.json" || fail "full: the saved file is not whole"
umount "$dir/full"
echo "ok: full file system: file untouched, saved once space was freed"
INNER
unshare -m --propagation private bash "$WORK/disk.sh" "$DRIVER" "$WORK"
echo "PASS"
