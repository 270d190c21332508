#!/usr/bin/env bash
# Builds the Windows installer with NSIS from the cross build's program and icon and the two
# DLLs the program needs but we do not build:
#   scripts/package-windows.sh --dlls DIR [--ca-file FILE] [BUILD_DIR]
#   scripts/package-windows.sh --development [--dlls DIR] [BUILD_DIR]
# DIR holds wintun.dll (https://www.wintun.net, the amd64 one) and WebView2Loader.dll (the x64
# one of the Microsoft Edge WebView2 SDK). Both are checked before anything is packed: each
# must be a 64-bit Windows DLL, and for a release installer carry a valid Authenticode
# signature of its publisher (WireGuard LLC, Microsoft Corporation) as osslsigncode verifies
# it against FILE (default: the system's certificate bundle; give the publishers' roots when
# it lacks them). A release installer is never made without both.
#
# --development makes an installer for tests and trials: DLLs are packed only when DIR has
# them and need no signature, and the installer says in its name
# (hushway-setup-VERSION-development.exe) and on its first page that it is not a release.
#
# BUILD_DIR is the Windows build folder (default: $HUSHWAY_WIN_BUILD_DIR, else build-win),
# which scripts/test-windows.sh fills. Writes BUILD_DIR/hushway-setup-VERSION[-development].exe
# from the stripped program in BUILD_DIR/package and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "package-windows: $*" >&2; exit 1; }

dlls=""
ca_file=""
development=false
build=""
while (($#)); do
  case $1 in
    --dlls) dlls=${2:?--dlls needs a folder}; shift 2 ;;
    --ca-file) ca_file=${2:?--ca-file needs a file}; shift 2 ;;
    --development) development=true; shift ;;
    -*) fail "unknown option $1" ;;
    *) build=$1; shift ;;
  esac
done
build=${build:-${HUSHWAY_WIN_BUILD_DIR:-build-win}}

exe=$build/app/hushway.exe
icon=$PWD/icons/app.ico
for f in "$exe" "$icon"; do
  [[ -f $f ]] || fail "$f is missing; build Windows first (scripts/test-windows.sh)"
done
version=$(sed -n 's/^  version: *"\{0,1\}\([0-9][0-9.]*\)"\{0,1\} *$/\1/p' build/config.yml)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no version in build/config.yml"

# The DLLs and who must have signed them.
names=(wintun.dll WebView2Loader.dll)
declare -A publisher=([wintun.dll]="WireGuard LLC" [WebView2Loader.dll]="Microsoft Corporation")

# A 64-bit Windows DLL, by its PE header: format pei-x86-64, PE32+, the DLL flag.
check_pe() {  # file
  local header
  header=$(x86_64-w64-mingw32-objdump -p "$1" 2>/dev/null | sed -n '1,/^Magic/p') ||
    fail "$1 is not a 64-bit Windows file"
  grep -q 'file format pei-x86-64$' <<<"$header" || fail "$1 is not a 64-bit Windows file"
  grep -q 'PE32+' <<<"$header" || fail "$1 is not a 64-bit Windows file"
  grep -q '^[[:space:]]*DLL$' <<<"$header" || fail "$1 is not a DLL"
}

# A valid Authenticode signature whose signer is the DLL's publisher.
check_signer() {  # file publisher
  command -v osslsigncode >/dev/null ||
    fail "osslsigncode is missing (scripts/setup.sh installs it); a release needs it"
  local report subject
  local ca=(-CAfile "${ca_file:-/etc/ssl/certs/ca-certificates.crt}")
  [[ -z $ca_file ]] || ca+=(-TSA-CAfile "$ca_file")
  # The check stays offline: newer versions would fetch revocation lists named in the chain.
  if osslsigncode --help 2>&1 | grep -q -- -ignore-cdp; then ca+=(-ignore-cdp); fi
  if ! report=$(osslsigncode verify "${ca[@]}" -in "$1" 2>&1); then
    fail "$1: its Authenticode signature does not verify:
$(grep -E 'No signature|Error|error|failed' <<<"$report" | sort -u)"
  fi
  # The first signer listed under the signature's own certificate is the one who signed.
  subject=$(awk '/^Signer.s certificate:/ { mine = 1 } mine && /Subject:/ { print; exit }' \
    <<<"$report")
  local organisation="/O=$2(/|\$)"
  [[ $subject =~ $organisation ]] || fail "$1 is signed by ${subject#*Subject: }, not by $2"
}

packed=()
missing=()
for name in "${names[@]}"; do
  file=${dlls:+$dlls/$name}
  if [[ -z $file || ! -f $file ]]; then
    missing+=("$name")
    continue
  fi
  check_pe "$file"
  $development || check_signer "$file" "${publisher[$name]}"
  packed+=("$file")
done
if ! $development && ((${#missing[@]})); then
  fail "a release installer needs ${missing[*]}; give the folder that holds them with --dlls" \
    "(or make a development installer with --development)"
fi

# The installed program carries no debugging information.
stage=$build/package
rm -rf "$stage"
mkdir -p "$stage"
x86_64-w64-mingw32-strip -o "$stage/hushway.exe" "$exe"
defines=(-DVERSION="$version" -DEXE="$stage/hushway.exe" -DICON="$icon")
for file in "${packed[@]}"; do
  cp "$file" "$stage/"
  case $(basename "$file") in
    wintun.dll) defines+=(-DWINTUN="$stage/wintun.dll") ;;
    WebView2Loader.dll) defines+=(-DWEBVIEW2LOADER="$stage/WebView2Loader.dll") ;;
  esac
done
name=hushway-setup-$version
if $development; then
  name+=-development
  defines+=(-DDEVELOPMENT)
  ((${#missing[@]} == 0)) || echo "package-windows: development installer without ${missing[*]}" >&2
fi
out=$(cd "$build" && pwd)/$name.exe
makensis -V2 -NOCD "${defines[@]}" -DOUTFILE="$out" platform/windows/installer/hushway.nsi >&2
echo "$out"
