#!/usr/bin/env bash
# Runs the Windows update tests under Wine against a local HTTPS server, inside
# the private network namespace that tests/netns-run made for it.
#   usage: run_update_tests.sh TEST_EXE FAKE_INSTALLER_EXE [gtest arguments...]
# Makes, for this run only: a test CA and a certificate for localhost (openssl),
# two minisign key pairs and the signed packages (minisign), the manifests, a
# Wine prefix whose wineserver lives in this namespace, and the server.
set -euo pipefail
test_exe="$1"
fake_installer="$2"
shift 2

# Nothing here may reach a real network: refuse to run outside a namespace
# that has only the loopback interface.
links="$(ip -o link show | awk -F': ' '{print $2}' | xargs)"
if [ "$links" != "lo" ]; then
  echo "run_update_tests.sh: run me through tests/netns-run (found links: $links)" >&2
  exit 2
fi

here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/kvd-update-wine.XXXXXX)"
fix="$work/fixture"
mkdir -p "$fix"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- certificates: a CA, a stranger CA, the server's certificate (localhost only)
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
for ca in ca stranger-ca; do
  openssl req -x509 $ec -keyout "$fix/$ca.key" -out "$fix/$ca.pem" -days 2 \
    -subj "/CN=Korvanda $ca" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' > "$fix/server.ext"
openssl req $ec -keyout "$fix/server.key" -out "$fix/server.csr" -subj /CN=localhost 2>/dev/null
openssl x509 -req -in "$fix/server.csr" -CA "$fix/ca.pem" -CAkey "$fix/ca.key" \
  -CAcreateserial -out "$fix/server.pem" -days 2 -extfile "$fix/server.ext" 2>/dev/null

# --- keys and signatures
for who in publisher stranger; do
  minisign -G -W -p "$fix/$who.pub" -s "$fix/$who.key" >/dev/null
done
cp "$fake_installer" "$fix/package.exe"
{ cat "$fake_installer"; printf 'appended by an attacker'; } > "$fix/tampered.exe"
minisign -S -s "$fix/publisher.key" -m "$fix/package.exe" -x "$fix/package.sig" \
  -t "korvanda test build" >/dev/null
minisign -S -l -s "$fix/publisher.key" -m "$fix/package.exe" -x "$fix/package.legacy.sig" \
  -t "korvanda test build" >/dev/null
minisign -S -s "$fix/stranger.key" -m "$fix/package.exe" -x "$fix/package.stranger.sig" \
  -t "korvanda test build" >/dev/null
head -c 1048577 /dev/zero | tr '\0' 'x' > "$fix/big.bin"

# --- manifests and the server's routes
/usr/bin/python3 - "$fix" <<'PY'
import base64, json, sys
fix = sys.argv[1]
base = "https://localhost:8443"
def b64(name):
    with open(f"{fix}/{name}", "rb") as f:
        return base64.b64encode(f.read()).decode()
def platforms(url, sig, version="1.2.0"):
    return {"version": version, "notes": "test build", "pub_date": "2026-12-15T05:00:00Z",
            "platforms": {"linux-x86_64": {"url": base + "/pkg/linux", "signature": "x"},
                          "windows-x86_64": {"url": url, "signature": b64(sig)}}}
pkg = base + "/pkg/Korvanda-Setup-1.2.0-x64.exe"
manifests = {
    "good": platforms(pkg, "package.sig"),
    "legacy": {"version": "v1.2.0", "url": pkg, "signature": b64("package.legacy.sig")},
    "same": platforms(pkg, "package.sig", "1.1.1"),
    "older": platforms(pkg, "package.sig", "1.0.9"),
    "prerelease": platforms(pkg, "package.sig", "1.1.1-rc.2"),
    "tampered": platforms(base + "/pkg/tampered.exe", "package.sig"),
    "stranger": platforms(pkg, "package.stranger.sig"),
    "gone": platforms(base + "/pkg/gone.exe", "package.sig"),
    "big": platforms(base + "/pkg/big", "package.sig"),
    "big-declared": platforms(base + "/pkg/big-declared", "package.sig"),
    "plain": platforms("http://localhost:8444/pkg.exe", "package.sig"),
    "badversion": platforms(pkg, "package.sig", "1.2.0-"),
}
manifests["nowindows"] = platforms(pkg, "package.sig")
del manifests["nowindows"]["platforms"]["windows-x86_64"]
routes = {f"/{name}/korvanda-latest.json": {"body": json.dumps(doc)} for name, doc in manifests.items()}
routes.update({
    "/pkg/Korvanda-Setup-1.2.0-x64.exe": {"file": f"{fix}/package.exe"},
    "/pkg/tampered.exe": {"file": f"{fix}/tampered.exe"},
    "/pkg/big": {"file": f"{fix}/big.bin", "no_length": True},
    "/pkg/big-declared": {"file": f"{fix}/big.bin"},
    "/status/500": {"status": 500, "body": "{\"version\":\"9.0.0\"}"},
    "/notjson/korvanda-latest.json": {"body": "<html>hello</html>"},
    "/redirect/relative": {"status": 302, "location": "/good/korvanda-latest.json"},
    "/redirect/absolute": {"status": 301, "location": base + "/good/korvanda-latest.json"},
    "/redirect/to-http": {"status": 302, "location": "http://localhost:8444/m.json"},
    "/redirect/no-location": {"status": 302, "body": "nowhere"},
})
with open(f"{fix}/routes.json", "w") as f:
    json.dump(routes, f)
PY

/usr/bin/python3 "$here/https_server.py" "$fix/routes.json" "$fix/server.pem" "$fix/server.key" \
  8443 8444 8445 "$work/ready" &
server_pid=$!
for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { echo "the test server did not start" >&2; exit 1; }

# --- Wine, with its wineserver (which owns the sockets) in this namespace
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1
export KVD_UPDATE_FIXTURE="$(winepath -w "$fix")"
export KVD_UPDATE_SERVER="https://localhost:8443"
set +e
wine "$test_exe" "$@"
rc=$?
set -e
exit "$rc"
