#!/usr/bin/env bash
# trees: plain
# The Debian package, as a user gets it: built with scripts/package.sh from this build tree,
# listed, unpacked into a scratch root and run from there (--help, --process, the simulator's
# --help) with the source and build trees out of reach, then checked by the desktop's own
# validators: desktop-file-validate, appstreamcli, man, lintian.
set -uo pipefail
# Only the checks of the shared rig: nothing here runs the live program or needs the sound server.
. "$CORVELLA_E2E_LIB/audio_rig.sh"

source_dir=$(cd "$CORVELLA_E2E_LIB/../../.." && pwd)
build_dir=${CORVELLA_BUILD_DIR:?CORVELLA_BUILD_DIR is not set}
tmp=$(mktemp -d /tmp/corvella-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

deb=$("$source_dir/scripts/package.sh" "$build_dir" "$tmp/out" 2>"$tmp/package.log") || {
  cat "$tmp/package.log"
  echo "FAIL: scripts/package.sh" >&2
  exit 1
}
echo "built $deb"

# Contents: the programs, the desktop integration, the manual, the service, the licence.
dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' >"$tmp/contents"
cat "$tmp/contents"
app=org.corvella.Corvella
expected=(/usr/bin/corvella /usr/bin/corvella-phone
  /usr/share/applications/$app.desktop /usr/share/metainfo/$app.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/$app.svg
  /usr/share/man/man1/corvella.1.gz /usr/share/man/man1/corvella-phone.1.gz
  /usr/lib/systemd/user/corvella.service
  /usr/share/doc/corvella/copyright /usr/share/doc/corvella/changelog.gz
  /usr/share/alsa/alsa.conf.d/50-corvella.conf /etc/alsa/conf.d/50-corvella.conf)
for size in 16 24 32 48 64 128 256; do
  expected+=("/usr/share/icons/hicolor/${size}x$size/apps/$app.png")
done
for path in "${expected[@]}"; do
  rig_check "contains $path" grep -qxF "$path" "$tmp/contents"
done
# Outside /usr only the link that switches the ALSA devices on, as ALSA's own snippets have.
alsa_link=/etc/alsa/conf.d/50-corvella.conf
rig_check "everything under /usr but the ALSA link, nothing under /usr/local" \
  test -z "$(grep -v -e '^/usr/$' -e '^/usr/[^l]' -e '^/usr/lib/' -e '^/etc/$' -e '^/etc/alsa/$' \
    -e '^/etc/alsa/conf.d/$' -e "^$alsa_link\$" "$tmp/contents")"
rig_check "the service is not enabled" test -z "$(grep -e '\.wants/' -e '^/etc/systemd' "$tmp/contents")"
rig_check "the ALSA link points at the snippet" \
  grep -q "^l.* \.$alsa_link -> /usr/share/alsa/alsa.conf.d/50-corvella.conf\$" <(dpkg-deb -c "$deb")

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libasound2 libavahi-client3 libglfw3 libc6; do
  rig_check "depends on $library (from dpkg-shlibdeps)" grep -q "\\b$library (>=" <<<"$depends"
done
rig_check "recommends avahi-daemon" grep -qw avahi-daemon <<<"$(dpkg-deb -f "$deb" Recommends)"

# Run what was installed, from a scratch root, in an empty directory, with a bare environment.
root=$tmp/root
dpkg -x "$deb" "$root"
mkdir "$tmp/work"
installed() {  # installed PROGRAM ARGS...: runs it as installed, the exit status is kept
  (cd "$tmp/work" && env -i PATH="$root/usr/bin:/usr/bin:/bin" HOME="$tmp/work" "$@")
}
installed corvella --help >"$tmp/help.out" 2>&1
status=$?
rig_check "corvella --help exits with 0" test "$status" = 0
rig_check "corvella --help prints the usage text" grep -q '^usage: corvella \[--gain dB\]' "$tmp/help.out"
installed corvella-phone --help >"$tmp/phone-help.out" 2>&1
status=$?
rig_check "corvella-phone --help exits with 0" test "$status" = 0
rig_check "corvella-phone --help prints its usage" grep -q '^usage: corvella-phone' "$tmp/phone-help.out"

# One second of a 440 Hz tone, raw float32 as --record writes it; the installed program must
# give the same WAV as the one in the build tree.
perl -e 'print pack("f<*", map { 0.3 * sin($_ * 2 * 3.141592653589793 * 440 / 48000) } 0 .. 47999)' \
  >"$tmp/work/take.f32"
installed corvella --process take.f32 take.wav >"$tmp/process.out" 2>&1
status=$?
rig_check "corvella --process exits with 0" test "$status" = 0
rig_check "corvella --process reports the file" \
  grep -qxF "wrote take.wav: 48000 samples, volume 6 dB, gate -50 dB, level 0.6" "$tmp/process.out"
(cd "$tmp" && "$CORVELLA_BIN" --process work/take.f32 reference.wav >/dev/null)
rig_check "the installed program writes the same WAV as the build tree's" \
  cmp "$tmp/work/take.wav" "$tmp/reference.wav"
rig_check "the programs name no source-tree asset" \
  bash -c "! grep -q 'assets/' '$root/usr/bin/corvella' '$root/usr/bin/corvella-phone'"

# Desktop entry and AppStream file.
desktop=$root/usr/share/applications/$app.desktop
desktop-file-validate "$desktop" >"$tmp/desktop.out" 2>&1
status=$?
cat "$tmp/desktop.out"
rig_check "desktop-file-validate passes without a message" test "$status:$(cat "$tmp/desktop.out")" = "0:"
rig_check "the entry's icon is installed under its name" \
  test -f "$root/usr/share/icons/hicolor/256x256/apps/$(sed -n 's/^Icon=//p' "$desktop").png"
rig_check "the entry starts the installed program" \
  test -x "$root/usr/bin/$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app.metainfo.xml" >"$tmp/appstream.out" 2>&1
status=$?
cat "$tmp/appstream.out"
rig_check "appstreamcli validate passes" test "$status" = 0
rig_check "the AppStream release is the package's version" grep -q \
  "<release version=\"$(dpkg-deb -f "$deb" Version)\"" "$root/usr/share/metainfo/$app.metainfo.xml"

# Manual pages: no warning from man or groff, and every option of the program's help is there.
for page in corvella corvella-phone; do
  file=$root/usr/share/man/man1/$page.1.gz
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  rig_check "man $page renders without warnings" test -z "$warnings"
  [ -n "$warnings" ] && echo "$warnings"
  LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$file" 2>/dev/null | sed 's/‐/-/g' >"$tmp/$page.txt"
  for section in OPTIONS "EXIT STATUS" EXAMPLES; do
    rig_check "man $page has $section" grep -qx "$section" "$tmp/$page.txt"
  done
done
for page in corvella corvella-phone; do
  rig_check "man $page finds the installed page" \
    test "$(MANPATH=$root/usr/share/man man -w "$page" 2>/dev/null)" = \
    "$root/usr/share/man/man1/$page.1.gz"
done
for option in $(grep -o -- '--[a-z-]*' "$tmp/help.out" | sort -u); do
  rig_check "man corvella describes $option" grep -qE "^ +$option( |$)" "$tmp/corvella.txt"
done
for option in $(grep -o -- '^ *--[a-z-]*' "$tmp/phone-help.out" | sort -u); do
  rig_check "man corvella-phone describes $option" grep -qE "^ +$option( |$)" "$tmp/corvella-phone.txt"
done
for word in corvella.service "systemctl --user enable"; do
  rig_check "man corvella documents the service ($word)" grep -qF -- "$word" "$tmp/corvella.txt"
done

# The service runs the headless program.
unit=$root/usr/lib/systemd/user/corvella.service
rig_check "the service runs corvella --headless" grep -qx 'ExecStart=corvella --headless' "$unit"
rig_check "the service can be enabled for the user's session" grep -qx 'WantedBy=default.target' "$unit"
# systemd's own check, with the program at its unpacked path (systemd finds "corvella" in /usr/bin).
mkdir -m 700 "$tmp/runtime"
sed "s#^ExecStart=corvella #ExecStart=$root/usr/bin/corvella #" "$unit" >"$tmp/corvella.service"
verify=$(XDG_RUNTIME_DIR=$tmp/runtime systemd-analyze --user --man=no verify "$tmp/corvella.service" 2>&1)
status=$?
rig_check "systemd-analyze verify accepts the service without a message" test "$status:$verify" = "0:"
[ -n "$verify" ] && echo "$verify"

# lintian: no error; warnings are printed for the record.
lintian --fail-on error --display-level '>=warning' "$deb" >"$tmp/lintian.out" 2>&1
status=$?
cat "$tmp/lintian.out"
rig_check "lintian finds no error" test "$status" = 0

[ "$RIG_FAILURES" -eq 0 ] || { echo "$RIG_FAILURES check(s) failed" >&2; exit 1; }
