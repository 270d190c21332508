#!/usr/bin/env bash
# What the packaging step refuses and what it takes, with the Windows build's stand-in DLLs
# and signatures of a throwaway certificate authority made here:
#   scripts/test-package-inputs.sh BUILD_DIR
# A release installer needs both DLLs, each a 64-bit DLL with a verified Authenticode
# signature of its publisher; a development installer takes unsigned DLLs, never a file that
# is no 64-bit DLL. The installers are made in a scratch folder, not in BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "test-package-inputs: $*" >&2; exit 1; }

mkdir -p "$scratch/build/app"
cp "$build/app/hushway.exe" "$scratch/build/app/"
standins=$build/standin-dlls

# A certificate authority and code-signing certificates of the two publishers (and of
# someone else), and the DLLs signed with them.
pki=$scratch/pki
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 \
  -subj "/CN=Hushway Test Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  >"$pki/leaf.cnf"
sign() {  # in out organisation
  local key=$pki/$RANDOM
  openssl req -newkey rsa:2048 -nodes -keyout "$key.key" -out "$key.csr" \
    -subj "/C=US/O=$3/CN=$3" 2>/dev/null
  openssl x509 -req -in "$key.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -out "$key.pem" -days 1 -extfile "$pki/leaf.cnf" 2>/dev/null
  osslsigncode sign -certs "$key.pem" -key "$key.key" -in "$1" -out "$2" >/dev/null
}
folder() {  # name: an empty folder for DLLs
  mkdir -p "$scratch/$1"
  echo "$scratch/$1"
}
signed=$(folder signed)
sign "$standins/wintun.dll" "$signed/wintun.dll" "WireGuard LLC"
sign "$standins/WebView2Loader.dll" "$signed/WebView2Loader.dll" "Microsoft Corporation"
unsigned=$(folder unsigned)
cp "$standins/wintun.dll" "$standins/WebView2Loader.dll" "$unsigned/"
half=$(folder half)
cp "$signed/wintun.dll" "$half/"
impostor=$(folder impostor)
sign "$standins/wintun.dll" "$impostor/wintun.dll" "Someone Else"
cp "$signed/WebView2Loader.dll" "$impostor/"
program=$(folder program)
cp "$build/platform/windows/hushway_test_child.exe" "$program/wintun.dll"
i386=$(folder i386)
cp "$standins/wintun.dll" "$i386/wintun.dll"
# The machine field of the PE header says i386.
pe=$(od -An -tu4 -j60 -N4 "$i386/wintun.dll" | tr -d ' ')
printf '\x4c\x01' | dd of="$i386/wintun.dll" bs=1 seek=$((pe + 4)) conv=notrunc 2>/dev/null
text=$(folder text)
echo "not a DLL" >"$text/WebView2Loader.dll"

# Runs the packaging with these arguments; it must fail saying `want`.
refused() {  # want args...
  local want=$1 out
  shift
  if out=$(bash scripts/package-windows.sh "$@" "$scratch/build" 2>&1); then
    fail "packaging $* succeeded; it must refuse: $want"
  fi
  grep -qF -- "$want" <<<"$out" || fail "packaging $* refused, but not with \"$want\": $out"
}

refused "a release installer needs wintun.dll WebView2Loader.dll"
refused "a release installer needs WebView2Loader.dll" --dlls "$half" --ca-file "$pki/ca.pem"
refused "$unsigned/wintun.dll: its Authenticode signature does not verify" --dlls "$unsigned"
# Signed, but by an authority the system does not trust.
refused "$signed/wintun.dll: its Authenticode signature does not verify" --dlls "$signed"
refused "$impostor/wintun.dll is signed by /C=US/O=Someone Else/CN=Someone Else, not by WireGuard LLC" \
  --dlls "$impostor" --ca-file "$pki/ca.pem"
for dev in "" --development; do
  refused "$program/wintun.dll is not a DLL" $dev --dlls "$program" --ca-file "$pki/ca.pem"
  refused "$i386/wintun.dll is not a 64-bit Windows file" $dev --dlls "$i386"
  refused "$text/WebView2Loader.dll is not a 64-bit Windows file" $dev --dlls "$text"
done

version=$(sed -n 's/^  version: *"\{0,1\}\([0-9][0-9.]*\)"\{0,1\} *$/\1/p' build/config.yml)
release=$(bash scripts/package-windows.sh --dlls "$signed" --ca-file "$pki/ca.pem" "$scratch/build")
[[ $release == "$scratch/build/hushway-setup-$version.exe" && -f $release ]] ||
  fail "the release installer is not $scratch/build/hushway-setup-$version.exe: $release"
cmp -s "$scratch/build/package/wintun.dll" "$signed/wintun.dll" ||
  fail "the release installer's wintun.dll is not the signed one"
development=$(bash scripts/package-windows.sh --development --dlls "$unsigned" "$scratch/build")
[[ $development == "$scratch/build/hushway-setup-$version-development.exe" ]] ||
  fail "the development installer is not named as one: $development"
echo "test-package-inputs: refusals and both kinds of installer ok"
