#!/usr/bin/env bash
# A start without a window never maps the window's toolkit, and a window
# module that is missing or broken leaves a log line and a program that runs
# on without a window. Each case starts the program, waits for its page line,
# reads /proc/<pid>/maps and ends it with SIGTERM (exit code 0). Runs inside a
# network namespace of its own (see netns-run). Usage:
#   headless_start.sh PROGRAM WINDOW_MODULE
set -euo pipefail
program="$1"
module="$2"
work="$(mktemp -d)"
pid=""
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL [$case_name]: $*" >&2
  sed 's/^/  stderr: /' "$work/err" >&2 || true
  failures=$((failures + 1))
}

# The installed layout, and a copy of the program beside a module that is
# not one (a text file) or beside nothing at all.
mkdir -p "$work/installed/bin" "$work/installed/lib/korvanda" "$work/broken" "$work/alone/bin"
cp "$program" "$work/installed/bin/korvanda"
cp "$module" "$work/installed/lib/korvanda/korvanda-window.so"
cp "$program" "$work/broken/korvanda"
echo "not a library" >"$work/broken/korvanda-window.so"
cp "$program" "$work/alone/bin/korvanda"

# name | program | DISPLAY | argument | module mapped (yes/no) | stderr must match
cases=(
  "no-window flag with a display named|$program|:77|--no-window|no|"
  "no display named|$program|||no|"
  "installed layout, display that does not answer|$work/installed/bin/korvanda|:77||yes|"
  "module that is not a library|$work/broken/korvanda|:77||no|^no window \(.*korvanda-window\.so.*\) - open the page address in a browser$"
  "no module anywhere|$work/alone/bin/korvanda|:77||no|^no window \(korvanda-window\.so not found\) - open the page address in a browser$"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r case_name prog display arg mapped want_err <<<"$entry"
  args=()
  [ -z "$arg" ] || args=("$arg")
  if [ -n "$display" ]; then
    env -u WAYLAND_DISPLAY DISPLAY="$display" "$prog" "${args[@]}" >"$work/out" 2>"$work/err" &
  else
    env -u WAYLAND_DISPLAY -u DISPLAY "$prog" "${args[@]}" >"$work/out" 2>"$work/err" &
  fi
  pid=$!
  for _ in $(seq 1 200); do
    grep -q '^Korvanda page: ' "$work/out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -Eq '^Korvanda page: http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{32}$' "$work/out"; then
    fail "no page line"
  else
    # The window is decided right after the page line and the engine's
    # start: give it that moment (and a reported problem its line) before
    # reading the maps.
    sleep 0.5
    if [ -n "$want_err" ]; then
      for _ in $(seq 1 100); do grep -q '^no window' "$work/err" && break; sleep 0.05; done
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      fail "the program ended instead of running without a window"
    else
      maps="$(cat "/proc/$pid/maps")"
      if [ "$mapped" = no ] && grep -Eq 'libwebkit2gtk|libjavascriptcoregtk|libgtk-3|libgdk-3' <<<"$maps"; then
        fail "the window's toolkit is mapped: $(grep -Eo '[^/]*(webkit|gtk|gdk)[^ ]*' <<<"$maps" | sort -u | tr '\n' ' ')"
      fi
      if [ "$mapped" = yes ]; then
        grep -q "$work/installed/lib/korvanda/korvanda-window.so" <<<"$maps" ||
          fail "the module in lib/korvanda/ was not loaded"
      elif grep -q 'korvanda-window\.so' <<<"$maps"; then
        fail "the window module is mapped"
      fi
      if [ -n "$want_err" ]; then
        grep -Eq "$want_err" "$work/err" || fail "stderr lacks a line matching: $want_err"
      elif grep -q '^no window' "$work/err"; then
        fail "a window problem was reported where none is"
      fi
      kill -TERM "$pid"
    fi
  fi
  wait "$pid" && code=0 || code=$?
  pid=""
  [ "$code" = 0 ] || fail "exit code $code"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "headless start test passed (${#cases[@]} cases)"
