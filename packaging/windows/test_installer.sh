#!/usr/bin/env bash
# Installs Korvanda-Setup-*.exe silently under a throwaway Wine prefix, checks
# the files, the uninstall key, the Start-menu entry and the firewall rule it
# asks netsh for, then uninstalls silently and checks that everything is gone
# and the rule removed. netsh is a stand-in (netsh_stand_in.c) that notes its
# command line and refuses, as netsh does for a user without administrator
# rights: the setup must go on regardless. Run it through tests/netns-run
# (its wineserver then lives in a namespace with no network).
#   usage: test_installer.sh SETUP_EXE
set -euo pipefail
setup="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
work="$(mktemp -d /tmp/kvd-installer-test.XXXXXX)"
# netsh.exe=n: the stand-in put in the system folder runs, not Wine's own.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;netsh.exe=n"
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1
x86_64-w64-mingw32-gcc-posix -municode -static -O1 -o "$WINEPREFIX/drive_c/windows/system32/netsh.exe" \
  "$(dirname "${BASH_SOURCE[0]}")/netsh_stand_in.c"
KVD_NETSH_LOG="$(winepath -w "$work/netsh.log" 2>/dev/null)"
export KVD_NETSH_LOG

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
# The rule: inbound TCP for the installed program, private networks only; an
# older one of the same name and program removed first.
exe_w="$(winepath -w "$dir/korvanda.exe" 2>/dev/null)"
rule="name=\"Korvanda phone page\" program=\"$exe_w\""
netsh_calls() { tr -d '\r' <"$work/netsh.log" | sed 's/^"[^"]*netsh\.exe" //I'; }
[ "$(netsh_calls)" = "advfirewall firewall delete rule $rule
advfirewall firewall add rule $rule dir=in action=allow protocol=TCP profile=private" ] ||
  fail "the setup asked netsh for: $(netsh_calls)"
echo "installed: $dir"

# The uninstaller copies itself away and returns at once: wait for its work.
wine "$dir/uninstall.exe" /S || fail "silent uninstall failed with $?"
for _ in $(seq 100); do [ -e "$dir" ] || break; sleep 0.2; done
[ ! -e "$dir" ] || fail "$dir is still there after uninstalling"
[ ! -e "$start_menu/Korvanda.lnk" ] || fail "the Start-menu entry is still there"
if wine reg query "$key" >/dev/null 2>&1; then fail "the uninstall key is still there"; fi
[ "$(netsh_calls | tail -n 1)" = "advfirewall firewall delete rule $rule" ] ||
  fail "the uninstaller did not remove the firewall rule: $(netsh_calls)"
echo "uninstalled"
