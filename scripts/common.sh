# Shared by scripts/run and scripts/test: package installation and building.
# Sourced, not run.

KVD_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What the program needs to build and run.
KVD_RUN_PACKAGES=(cmake ninja-build g++ ccache pkg-config nlohmann-json3-dev libboost-dev libicu-dev
                  librtmidi-dev libjack-jackd2-dev)
# What the tests and benchmarks need on top (jackd2: a private JACK server per
# MIDI test; its debconf question is answered with the default, no realtime).
KVD_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang-format iproute2 chromium clang
                   libclang-rt-14-dev jackd2)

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
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    kvd_ensure_packages nodejs npm
  fi
  local peers="$KVD_ROOT/tests/peers"
  local stamp="$peers/node_modules/.kvd-installed-lock"
  if ! cmp -s "$peers/package-lock.json" "$stamp"; then
    (cd "$peers" && npm install --omit=optional --no-save --no-audit --no-fund --loglevel=error)
    cp "$peers/package-lock.json" "$stamp"
  fi
}
