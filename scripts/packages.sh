#!/usr/bin/env bash
# Installs every Debian package Corvella and its tests need; does nothing when all are present.
set -euo pipefail

BUILD_PACKAGES=(g++ cmake pkg-config libasound2-dev libglfw3-dev libimgui-dev libstb-dev libx11-dev
  libxext-dev libxrandr-dev libfontconfig-dev libfreetype-dev libfribidi-dev nlohmann-json3-dev
  libavahi-client-dev libgtest-dev libbenchmark-dev libssl-dev libboost-dev libqrencode-dev
  libpipewire-0.3-dev
  ccache ninja-build)
# The windows' fonts: DejaVu first, Noto for every other script, colour emoji.
RUN_PACKAGES=(fonts-dejavu-core fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji libgl1-mesa-dri
  libxinerama1 libxcursor1 libxi6 libxrandr2)
# The Debian package: dpkg-shlibdeps computes its dependencies, CPack finds the binaries with file.
PACKAGE_PACKAGES=(dpkg-dev file)
TEST_PACKAGES=(pulseaudio pulseaudio-utils libasound2-plugins xvfb xauth xdotool x11-utils xcompmgr
  openbox imagemagick avahi-daemon avahi-utils dbus bind9-dnsutils iproute2 util-linux
  desktop-file-utils appstream lintian man-db systemd
  pipewire pipewire-bin wireplumber pipewire-pulse chromium zbar-tools nftables
  clang libclang-rt-14-dev
  espeak-ng sox python3 hydrogen-data alsa-utils
  gir1.2-webkit2-4.1 python3-gi firefox-esr libnss3-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio)
# Unpacked for the tests but not installed: Debian 12's pipewire-alsa conflicts with pulseaudio,
# and the tests need both sound servers. The PipeWire rig loads its ALSA plugin from here.
UNPACKED_TEST_PACKAGES=(pipewire-alsa)
UNPACKED_DIR=/opt/corvella-test

missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$p"
    fi
  done
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ "${#missing[@]}" -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "corvella setup: need root or sudo to install: ${missing[*]}" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "corvella setup: installing ${missing[*]}" >&2
  # Service packages must not try to start daemons during installation (no init system here).
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get update -qq >&2; then
    echo "corvella setup: apt-get update failed" >&2
  fi
  if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >&2; then
    echo "corvella setup: could not install: ${missing[*]}" >&2
    return 1
  fi
  mapfile -t missing < <(missing_packages "$@")
  if [ "${#missing[@]}" -ne 0 ]; then
    echo "corvella setup: still missing after apt-get: ${missing[*]}" >&2
    return 1
  fi
}

# Unpacks each package into $UNPACKED_DIR/<package> (once) without installing it.
unpack_packages() {
  local p work
  for p in "$@"; do
    [ -d "$UNPACKED_DIR/$p" ] && continue
    echo "corvella setup: unpacking $p into $UNPACKED_DIR/$p" >&2
    work=$(mktemp -d)
    if ! (cd "$work" && apt-get download -qq "$p" >&2 2>/dev/null && \
          dpkg-deb -x "$work"/"$p"_*.deb "$work/root"); then
      echo "corvella setup: could not unpack $p" >&2
      rm -rf "$work"
      return 1
    fi
    mkdir -p "$UNPACKED_DIR"
    mv "$work/root" "$UNPACKED_DIR/$p"
    rm -rf "$work"
  done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-all}" in
    run) install_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}" ;;
    package) install_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" ;;
    *) install_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
         "${TEST_PACKAGES[@]}"
       unpack_packages "${UNPACKED_TEST_PACKAGES[@]}" ;;
  esac
fi
