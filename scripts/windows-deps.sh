#!/usr/bin/env bash
# Builds a library for Windows x64 (MinGW-w64) from Debian's own source
# package, so Debian's patches apply and apt verifies the download as usual:
# libsodium (the update check's signatures) or libqrencode (the phone page's
# QR codes), each static, into a prefix of its own under OUT_DIR.
# apt runs with a sources list and state folders of its own under the build
# folder; nothing in the machine's apt configuration changes. The result is
# cached: a second run with the same version does nothing.
#   usage: scripts/windows-deps.sh OUT_DIR [sodium|qrencode]
#          (default sodium; prints the install prefix)
set -euo pipefail
library="${2:-sodium}"
case "$library" in
  sodium)
    package=libsodium
    archive=libsodium.a
    configure=(--enable-minimal)
    ;;
  qrencode)
    package=qrencode  # the source package of libqrencode4 and libqrencode-dev
    archive=libqrencode.a
    # The library alone: no qrencode tool, so no libpng. Built without its
    # own locking (no pthread): the program makes one code at a time.
    configure=(--without-tools --without-png --disable-thread-safety)
    ;;
  *)
    echo "usage: scripts/windows-deps.sh OUT_DIR [sodium|qrencode]" >&2
    exit 2
    ;;
esac
out="$(mkdir -p "$1" && cd "$1" && pwd)"
prefix="$out/$library"
work="$out/apt"
src="$work/src/$library"
mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial" "$src"

stamp="$prefix/.built-from"
if [ -f "$stamp" ] && [ -f "$prefix/lib/$archive" ]; then
  echo "$prefix"
  exit 0
fi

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

echo "fetching $package's Debian source package" >&2
apt-get "${apt_opts[@]}" -qq update >&2
rm -rf "${src:?}"/*
if ! (cd "$src" && apt-get "${apt_opts[@]}" -qq source --download-only "$package" >&2); then
  # A mirror may lack the Debian part (debian.tar.*) of a package: then the
  # .dsc and the upstream tarball alone.
  rm -rf "${src:?}"/*
  (cd "$src" && apt-get "${apt_opts[@]}" -qq source --download-only --dsc-only "$package" >&2 &&
   apt-get "${apt_opts[@]}" -qq source --download-only --tar-only "$package" >&2)
fi
dsc="$(ls "$src/${package}"_*.dsc | head -n1)"
if ls "$src/${package}"_*.debian.tar.* >/dev/null 2>&1; then
  # apt checked every file against the signed Sources index; dpkg-source
  # checks them again against the .dsc and applies Debian's patches.
  (cd "$src" && dpkg-source -x "$dsc" tree >&2)
else
  # apt checked both against the signed Sources index; the tarball is checked
  # again against the .dsc's SHA-256 before it is unpacked.
  orig="$(ls "$src/${package}"_*.orig.tar.* | head -n1)"
  want="$(sed -n '/^Checksums-Sha256:/,/^[^ ]/p' "$dsc" | awk -v f="$(basename "$orig")" '$3 == f {print $1}')"
  echo "$want  $orig" | sha256sum -c --quiet - >&2
  echo "warning: $(basename "$dsc")'s Debian part could not be fetched;" \
       "building the upstream source without Debian's patches" >&2
  mkdir "$src/tree" && tar -xf "$orig" -C "$src/tree" --strip-components=1
fi

echo "building $package for MinGW-w64 (a minute or two)" >&2
rm -rf "$prefix"
# Through ccache when there is one, as the program's own build goes: the
# source unpacks to the same place each time, so a rebuild finds its objects.
compiler=(CC=x86_64-w64-mingw32-gcc)
if command -v ccache >/dev/null; then compiler=("CC=ccache x86_64-w64-mingw32-gcc"); fi
(cd "$src/tree" &&
 autoreconf -fi >/dev/null 2>&1 &&
 ./configure --host=x86_64-w64-mingw32 --disable-shared --enable-static "${configure[@]}" \
   "${compiler[@]}" \
   --disable-dependency-tracking --prefix="$prefix" >/dev/null &&
 make -j"$(nproc)" >/dev/null && make install >/dev/null)
basename "$dsc" > "$stamp"
echo "$prefix"
