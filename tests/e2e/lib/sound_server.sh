# Private sound servers for the tests, each with one null sink "corvella_null" (48 kHz stereo
# float) as the default sink and ALSA "default" playing into it; captures read its monitor
# through the PulseAudio protocol (parec), which both servers speak.
#
#   sound_server_start KIND DIR   KIND is pulseaudio or pipewire; exports the variables a
#                                 client needs and writes them to DIR/env
#   sound_server_stop DIR         stops what start started in DIR (by PID), keeps DIR
#
# PipeWire is pipewire + wireplumber (its session manager, which links streams to the sink) +
# pipewire-pulse, with a D-Bus session bus of its own: WirePlumber quits without one. After
# `pipewire` itself has died, WirePlumber has gone too and pipewire-pulse is useless: stop and
# start the whole set again. Both servers listen on unix sockets under DIR, so clients in
# network namespaces of their own reach them.

# sound_server_alsa_config DIR: ALSA's configuration from standard input, put in place whole. A
# restart writes it again while a client may be reading it: ALSA notices a change by the file's
# inode and its mtime in whole seconds, so a file rewritten in place could be read half-written
# and then kept as it was (the same second, the same inode) long after the rest was written.
sound_server_alsa_config() {
  cat > "$1/asound.conf.new" && mv -f "$1/asound.conf.new" "$1/asound.conf"
}

sound_server_wait() {  # sound_server_wait TRIES COMMAND...: polls every 50 ms
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

sound_server_start_pulseaudio() {
  local dir=$1
  mkdir -p "$dir/pulse-home" "$dir/pulse-runtime"
  chmod 700 "$dir/pulse-runtime"
  cat > "$dir/client.conf" <<CONF
autospawn = no
enable-shm = no
CONF
  # The pulseaudio package's own ALSA hook would override ~/.asoundrc, so ALSA reads only this file.
  sound_server_alsa_config "$dir" <<CONF
pcm.!default { type pulse hint { description "Default Audio Device" } }
ctl.!default { type pulse }
CONF
  local socket="$dir/pulse-runtime/native"
  # --disable-shm: PulseAudio 16 aborts when a capture and a playback share memory segments.
  HOME="$dir/pulse-home" XDG_RUNTIME_DIR="$dir/pulse-runtime" PULSE_CLIENTCONFIG="$dir/client.conf" \
    pulseaudio --daemonize=no -n --exit-idle-time=-1 --disable-shm=yes --enable-memfd=no \
      --log-target=file:"$dir/pulse.log" \
      -L "module-native-protocol-unix auth-anonymous=1 socket=$socket" \
      -L "module-null-sink sink_name=corvella_null rate=48000 channels=2 format=float32le" \
      </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/pulse.pid"
  # Programs under test find no PipeWire of the machine's own beside this server.
  export PULSE_SERVER="unix:$socket" PULSE_CLIENTCONFIG="$dir/client.conf"
  sound_server_wait 100 pactl info || { echo "pulseaudio did not start" >&2; return 1; }
  pactl set-default-sink corvella_null
  cat > "$dir/env" <<ENV
export PULSE_SERVER=unix:$socket
export PULSE_CLIENTCONFIG=$dir/client.conf
export ALSA_CONFIG_PATH=$dir/asound.conf
export PIPEWIRE_RUNTIME_DIR=$dir/no-pipewire
export CORVELLA_SOUND_SERVER_PIDS="$(cat "$dir/pulse.pid")"
ENV
}

# The directory holding PipeWire's ALSA plugins.
sound_server_pipewire_alsa_plugins() {
  local multiarch dir
  multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
  for dir in "/usr/lib/$multiarch/alsa-lib" "/opt/corvella-test/pipewire-alsa/usr/lib/$multiarch/alsa-lib"; do
    [ -f "$dir/libasound_module_pcm_pipewire.so" ] && { echo "$dir"; return 0; }
  done
  echo "PipeWire's ALSA plugin is missing (scripts/packages.sh unpacks it)" >&2
  return 1
}

sound_server_start_pipewire() {
  local dir=$1
  mkdir -p "$dir/pw-run" "$dir/pw-home" "$dir/pw-config/pipewire/pipewire.conf.d" "$dir/pw-state"
  chmod 700 "$dir/pw-run"
  # The null sink is a node of pipewire itself: it comes back with every start.
  cat > "$dir/pw-config/pipewire/pipewire.conf.d/50-corvella-null.conf" <<'CONF'
context.objects = [
    { factory = adapter
      args = {
          factory.name     = support.null-audio-sink
          node.name        = "corvella_null"
          node.description = "Corvella test sink"
          media.class      = "Audio/Sink"
          audio.rate       = 48000
          audio.channels   = 2
          audio.position   = [ FL FR ]
          monitor.channel-volumes = true
          priority.session = 2000
      }
    }
]
CONF
  # Self-contained: pipewire-alsa's /etc/alsa/conf.d/99-pipewire-default.conf is not read. The
  # plugin comes from the installed pipewire-alsa or from the copy scripts/packages.sh unpacks
  # (the package conflicts with pulseaudio, which the other rig needs).
  local plugins
  plugins=$(sound_server_pipewire_alsa_plugins) || return 1
  {
    cat <<CONF
pcm_type.pipewire { lib "$plugins/libasound_module_pcm_pipewire.so" }
ctl_type.pipewire { lib "$plugins/libasound_module_ctl_pipewire.so" }
CONF
    cat <<'CONF'
pcm.!default {
    type pipewire
    playback_node "-1"
    capture_node "-1"
    hint { show on description "Default Audio Device" }
}
ctl.!default { type pipewire }
CONF
  } | sound_server_alsa_config "$dir"
  printf 'autospawn = no\n' > "$dir/client.conf"
  # The daemons get a home, configuration and state of their own; clients only need the
  # runtime directory (pipewire's socket) and the pulse socket.
  local -a daemon_env=(env -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR HOME="$dir/pw-home"
    XDG_RUNTIME_DIR="$dir/pw-run" XDG_CONFIG_HOME="$dir/pw-config" XDG_STATE_HOME="$dir/pw-state"
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/pw-run/bus")
  "${daemon_env[@]}" dbus-daemon --session --address="unix:path=$dir/pw-run/bus" --nofork \
    --nopidfile </dev/null >"$dir/dbus.log" 2>&1 &
  echo $! > "$dir/dbus.pid"
  sound_server_wait 100 test -S "$dir/pw-run/bus" || { echo "dbus-daemon did not start" >&2; return 1; }
  # A pipewire that was killed leaves its socket behind: readiness is the new one.
  rm -f "$dir"/pw-run/pipewire-0*
  "${daemon_env[@]}" pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
  echo $! > "$dir/pipewire.pid"
  sound_server_wait 100 test -S "$dir/pw-run/pipewire-0" || { echo "pipewire did not start" >&2; return 1; }
  "${daemon_env[@]}" wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
  echo $! > "$dir/wireplumber.pid"
  "${daemon_env[@]}" pipewire-pulse </dev/null >"$dir/pipewire-pulse.log" 2>&1 &
  echo $! > "$dir/pipewire-pulse.pid"
  export PULSE_SERVER="unix:$dir/pw-run/pulse/native" PULSE_CLIENTCONFIG="$dir/client.conf"
  # Ready once WirePlumber has made the null sink the default.
  sound_server_wait 200 sh -c 'pactl info | grep -q "^Default Sink: corvella_null"' ||
    { echo "pipewire-pulse or wireplumber not ready" >&2; tail "$dir"/*.log >&2; return 1; }
  # Without its session manager no stream gets linked (players then wait forever).
  sleep 0.2
  sound_server_alive "$(cat "$dir/wireplumber.pid")" ||
    { echo "wireplumber has quit" >&2; cat "$dir/wireplumber.log" >&2; return 1; }
  cat > "$dir/env" <<ENV
export PULSE_SERVER=unix:$dir/pw-run/pulse/native
export PULSE_CLIENTCONFIG=$dir/client.conf
export ALSA_CONFIG_PATH=$dir/asound.conf
export PIPEWIRE_RUNTIME_DIR=$dir/pw-run
export CORVELLA_SOUND_SERVER_PIDS="$(cat "$dir"/{pipewire,wireplumber,pipewire-pulse}.pid | tr '\n' ' ')"
ENV
}

sound_server_start() {
  local kind=$1 dir=$2
  mkdir -p "$dir"
  case "$kind" in
    pulseaudio) sound_server_start_pulseaudio "$dir" ;;
    pipewire) sound_server_start_pipewire "$dir" ;;
    *) echo "unknown sound server '$kind' (pulseaudio or pipewire)" >&2; return 2 ;;
  esac || return 1
  # shellcheck disable=SC1091
  . "$dir/env"
}

# A daemon whose starting shell has gone may linger as a zombie, which kill -0 still finds.
sound_server_alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

sound_server_stop() {
  local dir=$1 name pid i
  for name in pipewire-pulse wireplumber pipewire dbus pulse; do
    [ -f "$dir/$name.pid" ] || continue
    pid=$(cat "$dir/$name.pid")
    kill "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do sound_server_alive "$pid" || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$dir/$name.pid"
  done
  return 0
}
