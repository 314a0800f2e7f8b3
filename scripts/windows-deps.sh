#!/usr/bin/env bash
# Builds libsodium for Windows x64 (MinGW-w64) from Debian's own source
# package, so Debian's patches apply and apt verifies the download as usual.
# apt runs with a sources list and state folders of its own under the build
# folder; nothing in the machine's apt configuration changes. The result is
# cached: a second run with the same version does nothing.
#   usage: scripts/windows-deps.sh OUT_DIR     (prints the install prefix)
set -euo pipefail
out="$(mkdir -p "$1" && cd "$1" && pwd)"
work="$out/apt"
mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial" "$work/src"

# The release this machine runs, from the same mirror its apt uses.
suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
cat > "$work/sources/debian-src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
          -o Debug::NoLocking=1 -o APT::Sandbox::User=root)

stamp="$out/sodium/.built-from"
if [ -f "$stamp" ] && [ -f "$out/sodium/lib/libsodium.a" ]; then
  echo "$out/sodium"
  exit 0
fi

echo "fetching libsodium's Debian source package" >&2
apt-get "${apt_opts[@]}" -qq update >&2
(cd "$work/src" && rm -rf ./* && apt-get "${apt_opts[@]}" -qq source --download-only libsodium >&2)
dsc="$(ls "$work/src"/libsodium_*.dsc | head -n1)"
# apt checked every file against the signed Sources index; dpkg-source checks
# them again against the .dsc and applies Debian's patches.
(cd "$work/src" && dpkg-source -x "$dsc" sodium-src >&2)

echo "building libsodium for MinGW-w64 (about 90 s)" >&2
(cd "$work/src/sodium-src" &&
 autoreconf -fi >/dev/null 2>&1 &&
 ./configure --host=x86_64-w64-mingw32 --disable-shared --enable-static --enable-minimal \
   --disable-dependency-tracking --prefix="$out/sodium" >/dev/null &&
 make -j"$(nproc)" >/dev/null && make install >/dev/null)
basename "$dsc" > "$stamp"
echo "$out/sodium"
