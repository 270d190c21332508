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
# The folder is named by a hash of everything that goes into it (this script, the shared
# scripts/debian-deps.sh and the toolchain file less their comments, the compiler and package versions, the source packages'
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

log() { echo "windeps: $*" >&2; }
die() { log "$*"; exit 1; }
# shellcheck source=scripts/debian-deps.sh
source "$repo/scripts/debian-deps.sh"

# --- Cache key ------------------------------------------------------------------------------

inputs() {
  local p
  script_input "$repo/scripts/windeps.sh" "$repo/scripts/debian-deps.sh" "$toolchain"
  "$triple-g++-posix" -dumpfullversion
  for p in "${binary_packages[@]}"; do
    dpkg-query -W -f='${Package} ${Version}\n' "$p" || die "package $p is missing: run scripts/setup.sh"
  done
  source_inputs "${source_packages[@]}"
}

# --- Builds ---------------------------------------------------------------------------------

build_openssl() {  # work prefix
  local src
  src=$(fetch_source openssl "$1/src")
  log "building OpenSSL (${src##*/})"
  # The folder named by --openssldir is one any user can create on Windows: nothing is ever
  # loaded from it.
  build_openssl_from "$src" "$2" "$jobs" mingw64 --cross-compile-prefix="$triple-" \
    CC=gcc-posix CXX=g++-posix --openssldir="$2/ssl"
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

main() {
  command -v "$triple-g++-posix" >/dev/null || die "$triple-g++-posix is missing: run scripts/setup.sh"
  ensure_deb_src "${source_packages[0]}"
  local key
  key=$(inputs | sha256sum | cut -c1-16)
  cached_build "$key" build_all inputs "about 15 minutes on 2 cores"
}

main "$@"
