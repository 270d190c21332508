#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Safe to run again:
# it touches apt only when something is missing.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build
  ccache
  pkg-config
  libfmt-dev
  nlohmann-json3-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libssl-dev
  clang-16
  libclang-rt-16-dev
  libsystemd-dev
  libnftables-dev
  nftables
  iproute2
  dbus-daemon
  # The service tests count a command's dial attempts
  strace
  # The demo: a throwaway CA, a small web and UDP echo service, a client for it
  openssl
  python3
  curl
  # QUIC: ngtcp2 for the transport, brotli for compressed certificates, the GnuTLS helper for
  # the gateway's QUIC server
  libngtcp2-dev
  libngtcp2-crypto-gnutls-dev
  libgnutls28-dev
  libbrotli-dev
  # The account service client (HTTPS) and the sealed secret store (the user's Secret Service);
  # the store's tests start a real gnome-keyring on a private bus
  libcurl4-openssl-dev
  libsecret-1-dev
  gnome-keyring
  # Windows cross build and its tests under Wine (scripts/windeps.sh, scripts/test-windows.sh)
  g++-mingw-w64-x86-64-posix
  libz-mingw-w64-dev
  googletest
  dpkg-dev
  wine
  wine64
  # The Windows program's icon and installer (cmake/WindowsIcon.cmake, scripts/package-windows.sh,
  # which checks the Authenticode signatures of the DLLs it packs), and scripts/make-icons.sh:
  # the brand mark rendered to PNG and packed into ICO files
  librsvg2-bin
  icoutils
  nsis
  osslsigncode
  # The Linux package: its check (scripts/package-linux.sh; dpkg-dev above builds it), and
  # what its test needs to install it (its maintainer scripts make a group)
  lintian
  adduser
  # The page tests drive a headless browser; the fonts keep its screenshots readable
  chromium
  fonts-dejavu-core
  # The desktop application: its window, the support bundle, and a headless X server with a
  # private session bus for the window test
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  libzip-dev
  xvfb
  xauth
  # The data-path benchmark (scripts/bench.sh): the reference userspace tunnel, the flow and
  # the pings beside it
  iperf3
  iputils-ping
  wireguard-go
  wireguard-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]}; run as root to install them" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests' browser driver, at the version tests/page/package-lock.json pins.
page_tests="$(dirname "$0")/../tests/page"
if [[ ! -d $page_tests/node_modules/playwright-core ]]; then
  echo "setup: installing the page tests' npm packages"
  (cd "$page_tests" && npm ci --no-audit --no-fund)
fi
