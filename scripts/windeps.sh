#!/usr/bin/env bash
# Builds the Windows x86-64 libraries the portable code links against, from Debian's own
# packages, into a cache folder outside the repository and the build trees:
#   OpenSSL 3.0, ngtcp2 0.12,    cross-compiled from Debian's source packages (apt-get source)
#   brotli 1.0 and libzip 1.7
#   GoogleTest/GoogleMock         cross-compiled from /usr/src/googletest
#   fmt                           Debian's headers, used header-only (FMT_HEADER_ONLY)
#   nlohmann-json                 Debian's headers and CMake package files
#   zlib                          libz-mingw-w64-dev, found in the mingw-w64 root by the toolchain
#
# The folder is named by a hash of everything that goes into it (this script and the toolchain
# file less their comments, the compiler and package versions, the source packages'
# checksums), so a run whose inputs did not change only computes the hash. Prints the folder on stdout; progress goes to
# stderr. HUSHWAY_WINDEPS_CACHE overrides the cache root (default /var/cache/hushway/windeps).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain=$repo/cmake/toolchain-mingw64.cmake
cache_root=${HUSHWAY_WINDEPS_CACHE:-/var/cache/hushway/windeps}
triple=x86_64-w64-mingw32
jobs=2
source_packages=(openssl ngtcp2 brotli libzip)
binary_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  libz-mingw-w64-dev googletest libfmt-dev nlohmann-json3-dev cmake)
src_list=/etc/apt/sources.list.d/hushway-deb-src

log() { echo "windeps: $*" >&2; }
die() { log "$*"; exit 1; }

# --- Source package access ------------------------------------------------------------------

# deb-src stanzas mirroring the enabled Debian deb entries (same mirror, suites, components).
write_deb_src_lists() {
  local f
  : >"$src_list.sources.tmp"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e $f && $f != "$src_list.sources" ]] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
      /(^|\n)Enabled: *no/ { next }
      !/(^|\n)Types:[^\n]*(^| )deb( |\n|$)/ { next }
      !/(^|\n)URIs:[^\n]*debian/ { next }
      {
        n = split($0, lines, "\n"); out = ""
        for (i = 1; i <= n; i++) {
          if (lines[i] ~ /^#/) continue
          if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
          out = out lines[i] "\n"
        }
        printf "%s\n", out
      }' "$f" >>"$src_list.sources.tmp"
  done
  : >"$src_list.list.tmp"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e $f && $f != "$src_list.list" ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\(.*debian.*\)$/deb-src \1/p' "$f" >>"$src_list.list.tmp"
  done
  local kind
  for kind in sources list; do
    if [[ -s $src_list.$kind.tmp ]]; then
      mv "$src_list.$kind.tmp" "$src_list.$kind"
      log "added $src_list.$kind"
    else
      rm -f "$src_list.$kind.tmp"
    fi
  done
  [[ -e $src_list.sources || -e $src_list.list ]] ||
    die "found no Debian 'deb' entry in /etc/apt to mirror as deb-src"
}

# apt's records of a source package, one per version its indexes know.
source_records() {
  apt-cache showsrc --only-source "$1" 2>/dev/null || true
}

# Newest first. A mirror may list a version whose files it no longer serves, so callers try
# them in turn.
source_versions() {
  local versions=() v i j
  mapfile -t versions < <(source_records "$1" | sed -n 's/^Version: //p' | sort -u)
  for ((i = 0; i < ${#versions[@]}; i++)); do
    for ((j = i + 1; j < ${#versions[@]}; j++)); do
      if dpkg --compare-versions "${versions[j]}" gt "${versions[i]}"; then
        v=${versions[i]} versions[i]=${versions[j]} versions[j]=$v
      fi
    done
  done
  ((${#versions[@]})) && printf '%s\n' "${versions[@]}"
  return 0
}

ensure_deb_src() {
  [[ -n $(source_versions "${source_packages[0]}") ]] && return
  [[ $(id -u) -eq 0 ]] || die "no deb-src entry for ${source_packages[0]}; run once as root to add one"
  [[ -e $src_list.sources || -e $src_list.list ]] || write_deb_src_lists
  log "apt-get update (source indexes)"
  apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
  [[ -n $(source_versions "${source_packages[0]}") ]] ||
    die "apt still finds no source package ${source_packages[0]} after adding deb-src entries"
}

# --- Cache key ------------------------------------------------------------------------------

inputs() {
  local p
  local f
  for f in "$repo/scripts/windeps.sh" "$toolchain"; do
    grep -v -E '^[[:space:]]*(#|$)' "$f" | sha256sum | cut -c1-64
  done
  "$triple-g++-posix" -dumpfullversion
  for p in "${binary_packages[@]}"; do
    dpkg-query -W -f='${Package} ${Version}\n' "$p" || die "package $p is missing: run scripts/setup.sh"
  done
  for p in "${source_packages[@]}"; do
    # Versions with their files' checksums; the mirror address is not an input.
    source_records "$p" | grep -E '^(Package|Version):|^ [0-9a-f]{64} ' |
      grep . || die "apt finds no source package $p"
  done
}

# --- Builds ---------------------------------------------------------------------------------

fetch_source() {  # name dir -> prints the unpacked folder
  local name=$1 dir=$2/$1 version
  while read -r version; do
    rm -rf "$dir"
    mkdir -p "$dir"
    if (cd "$dir" && apt-get source -qq --only-source "$name=$version" >&2); then
      find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n1
      return
    fi
    log "could not fetch source $name=$version; trying an older version"
  done < <(source_versions "$name")
  die "no version of source package $name could be fetched"
}

build_openssl() {  # work prefix
  local src
  src=$(fetch_source openssl "$1/src")
  log "building OpenSSL (${src##*/})"
  # Static libraries only, without the loadable modules and the legacy provider, and without
  # any way to load code at run time (no-dso no-engine): the folder named by --openssldir is
  # one any user can create on Windows. OpenSSL 3.0 has no no-docs/no-apps: building only
  # build_libs and install_dev leaves both out.
  (cd "$src" &&
    ./Configure mingw64 no-shared no-tests no-module no-legacy no-dso no-engine \
      --cross-compile-prefix="$triple-" CC=gcc-posix CXX=g++-posix \
      --prefix="$2" --libdir=lib --openssldir="$2/ssl" >&2 &&
    make -s -j"$jobs" build_libs >&2 &&
    make -s install_dev >&2)
}

cmake_cross() {  # source build prefix [cmake args...]
  local src=$1 build=$2 prefix=$3
  shift 3
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DHUSHWAY_WINDEPS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >&2
  cmake --build "$build" -j"$jobs" >&2
  cmake --install "$build" >&2
}

build_ngtcp2() {  # work prefix
  local src
  src=$(fetch_source ngtcp2 "$1/src")
  log "building ngtcp2 (${src##*/})"
  # The crypto callbacks are ours; none of ngtcp2's TLS helpers or examples are built.
  cmake_cross "$src" "$1/build-ngtcp2" "$2" \
    -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_BORINGSSL=OFF -DENABLE_PICOTLS=OFF -DENABLE_WOLFSSL=OFF -DENABLE_JEMALLOC=OFF
  # Under the name libngtcp2.pc links with, and telling the header not to expect a DLL.
  mv "$2/lib/libngtcp2_static.a" "$2/lib/libngtcp2.a"
  sed -i 's|^Cflags: .*|& -DNGTCP2_STATICLIB|' "$2/lib/pkgconfig/libngtcp2.pc"
}

build_brotli() {  # work prefix
  local src lib
  src=$(fetch_source brotli "$1/src")
  log "building brotli (${src##*/})"
  cmake_cross "$src" "$1/build-brotli" "$2" -DBROTLI_DISABLE_TESTS=ON
  # brotli always builds DLLs too; keep only the static archives, under the plain names.
  for lib in brotlicommon brotlidec brotlienc; do
    mv "$2/lib/lib$lib-static.a" "$2/lib/lib$lib.a"
    rm -f "$2/lib/lib$lib.dll.a" "$2/bin/lib$lib.dll"
  done
  rm -f "$2/bin/brotli.exe"
  sed -i 's|^Requires.private:|Requires:|' "$2"/lib/pkgconfig/libbrotli*.pc
}

build_libzip() {  # work prefix
  local src
  src=$(fetch_source libzip "$1/src")
  log "building libzip (${src##*/})"
  # Deflate from the mingw-w64 zlib only: no other compressors, no encryption, no tools.
  cmake_cross "$src" "$1/build-libzip" "$2" -DBUILD_SHARED_LIBS=OFF -DENABLE_BZIP2=OFF \
    -DENABLE_LZMA=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

build_googletest() {  # work prefix
  log "building GoogleTest"
  cmake_cross /usr/src/googletest "$1/build-googletest" "$2" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

install_headers() {  # prefix
  local prefix=$1
  mkdir -p "$prefix/include" "$prefix/lib/cmake/fmt" "$prefix/share/cmake"
  cp -r /usr/include/fmt /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  cp /usr/lib/x86_64-linux-gnu/cmake/fmt/fmt-config-version.cmake "$prefix/lib/cmake/fmt/"
  # Debian ships fmt's library only as a Linux .so; header-only mode needs nothing else.
  cat >"$prefix/lib/cmake/fmt/fmt-config.cmake" <<'EOF'
# fmt in header-only mode, from the headers beside this prefix (written by scripts/windeps.sh).
if(NOT TARGET fmt::fmt)
  get_filename_component(_fmt_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_fmt_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
  add_library(fmt::fmt-header-only ALIAS fmt::fmt)
  unset(_fmt_prefix)
endif()
EOF
}

build_all() {  # work prefix
  build_googletest "$@"
  install_headers "$2"
  build_ngtcp2 "$@"
  build_brotli "$@"
  build_libzip "$@"
  build_openssl "$@"
}

# Keeps the newest few entries so switching between two branches stays cheap.
prune_cache() {
  local keep=3 entry
  find "$cache_root" -mindepth 1 -maxdepth 1 -type d ! -name '.*' -printf '%T@ %p\n' |
    sort -rn | tail -n +$((keep + 1)) | while read -r _ entry; do
      log "removing old cache entry $entry"
      rm -rf "$entry"
    done
}

main() {
  command -v "$triple-g++-posix" >/dev/null || die "$triple-g++-posix is missing: run scripts/setup.sh"
  ensure_deb_src
  local key dir
  key=$(inputs | sha256sum | cut -c1-16)
  dir=$cache_root/$key
  if [[ -e $dir/.complete ]]; then
    echo "$dir"
    return
  fi
  mkdir -p "$cache_root"
  exec 9>"$cache_root/.lock"
  flock 9
  if [[ ! -e $dir/.complete ]]; then  # another run may have built it while we waited
    local work=$cache_root/.work-$key
    rm -rf "$work" "$dir"
    mkdir -p "$work"
    log "building into $dir (log of each step above; about 15 minutes on 2 cores)"
    build_all "$work" "$dir"
    inputs >"$dir/.inputs"
    touch "$dir/.complete"
    rm -rf "$work"
    prune_cache
  fi
  flock -u 9
  echo "$dir"
}

main "$@"
