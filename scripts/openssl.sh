#!/usr/bin/env bash
# Builds the OpenSSL that the Linux client links, from Debian's source package, as the Windows
# build's (scripts/windeps.sh): the same source and options (scripts/debian-deps.sh), static
# libraries only. Its symbols are hidden (-fvisibility=hidden; the program's link also keeps
# them out of its exports), so a system libssl that another library brings into the same
# process, as libcurl does in the desktop module, never mixes with it. It reads no
# configuration file; --openssldir is only where the system's trusted roots are found
# (Debian's /usr/lib/ssl: certs/ and cert.pem).
#
# The folder is named by a hash of everything that goes into it (this script and
# scripts/debian-deps.sh less their comments, the compiler and tool versions, the source
# package's checksums), so a run whose inputs did not change only computes the hash. Prints
# the folder on stdout; progress goes to stderr. HUSHWAY_OPENSSL_CACHE overrides the cache
# root (default /var/cache/hushway/openssl).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache_root=${HUSHWAY_OPENSSL_CACHE:-/var/cache/hushway/openssl}
jobs=2
openssldir=/usr/lib/ssl
tool_packages=(gcc binutils libc6-dev make perl)

log() { echo "openssl: $*" >&2; }
die() { log "$*"; exit 1; }
# shellcheck source=scripts/debian-deps.sh
source "$repo/scripts/debian-deps.sh"

target() {
  case $(uname -m) in
    x86_64) echo linux-x86_64 ;;
    aarch64) echo linux-aarch64 ;;
    *) die "no OpenSSL target for $(uname -m)" ;;
  esac
}

inputs() {
  local p
  script_input "$repo/scripts/openssl.sh" "$repo/scripts/debian-deps.sh"
  target
  gcc -dumpfullversion
  for p in "${tool_packages[@]}"; do
    dpkg-query -W -f='${Package} ${Version}\n' "$p" || die "package $p is missing: run scripts/setup.sh"
  done
  source_inputs openssl
}

build() {  # work prefix
  local src
  src=$(fetch_source openssl "$1/src")
  log "building OpenSSL (${src##*/}) for $(target)"
  # A later build of the same sources with other inputs (this script changed) costs little.
  if [[ -d /usr/lib/ccache ]]; then
    export PATH=/usr/lib/ccache:$PATH
  fi
  build_openssl_from "$src" "$2" "$jobs" "$(target)" --openssldir="$openssldir" \
    -fvisibility=hidden
}

main() {
  command -v gcc >/dev/null || die "gcc is missing: run scripts/setup.sh"
  ensure_deb_src openssl
  local key
  key=$(inputs | sha256sum | cut -c1-16)
  cached_build "$key" build inputs "a few minutes on 2 cores"
}

main "$@"
