#!/usr/bin/env bash
# What a musician installs: `cmake --install` of a built tree into a staging
# folder (DESTDIR) puts the program, its window module, the desktop entry and
# the icon in place, and the installed program finds its module; `cpack -G DEB`
# makes a package with the same files and the shared libraries it needs as
# dependencies. Usage: check_install.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

echo "-- cmake --install (prefix /usr, DESTDIR)"
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >"$work/install.log"
stage="$work/stage/usr"
for file in bin/korvanda lib/korvanda/korvanda-window.so share/applications/korvanda.desktop \
            share/icons/hicolor/128x128/apps/korvanda.png; do
  [ -f "$stage/$file" ] || fail "not installed: /usr/$file"
done
[ -x "$stage/bin/korvanda" ] || fail "/usr/bin/korvanda is not executable"
if [ -f "$stage/share/icons/hicolor/128x128/apps/korvanda.png" ]; then
  size="$(/usr/bin/python3 -c 'import struct, sys
head = open(sys.argv[1], "rb").read(24)
print("%dx%d" % struct.unpack(">II", head[16:24]) if head[:8] == b"\x89PNG\r\n\x1a\n" else "not a PNG")' \
    "$stage/share/icons/hicolor/128x128/apps/korvanda.png")"
  [ "$size" = 128x128 ] || fail "the icon is not a 128x128 PNG: $size"
fi
# Outputs are read whole before grep -q looks at them: under pipefail, grep -q
# leaving at the first match can end the writer with SIGPIPE and fail the line.
program_libs="$(ldd "$stage/bin/korvanda")"
module_libs="$(ldd "$stage/lib/korvanda/korvanda-window.so")"
if grep -Eq 'libwebkit2gtk|libgtk-3' <<<"$program_libs"; then
  fail "the program links the window's toolkit itself"
fi
grep -q 'libwebkit2gtk-4\.1' <<<"$module_libs" ||
  fail "the window module does not link WebKitGTK 4.1"
desktop="$stage/share/applications/korvanda.desktop"
for line in 'Name=Korvanda' 'Exec=korvanda' 'Icon=korvanda' 'Categories=AudioVideo;Audio;Midi;' \
            'StartupWMClass=Korvanda'; do
  grep -qxF "$line" "$desktop" || fail "the desktop entry lacks '$line'"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate: $desktop"
else
  echo "(desktop-file-validate not installed: entry not validated)"
fi
# The staged program runs (tests/desktop_window/headless_start.sh shows that it
# finds its module in lib/korvanda/).
grep -qx 'Korvanda [0-9.]*' <<<"$("$stage/bin/korvanda" --version)" || fail "korvanda --version"

echo "-- cpack -G DEB"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb="$(ls "$work"/deb/korvanda_*.deb 2>/dev/null | head -n1 || true)"
if [ -z "$deb" ]; then
  fail "no korvanda_*.deb made"
else
  info="$(dpkg-deb -I "$deb")"
  contents="$(dpkg-deb -c "$deb")"
  echo "$info" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\):/  \1:/p'
  depends="$(sed -n 's/^ Depends: //p' <<<"$info")"
  # dpkg-shlibdeps found the libraries of the program and of the module
  # (ALSA where the program links it: the sequencer client; libqrencode: the
  # phone page's QR codes).
  wanted=(libwebkit2gtk-4.1-0 libgtk-3-0 libc6 libstdc++6 libqrencode4)
  if grep -q 'NEEDED.*\[libasound\.so\.2\]' <<<"$(readelf -d "$stage/bin/korvanda")"; then
    wanted+=(libasound2)
  fi
  for lib in "${wanted[@]}"; do
    grep -qxF "$lib" <<<"$(sed 's/, */\n/g' <<<"$depends" | sed 's/ .*//')" ||
      fail "Depends lacks $lib: $depends"
  done
  for file in ./usr/bin/korvanda ./usr/lib/korvanda/korvanda-window.so \
              ./usr/share/applications/korvanda.desktop \
              ./usr/share/icons/hicolor/128x128/apps/korvanda.png; do
    grep -Eq " $file\$" <<<"$contents" || fail "the package lacks $file"
  done
  # The package unpacked holds a program that runs.
  dpkg-deb -x "$deb" "$work/unpacked"
  grep -qx 'Korvanda [0-9.]*' <<<"$("$work/unpacked/usr/bin/korvanda" --version)" ||
    fail "the packaged korvanda does not run"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "install and package check passed: $(basename "$deb")"
