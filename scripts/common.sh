# Shared by scripts/run and scripts/test: package installation and building.
# Sourced, not run.

KVD_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What the program needs to build and run.
KVD_RUN_PACKAGES=(cmake ninja-build g++ ccache pkg-config nlohmann-json3-dev libicu-dev
                  librtmidi-dev libjack-jackd2-dev)
# What the tests and benchmarks need on top (jackd2: a private JACK server per
# MIDI test; its debconf question is answered with the default, no realtime).
KVD_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang-format jackd2)

# Installs whichever of the named Debian packages are missing; does nothing
# (and needs no network) when all are there.
kvd_ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures and builds one CMake preset.
kvd_build() {
  local preset="$1"
  cmake -S "$KVD_ROOT" --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
}
