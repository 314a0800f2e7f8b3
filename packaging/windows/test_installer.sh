#!/usr/bin/env bash
# Installs Korvanda-Setup-*.exe silently under a throwaway Wine prefix, checks
# the files, the uninstall key and the Start-menu entry, then uninstalls
# silently and checks that everything is gone. Run it through tests/netns-run
# (its wineserver then lives in a namespace with no network).
#   usage: test_installer.sh SETUP_EXE
set -euo pipefail
setup="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
work="$(mktemp -d /tmp/kvd-installer-test.XXXXXX)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1

fail() { echo "test_installer.sh: $*" >&2; exit 1; }
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvanda'
appdata="$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')")"
start_menu="$(winepath -u "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')")/Microsoft/Windows/Start Menu/Programs"
dir="$appdata/Programs/Korvanda"

wine "$setup" /S || fail "silent install failed with $?"
[ -f "$dir/korvanda.exe" ] || fail "no $dir/korvanda.exe"
[ -f "$dir/uninstall.exe" ] || fail "no uninstaller"
[ -f "$start_menu/Korvanda.lnk" ] || fail "no Start-menu entry"
wine reg query "$key" /v DisplayVersion 2>/dev/null | grep -q "$(basename "$setup" | sed 's/Korvanda-Setup-\(.*\)-x64.exe/\1/')" ||
  fail "no uninstall key with the version"
wine reg query "$key" /v UninstallString 2>/dev/null | grep -qi 'uninstall.exe' || fail "no UninstallString"
echo "installed: $dir"

# The uninstaller copies itself away and returns at once: wait for its work.
wine "$dir/uninstall.exe" /S || fail "silent uninstall failed with $?"
for _ in $(seq 100); do [ -e "$dir" ] || break; sleep 0.2; done
[ ! -e "$dir" ] || fail "$dir is still there after uninstalling"
[ ! -e "$start_menu/Korvanda.lnk" ] || fail "the Start-menu entry is still there"
if wine reg query "$key" >/dev/null 2>&1; then fail "the uninstall key is still there"; fi
echo "uninstalled"
