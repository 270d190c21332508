#!/usr/bin/env bash
# Builds the Debian package of the Linux program with dpkg-deb:
#   scripts/package-linux.sh [BUILD_DIR]
#
# BUILD_DIR is a RelWithDebInfo or Release build folder. Without one, the script configures
# build-release (RelWithDebInfo: -O2 -g, as Debian builds its own packages) and builds what
# the package holds there. The program and its desktop module go in stripped. Writes
# BUILD_DIR/hushway_VERSION_ARCH.deb, checks it with lintian and prints its path.
#
# The package holds the program (/usr/bin/hushway), the desktop module it opens for a window
# (/usr/lib/hushway, found from the program's own folder), the launcher entry, icon and manual
# page, the tunnel service's systemd unit and the polkit rule that lets the tunnel's users
# start it (the texts `hushway --install-service` writes, from hushway-service-files), and the
# maintainer scripts: the group hushway of the tunnel's users
# made at install, the service enabled and started where systemd runs, stopped and cleaned up
# at removal, and nothing of ours left outside users' homes after a purge.
#
# Its dependencies come from the libraries the files link, by dpkg-shlibdeps: what the program
# needs is Depends; what only the desktop module needs (GTK, WebKitGTK, libsecret, curl) is
# Recommends. The command line and the service run without them, and a server or a container
# may leave them out (apt --no-install-recommends); a window launch then fails and names the
# missing library.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() { echo "package-linux: $*" >&2; exit 1; }

(($# <= 1)) || fail "usage: $0 [BUILD_DIR]"
version=$(sed -n 's/^  version: *"\{0,1\}\([0-9][0-9.]*\)"\{0,1\} *$/\1/p' "$root/build/config.yml")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no version in build/config.yml"
arch=$(dpkg --print-architecture)
targets=(hushway hushway-desktop hushway-service-files)

if (($# == 0)); then
  build=$root/build-release
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "${targets[@]}" >/dev/null
else
  build=$(cd "$1" && pwd)
fi

# A package holds what a release build makes: no debug or sanitizer build.
cache=$build/CMakeCache.txt
[[ -f $cache ]] || fail "$build is not a build folder"
grep -Eq '^CMAKE_BUILD_TYPE:[A-Z]+=(RelWithDebInfo|Release)$' "$cache" ||
  fail "$build is not a RelWithDebInfo or Release build"
if grep -Eq '^HUSHWAY_(ASAN|TSAN|FUZZ):BOOL=ON$' "$cache"; then
  fail "$build is a sanitizer or fuzzing build"
fi
service_files=$build/platform/linux/service_files/hushway-service-files
for f in "$build/app/hushway" "$service_files"; do
  [[ -x $f ]] || fail "$f is missing; build it first (cmake --build $build)"
done
# A build older than the version it would be packaged as.
built=$("$build/app/hushway" version)
[[ $built == "hushway $version ("* ]] ||
  fail "$build/app/hushway is \"$built\", not version $version: rebuild it"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/hushway
umask 022
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
# Stripped as Debian strips: the debugging symbols and the compiler's notes go; the program
# keeps the dynamic symbols that the desktop module binds to.
strip --remove-section=.comment --remove-section=.note "$stage/usr/bin/hushway"
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$stage/usr/lib/hushway/hushway-desktop.so"
gzip -9n "$stage/usr/share/man/man1/hushway.1"

unit=hushway.service
group=hushway
install -d "$stage/lib/systemd/system"
"$service_files" unit /usr/bin/hushway >"$stage/lib/systemd/system/$unit"
install -d "$stage/usr/share/polkit-1/rules.d"
"$service_files" polkit-rule >"$stage/usr/share/polkit-1/rules.d/50-hushway.rules"

# Dates from the last commit, so the same tree makes the same package.
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}"
export SOURCE_DATE_EPOCH
maintainer="Corvane <hushway@corvane.com>"
docs=$stage/usr/share/doc/hushway
install -d "$docs"
cat >"$docs/copyright" <<EOF
Corvane Hushway

Copyright $(date -u +%Y -d "@$SOURCE_DATE_EPOCH") Corvane
EOF
cat <<EOF | gzip -9n >"$docs/changelog.gz"
hushway ($version) unstable; urgency=medium

  * Version $version.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF

install -d "$stage/DEBIAN"
# postinst: after unpacking (configure), and after a failed upgrade or removal was undone.
cat >"$stage/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e

case "\$1" in
configure)
  # Its members may use the tunnel, besides the person at the computer.
  addgroup --system --quiet $group
  ;;
esac

case "\$1" in
configure | abort-upgrade | abort-deconfigure | abort-remove)
  # Enabled for every boot, unless an administrator has disabled it since an earlier install;
  # a mask that a removal set goes.
  deb-systemd-helper unmask $unit >/dev/null || true
  if deb-systemd-helper --quiet was-enabled $unit; then
    deb-systemd-helper enable $unit >/dev/null || true
  else
    deb-systemd-helper update-state $unit >/dev/null || true
  fi
  # Started now (again, after an upgrade: the service serves only the very program file it
  # runs from, and that has just been replaced).
  if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
    deb-systemd-invoke restart $unit ||
      echo "hushway: the tunnel service did not start; see systemctl status $unit" >&2
  fi
  ;;
esac
exit 0
EOF
# prerm: before the files go. Stopping the unit runs its clean-up; without systemd it runs here.
# The clean-up lifts only what no running session owns: a kill-switch table, host routes and a
# replaced resolv.conf left by a service that ended.
cat >"$stage/DEBIAN/prerm" <<EOF
#!/bin/sh
set -e

if [ "\$1" = remove ]; then
  if [ -d /run/systemd/system ]; then
    deb-systemd-invoke stop $unit || true
  fi
  /usr/bin/hushway --service-cleanup || true
fi
exit 0
EOF
# postrm: a removal keeps the unit's enablement for a reinstall (masked meanwhile, so nothing
# starts what is not there); a purge forgets it, and the service's logs and the group go.
cat >"$stage/DEBIAN/postrm" <<EOF
#!/bin/sh
set -e

case "\$1" in
remove)
  if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
  fi
  deb-systemd-helper mask $unit >/dev/null || true
  rm -rf /run/hushway
  ;;
purge)
  deb-systemd-helper purge $unit >/dev/null || true
  deb-systemd-helper unmask $unit >/dev/null || true
  rm -rf /var/log/hushway
  if getent group $group >/dev/null; then
    delgroup --system --quiet $group || groupdel $group
  fi
  ;;
esac
exit 0
EOF
chmod 755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm" "$stage/DEBIAN/postrm"

# dpkg-shlibdeps reads the package's name from a debian/control beside it.
mkdir -p "$work/debian"
printf 'Source: hushway\n\nPackage: hushway\nArchitecture: %s\n' "$arch" >"$work/debian/control"
# Warnings 2 only (a library linked but not used): the desktop module's own symbols are
# defined by the program that opens it, so "not found in any library" is expected for it.
substvars=$(cd "$work" && dpkg-shlibdeps -O --warnings=2 \
  -dDepends hushway/usr/bin/hushway -dRecommends hushway/usr/lib/hushway/hushway-desktop.so)
field() { sed -n "s/^shlibs:$1=//p" <<<"$substvars"; }
depends=$(field Depends)
recommends=$(field Recommends)
[[ -n $depends ]] || fail "dpkg-shlibdeps found no dependencies: $substvars"

installed_size=$(du -sk --apparent-size --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<EOF
Package: hushway
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends, adduser
Recommends: $recommends
Section: net
Priority: optional
Homepage: https://www.corvane.com
Description: VPN client for networks that filter VPN traffic
 Corvane Hushway carries IP packets to its gateway inside TLS on TCP port 443,
 and on QUIC datagrams when UDP passes. A kill switch keeps every packet inside
 the tunnel, and the session survives drops, sleep and network changes.
 .
 The package holds the desktop application, the hushway command and the tunnel
 service (hushway.service), which starts at boot. Members of the group hushway
 and the person at the computer may use the tunnel.
EOF

(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
deb=$build/hushway_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null

# Tags that remain, and why:
# - command-with-path-in-maintainer-script: the clean-up at removal must be this package's
#   program, not another hushway earlier on the PATH (a build installed in /usr/local/bin).
# - package-supports-alternative-init-but-no-init.d-script (information): the service is a
#   systemd unit; where another init runs, the administrator starts `hushway --service`.
# - hardening-no-bindnow, hardening-no-fortify-functions (information): the project's build
#   flags, the same for every build, not set by packaging.
lintian --fail-on warning,error --pedantic --display-info \
  --suppress-tags command-with-path-in-maintainer-script \
  --suppress-tags package-supports-alternative-init-but-no-init.d-script \
  --suppress-tags hardening-no-bindnow,hardening-no-fortify-functions \
  "$deb" >&2 || fail "lintian finds fault with $deb"
echo "$deb"
