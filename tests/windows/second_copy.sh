#!/usr/bin/env bash
# A second korvanda.exe started while the first runs shows the "already
# running" message (standard error with --no-window; the message box, which
# Wine without a display dismisses at once, otherwise) and exits 0; the first
# copy goes on serving its page. Run under with-wine, in a namespace.
#   second_copy.sh KORVANDA_EXE
set -euo pipefail
exe="$1"
work="$(mktemp -d)"
first=""
cleanup() {
  [ -n "$first" ] && kill "$first" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wine "$exe" --no-window >"$work/first.out" 2>"$work/first.err" &
first=$!
for _ in $(seq 1 300); do
  grep -q '^Korvanda page: http://127.0.0.1:' "$work/first.out" && break
  kill -0 "$first" 2>/dev/null || { echo "first copy ended: $(cat "$work/first.err")"; exit 1; }
  sleep 0.1
done
grep -q '^Korvanda page: ' "$work/first.out" || { echo "first copy showed no page line"; exit 1; }

for mode in --no-window ""; do
  set +e
  timeout 60 wine "$exe" $mode >"$work/second.out" 2>"$work/second.err"
  code=$?
  set -e
  [ "$code" -eq 0 ] || { echo "second copy ($mode) exited with $code"; exit 1; }
  if [ -n "$mode" ]; then
    grep -q 'Korvanda is already running.' "$work/second.err" ||
      { echo "second copy ($mode) did not say it: $(cat "$work/second.err")"; exit 1; }
  fi
  if grep -q '^Korvanda page: ' "$work/second.out"; then
    echo "second copy ($mode) started a page server"
    exit 1
  fi
done

kill -0 "$first" || { echo "the first copy ended"; exit 1; }
url="$(sed -n 's/^Korvanda page: //p' "$work/first.out" | tr -d '\r')"
/usr/bin/python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=10)' "$url" || { echo "the first copy no longer serves $url"; exit 1; }
echo "second copy refused, first copy serving"
