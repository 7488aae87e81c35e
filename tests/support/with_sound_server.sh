#!/usr/bin/env bash
# Runs a test program against a PulseAudio server of its own (null sink "corvella_null", ALSA
# "default" playing into it), so that what it captures from the sink's monitor is its own sound
# even while other tests play beside it.
#   with_sound_server.sh PROGRAM [ARGS...]
set -uo pipefail
lib=$(cd "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib" && pwd)
# shellcheck source=../e2e/lib/sound_server.sh
. "$lib/sound_server.sh"
dir=$(mktemp -d /tmp/corvella-unit-sound.XXXXXX)
trap 'sound_server_stop "$dir"; rm -rf "$dir"' EXIT
sound_server_start pulseaudio "$dir" || { echo "the test's sound server did not start" >&2; exit 1; }
"$@"
