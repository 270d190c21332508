#!/usr/bin/env bash
# Installs the Windows installer silently into a Wine prefix, checks what it put where, then
# uninstalls it silently and checks that it is all gone:
#   scripts/test-package-windows.sh INSTALLER WINEPREFIX
# The service registration runs as it would on Windows; its outcome is the program's business
# and is not judged here.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -eq 2 ]] || { echo "usage: $0 INSTALLER WINEPREFIX" >&2; exit 2; }
installer=$(realpath "$1")
prefix=$(realpath "$2")
dir='C:\hushway-package-test'
unix_dir=$prefix/drive_c/hushway-package-test
shortcut="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Corvane Hushway.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneHushway'

fail() { echo "test-package-windows: $*" >&2; exit 1; }
run() { scripts/wine-run.sh "$prefix" "$@"; }

rm -rf "$unix_dir"
run "$installer" /S "/D=$dir" || fail "the installer failed ($?)"
for f in hushway.exe hushway.ico uninstall.exe; do
  [[ -f $unix_dir/$f ]] || fail "$f was not installed"
done
cmp -s "$unix_dir/hushway.exe" "$(dirname "$installer")/package/hushway.exe" ||
  fail "the installed hushway.exe is not the packaged one"
[[ -f $shortcut ]] || fail "no Start-menu entry"
run reg query "$key" /v DisplayVersion 2>/dev/null | grep -q "$(sed -n 's/.*-\([0-9.]*\)\.exe$/\1/p' <<<"$installer")" ||
  fail "no uninstall entry with the version"

# "_?=" keeps the uninstaller in place and waiting, as a test needs.
run "$unix_dir/uninstall.exe" /S "_?=$dir" || fail "the uninstaller failed ($?)"
for f in hushway.exe hushway.ico; do
  [[ ! -e $unix_dir/$f ]] || fail "$f is still there after uninstalling"
done
[[ ! -e $shortcut ]] || fail "the Start-menu entry is still there after uninstalling"
if run reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
rm -rf "$unix_dir"
echo "test-package-windows: install and uninstall ok"
