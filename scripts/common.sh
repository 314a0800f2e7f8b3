# Shared by scripts/run and scripts/test: package installation and building.
# Sourced, not run.

KVD_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What the program needs to build and run.
KVD_RUN_PACKAGES=(cmake ninja-build g++ ccache pkg-config nlohmann-json3-dev libboost-dev
                  libwebkit2gtk-4.1-dev libgtk-3-dev libicu-dev librtmidi-dev libasound2-dev
                  libjack-jackd2-dev libavahi-client-dev)
# What the tests and benchmarks need on top (jackd2: a private JACK server per
# MIDI test; its debconf question is answered with the default, no realtime.
# avahi-daemon, dbus and python3-zeroconf: a private mDNS daemon on a private
# bus and a service announcer, per discovery test, inside network namespaces;
# avahi-utils: avahi-publish, a service the private daemon announces itself.
# pipewire and pipewire-jack: the MIDI tests once more against PipeWire's JACK,
# a private server per test; pw-jack puts its libjack on LD_LIBRARY_PATH for
# that run only, the system's libjack stays jackd2's).
KVD_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang-format iproute2 chromium clang
                   libclang-rt-14-dev xvfb xauth x11-utils x11-apps xdotool jackd2 avahi-daemon dbus
                   python3-zeroconf avahi-utils pipewire pipewire-jack)
# The update check: HTTPS (libcurl) and minisign signatures (libsodium); its
# tests make keys with the minisign tool and a test CA with openssl.
KVD_RUN_PACKAGES+=(libcurl4-openssl-dev libsodium-dev)
KVD_TEST_PACKAGES+=(minisign openssl libssl-dev)
# Installing and packaging: dpkg-shlibdeps (dpkg-dev) reads the .deb's
# dependencies from the program and its window module; desktop-file-validate
# checks the desktop entry.
KVD_TEST_PACKAGES+=(dpkg-dev desktop-file-utils)
# The real ALSA sequencer in a VM (tests/alsa-vm): qemu boots a Debian kernel
# fetched by apt-get download, with a busybox initramfs (cpio) and its modules
# (kmod: depmod, modprobe); alsa-utils plays the keyboard and lists the ports.
KVD_TEST_PACKAGES+=(qemu-system-x86 busybox-static cpio kmod alsa-utils)
# A real instrument behind the port (tests/integration/fluidsynth_test.cpp):
# FluidSynth as a JACK client on the test's private server, playing the
# General MIDI soundfont TimGM6mb (its organ), recorded and measured.
KVD_TEST_PACKAGES+=(fluidsynth timgm6mb-soundfont)
# The phone page's QR codes (libqrencode; the program then needs libqrencode4,
# which dpkg-shlibdeps names in the .deb): each code is read back by a real
# decoder, zbarimg, and compared with libqrencode's own tool, qrencode.
KVD_RUN_PACKAGES+=(libqrencode-dev)
KVD_TEST_PACKAGES+=(zbar-tools qrencode)

# The Windows x64 build from this machine: MinGW-w64 (the -posix compilers:
# std::thread), NSIS for the installer, zip, Wine to run the tests, and what
# builds libsodium and libqrencode from Debian's source packages
# (scripts/windows-deps.sh; pkg-config's autoconf macros for libqrencode).
KVD_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix nsis zip wine wine64 dpkg-dev autoconf automake
                      libtool make pkg-config cmake ninja-build ccache libboost-dev
                      nlohmann-json3-dev googletest python3)

# Runs a command with its output kept aside; only when it fails is that
# output shown, on stderr. Keeps stdout for the program's own lines.
kvd_quietly() {
  local log code=0
  log="$(mktemp)"
  "$@" >"$log" 2>&1 || code=$?
  [ "$code" -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  return "$code"
}

# Installs whichever of the named Debian packages are missing; does nothing
# (and needs no network) when all are there. apt's own output is shown only
# when it fails, on stderr.
kvd_ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  kvd_quietly "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
  # Programs, not services: the tests run their own daemons (Avahi, D-Bus)
  # inside network namespaces, so no package may start one on the machine's
  # interfaces. A policy-rc.d refuses every start during the installation
  # (unless the machine has its own policy), and an Avahi daemon installed
  # here is kept from starting at boot.
  local policy=/usr/sbin/policy-rc.d own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    own_policy=1
  fi
  kvd_quietly "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "${missing[@]}" ||
    { [ "$own_policy" -eq 0 ] || "${sudo[@]}" rm -f "$policy"; return 1; }
  [ "$own_policy" -eq 0 ] || "${sudo[@]}" rm -f "$policy"
  if [[ " ${missing[*]} " == *" avahi-daemon "* ]] && command -v systemctl >/dev/null; then
    "${sudo[@]}" systemctl disable avahi-daemon.service avahi-daemon.socket >/dev/null 2>&1 || true
  fi
  # pipewire enables its user units for every user; the tests start their own.
  if [[ " ${missing[*]} " == *" pipewire "* ]] && command -v systemctl >/dev/null; then
    "${sudo[@]}" systemctl --global disable pipewire.service pipewire.socket >/dev/null 2>&1 || true
  fi
  # So does fluidsynth (a synthesizer in every login); the tests start their own.
  if [[ " ${missing[*]} " == *" fluidsynth "* ]] && command -v systemctl >/dev/null; then
    "${sudo[@]}" systemctl --global disable fluidsynth.service >/dev/null 2>&1 || true
  fi
}

# Node.js and npm for the browser tests and the test peers; this machine's
# image may bring its own, otherwise Debian's.
kvd_ensure_node() {
  command -v node >/dev/null && command -v npm >/dev/null && return 0
  kvd_ensure_packages nodejs npm
}

# Installs the npm packages locked in folder ($1) unless they already are.
kvd_npm_ci() {
  local dir="$1"
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --omit=optional) >&2
    touch "$dir/node_modules"
  fi
}

# Configures and builds one CMake preset.
kvd_build() {
  local preset="$1"
  cmake -S "$KVD_ROOT" --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
}

# Installs the npm packages the integration tests use as protocol peers
# (tests/peers: rtpmidi plays the iPhone) at the versions and checksums that
# package-lock.json pins. Node.js comes from Debian when it is not on PATH.
# Not `npm ci`: rtpmidi names an optional dependency by GitHub shorthand that
# cannot be resolved into the lock file, and npm ci refuses a lock without it;
# `npm install --no-save` follows the lock and leaves it untouched.
kvd_ensure_test_peers() {
  kvd_ensure_node
  local peers="$KVD_ROOT/tests/peers"
  local stamp="$peers/node_modules/.kvd-installed-lock"
  if ! cmp -s "$peers/package-lock.json" "$stamp"; then
    (cd "$peers" && npm install --omit=optional --no-save --no-audit --no-fund --loglevel=error)
    cp "$peers/package-lock.json" "$stamp"
  fi
}

# Configures and builds the Windows preset (libsodium and libqrencode first,
# cached in build/windows-deps).
#   kvd_build_windows [BUILD_DIR [TARGET...]]
# BUILD_DIR defaults to the preset's build/windows; with TARGETs only those
# are built, otherwise everything.
kvd_build_windows() {
  local build="${1:-$KVD_ROOT/build/windows}"
  local targets=()
  [ $# -eq 0 ] || shift
  local target
  for target in "$@"; do
    targets+=(--target "$target")
  done
  local sodium qrencode
  sodium="$(bash "$KVD_ROOT/scripts/windows-deps.sh" "$KVD_ROOT/build/windows-deps" sodium)"
  qrencode="$(bash "$KVD_ROOT/scripts/windows-deps.sh" "$KVD_ROOT/build/windows-deps" qrencode)"
  cmake -S "$KVD_ROOT" --preset windows -B "$build" -DKVD_SODIUM_PREFIX="$sodium" \
    -DKVD_QRENCODE_PREFIX="$qrencode" >/dev/null
  cmake --build "$build" "${targets[@]}"
}
