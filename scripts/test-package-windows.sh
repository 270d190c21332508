#!/usr/bin/env bash
# Installs the Windows installer silently into a Wine prefix, as it would be run from a
# Downloads folder with DLLs of the same names planted beside it; checks what it put where and
# that the installed program starts from its folder; then uninstalls it silently and checks
# that it is all gone:
#   scripts/test-package-windows.sh INSTALLER WINEPREFIX
# The service registration runs as it would on Windows; its outcome is the program's business
# and is not judged here.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -eq 2 ]] || { echo "usage: $0 INSTALLER WINEPREFIX" >&2; exit 2; }
installer=$(realpath "$1")
prefix=$(realpath "$2")
stage=$(dirname "$installer")/package
dir='C:\Program Files\Corvane Hushway'
unix_dir="$prefix/drive_c/Program Files/Corvane Hushway"
downloads=$prefix/drive_c/hushway-downloads
elsewhere='C:\hushway-elsewhere'
shortcut="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Corvane Hushway.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneHushway'
version=$(sed -n 's/.*hushway-setup-\([0-9.]*[0-9]\)\(-development\)\{0,1\}\.exe$/\1/p' <<<"$installer")
development=false
[[ $installer == *-development.exe ]] && development=true

fail() { echo "test-package-windows: $*" >&2; exit 1; }
wine_run=$PWD/scripts/wine-run.sh
run() { "$wine_run" "$prefix" "$@"; }

rm -rf "$unix_dir" "$downloads" "$prefix/drive_c/hushway-elsewhere"
mkdir -p "$downloads"
cp "$installer" "$downloads/setup.exe"
for dll in wintun.dll WebView2Loader.dll; do
  echo "planted beside the installer" >"$downloads/$dll"
done

# Only Program Files: another folder is refused before anything is written.
if run "$downloads/setup.exe" /S "/D=$elsewhere"; then fail "the installer took $elsewhere"; fi
[[ ! -e $prefix/drive_c/hushway-elsewhere ]] || fail "the refused install left $elsewhere"

run "$downloads/setup.exe" /S || fail "the installer failed ($?)"
for f in hushway.exe hushway.ico uninstall.exe; do
  [[ -f $unix_dir/$f ]] || fail "$f was not installed"
done
cmp -s "$unix_dir/hushway.exe" "$stage/hushway.exe" ||
  fail "the installed hushway.exe is not the packaged one"
for dll in wintun.dll WebView2Loader.dll; do
  if [[ -f $stage/$dll ]]; then
    cmp -s "$unix_dir/$dll" "$stage/$dll" || fail "the installed $dll is not the packaged one"
  else
    [[ ! -e $unix_dir/$dll ]] || fail "$dll came from beside the installer"
  fi
done
[[ -f $shortcut ]] || fail "no Start-menu entry"
entry=$(run reg query "$key" 2>/dev/null) || fail "no uninstall entry"
grep -q "DisplayVersion.*$version" <<<"$entry" || fail "the uninstall entry lacks the version"
if $development; then
  grep -q 'DisplayName.*Corvane Hushway (development build)' <<<"$entry" ||
    fail "a development installer's entry does not say it is one"
else
  grep -q 'DisplayName.*REG_SZ *Corvane Hushway\r\{0,1\}$' <<<"$entry" ||
    fail "the release's uninstall entry is not named Corvane Hushway"
fi

# The installed program starts, from its folder, with everything it imports.
started=$(cd "$unix_dir" && run "$dir\\hushway.exe" version 2>&1 | tr -d '\r') ||
  fail "the installed program did not start: $started"
[[ $started == "hushway $version (windows/amd64)" ]] ||
  fail "the installed program answered \"$started\", not its version $version"

# The uninstaller hands over to a copy of itself in the temporary folder and returns ("_?=",
# which would keep it in place, takes no folder with a blank): wait, within a limit, for its
# work to be done.
run "$unix_dir/uninstall.exe" /S || fail "the uninstaller failed ($?)"
for ((i = 0; i < 120; i++)); do [[ -e $unix_dir ]] || break; sleep 0.25; done
for f in hushway.exe hushway.ico wintun.dll WebView2Loader.dll; do
  [[ ! -e $unix_dir/$f ]] || fail "$f is still there after uninstalling"
done
[[ ! -e $shortcut ]] || fail "the Start-menu entry is still there after uninstalling"
if run reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
rm -rf "$unix_dir" "$downloads"
echo "test-package-windows: install, start and uninstall ok"
