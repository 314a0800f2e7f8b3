#!/usr/bin/env bash
# The real window under a virtual display: it opens with its title and size,
# the page renders in it, and closing it ends the program with exit code 0.
# Runs inside its own network namespace (see netns-run). Usage:
#   window_smoke.sh PROGRAM CLOSE_WINDOW SCREENSHOT
set -euo pipefail
program="$1"
close_window="$2"
shot="$3"
work="$(mktemp -d)"
xvfb_pid=""
trap '[ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null; [ -n "${prog_pid:-}" ] && kill "$prog_pid" 2>/dev/null; rm -rf "$work"' EXIT

# Starts Xvfb on the first display number from 90 on that no other X server
# holds, and returns once it accepts connections. A server holds its number by
# a lock file in /tmp, which every network namespace shares, and a second one
# on a held number ends at once. Xvfb started with SIGUSR1 ignored sends that
# signal to its parent, this shell, when it is ready.
xvfb_ready=""
trap 'xvfb_ready=yes' USR1
start_xvfb() {
  local number
  for number in $(seq 90 189); do
    (
      trap '' USR1
      exec Xvfb ":$number" -screen 0 1280x900x24 -nolisten tcp -noreset
    ) >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    while [ -z "$xvfb_ready" ] && kill -0 "$xvfb_pid" 2>/dev/null; do sleep 0.05; done
    if [ -n "$xvfb_ready" ]; then
      export DISPLAY=":$number"
      return 0
    fi
    wait "$xvfb_pid" || true
    xvfb_pid=""
  done
  return 1
}
if ! start_xvfb; then
  echo "FAIL: Xvfb did not start: $(cat "$work/xvfb.log")" >&2
  exit 1
fi
# -noreset: by default the server resets whenever its last client leaves, and
# a client that comes meanwhile is turned away. The polls below come and go
# every 0.1 s; on a loaded machine the program's first connection once fell
# into such a reset, and it ran without a window. The display answers a
# client before the program is started.
answered=no
for _ in $(seq 1 300); do
  if xdpyinfo >/dev/null 2>&1; then answered=yes; break; fi
  sleep 0.1
done
[ "$answered" = yes ] || { echo "FAIL: display $DISPLAY does not answer: $(cat "$work/xvfb.log")" >&2; exit 1; }

"$program" >"$work/out" 2>"$work/err" &
prog_pid=$!

fail() { echo "FAIL: $*" >&2; cat "$work/err" >&2; exit 1; }

window=""
for _ in $(seq 1 600); do
  window="$(xdotool search --name '^Korvanda · Qelmar Sound$' 2>/dev/null | head -n1 || true)"
  [ -n "$window" ] && break
  # Without a window the log goes to stderr as timed lines: no window will come.
  grep -Eq '^[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ' "$work/err" && fail "the program started without a window on $DISPLAY"
  sleep 0.1
done
[ -n "$window" ] || fail "no window titled 'Korvanda · Qelmar Sound'"
grep -Eq '^Korvanda page: http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{32}$' "$work/out" ||
  fail "no page line"

geometry="$(xwininfo -id "$window")"
width="$(awk '/Width:/ {print $2}' <<<"$geometry")"
height="$(awk '/Height:/ {print $2}' <<<"$geometry")"
[ "$width" = 980 ] && [ "$height" = 720 ] || fail "window is ${width}x${height}, not 980x720"

# The desktop knows it as Korvanda's (WM_CLASS: the .desktop entry's
# StartupWMClass) and shows Korvanda's icon, the 128x128 logo.
wm_class="$(xprop -id "$window" WM_CLASS)"
[ "$wm_class" = 'WM_CLASS(STRING) = "korvanda", "Korvanda"' ] || fail "window class: $wm_class"
grep -q '^StartupWMClass=Korvanda$' "$(dirname "$0")/../../packaging/linux/korvanda.desktop" ||
  fail "the desktop entry's StartupWMClass is not the window's class"
icon="$(xprop -id "$window" -notype 32c _NET_WM_ICON)"
icon_size="$(sed -n 's/^_NET_WM_ICON = \([0-9]*\), \([0-9]*\),.*/\1x\2/p' <<<"$icon")"
[ "$icon_size" = 128x128 ] || fail "window icon: ${icon:0:80}"

# The page has rendered once the window shows more than a couple of colours.
rendered=no
for _ in $(seq 1 100); do
  xwd -id "$window" -silent >"$work/window.xwd" 2>/dev/null || true
  colours="$(/usr/bin/python3 "$(dirname "$0")/xwd_colours.py" "$work/window.xwd" 2>/dev/null || echo 0)"
  if [ "$colours" -gt 200 ]; then rendered=yes; break; fi
  sleep 0.2
done
[ "$rendered" = yes ] || fail "the page did not render"
cp "$work/window.xwd" "$shot.xwd"

# A second copy shows the "already running" message as a dialog, opens no
# window and no page of its own, and ends with exit code 0 once it is closed.
# (Visible windows only: GTK's hidden client leader window is named after
# the program, "korvanda", and xdotool matches names without case.)
"$program" >"$work/second.out" 2>"$work/second.err" &
second_pid=$!
dialog=""
for _ in $(seq 1 300); do
  dialog="$(xdotool search --onlyvisible --name '^Korvanda$' 2>/dev/null | head -n1 || true)"
  [ -n "$dialog" ] && break
  kill -0 "$second_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$dialog" ] || fail "the second copy showed no dialog titled 'Korvanda': $(cat "$work/second.err")"
windows="$(xdotool search --name '^Korvanda · Qelmar Sound$' 2>/dev/null | wc -l)"
[ "$windows" = 1 ] || fail "$windows main windows while the second copy runs"
xwd -id "$dialog" -silent >"$shot-dialog.xwd" 2>/dev/null || true
"$close_window" "$dialog"
for _ in $(seq 1 100); do kill -0 "$second_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$second_pid" 2>/dev/null && fail "the second copy did not end when its dialog closed"
wait "$second_pid" && code=0 || code=$?
[ "$code" = 0 ] || fail "the second copy ended with exit code $code"
[ ! -s "$work/second.out" ] || fail "the second copy printed: $(cat "$work/second.out")"
if grep -q 'already running' "$work/second.err"; then
  fail "the second copy wrote its message to stderr instead of a dialog"
fi

"$close_window" "$window"  # as the close button of a window manager does
for _ in $(seq 1 100); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$prog_pid" 2>/dev/null; then fail "the program did not end when its window closed"; fi
wait "$prog_pid" && code=0 || code=$?
prog_pid=""
[ "$code" = 0 ] || fail "exit code $code: $(cat "$work/err")"
echo "window smoke test passed"
