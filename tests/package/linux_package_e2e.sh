#!/usr/bin/env bash
# The Debian package, built, installed on this machine, used and removed again (root):
#
#   linux_package_e2e.sh BUILD_DIR
#
# Builds the package from BUILD_DIR with scripts/package-linux.sh (lintian included), checks
# its files and control fields, installs it with dpkg -i, starts the installed service in the
# namespace lab the way its unit does (where no systemd runs), drives a session through it as
# an ordinary user in the group the package made (one outside it is refused), crashes the
# service with the kill switch in force and removes the package from inside the lab's client
# namespace, where the removal must lift what the crash left, installs it again (enabled
# again, not masked), purges it and checks that nothing of ours is left. The package is purged
# whatever happens. Exits 77 (skipped) when not root or not on a dpkg system.
set -euo pipefail

[[ $EUID -eq 0 ]] || { echo "linux_package_e2e: needs root to install packages"; exit 77; }
command -v dpkg >/dev/null || { echo "linux_package_e2e: not a dpkg system"; exit 77; }
[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
tmp=""
source "$root/tests/session/service_lab.sh"  # fail, await and the users by number
started=$(date +%s%N)
step() {
  local now
  now=$(date +%s%N)
  printf 'linux_package_e2e: %-40s %5d ms\n' "$1" $(((now - started) / 1000000))
  started=$now
}

# One test at a time installs on this machine, whichever checkout it runs from.
exec 9>/tmp/hushway-package-test.lock
flock -w 200 9 || fail "another package test holds /tmp/hushway-package-test.lock"
# A package installed by a run that was killed is ours to purge; any other is not.
marker=/var/lib/hushway-package-test
installed() {
  dpkg-query -W -f='${db:Status-Status}' hushway 2>/dev/null | grep -qv '^not-installed$'
}
if installed; then
  [[ -e $marker ]] || fail "hushway is installed on this machine; this test would replace it"
  dpkg --purge hushway >/dev/null
fi
[[ ! -e /usr/bin/hushway ]] || fail "/usr/bin/hushway exists; this test would replace it"

# Every name of ours outside users' homes, this machine's build caches and the folder where
# other tests, of any checkout on this machine, make and remove theirs while this one runs.
ours() {
  find /etc /usr /var /run /opt -xdev \( -path /var/cache/hushway -o -path "$marker" \
    -o -path /run/hushway-tests \) -prune -o -iname '*hushway*' -print 2>/dev/null | sort
}
before=$(ours)

# The namespace lab, and what must go whatever happens.
prefix=hwpkg$$
prefix=${prefix:0:12}
c=$prefix-c g=$prefix-g o=$prefix-o
gw=198.18.0.1
web=203.0.113.2
source "$root/scripts/lab-gateway.sh"
lab_open "$prefix"
chmod 755 "$tmp"
close() {
  lab_close
  if installed; then dpkg --purge hushway >/dev/null 2>&1 || true; fi
  rm -f "$marker"
}
trap close EXIT
step "lab"

# The package.
deb=$(bash "$root/scripts/package-linux.sh" "$build" 2>"$tmp/package.log") ||
  { cat "$tmp/package.log" >&2; fail "packaging failed"; }
version=$(sed -n 's/^  version: *"\{0,1\}\([0-9][0-9.]*\)"\{0,1\} *$/\1/p' "$root/build/config.yml")
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "hushway_${version}_${arch}.deb" ]] || fail "package named $deb"
step "package built and checked by lintian"

# Its files: each with its type and mode, owned by root.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$tmp/files"
cat >"$tmp/files.expected" <<EOF
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/hushway.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/hushway
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/hushway/
-rw-r--r-- root/root ./usr/lib/hushway/hushway-desktop.so
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/com.corvane.Hushway.desktop
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/hushway/
-rw-r--r-- root/root ./usr/share/doc/hushway/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/hushway/copyright
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/com.corvane.Hushway.svg
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/hushway.1.gz
drwxr-xr-x root/root ./usr/share/polkit-1/
drwxr-xr-x root/root ./usr/share/polkit-1/rules.d/
-rw-r--r-- root/root ./usr/share/polkit-1/rules.d/50-hushway.rules
EOF
diff -u "$tmp/files.expected" "$tmp/files" >&2 || fail "the package's files differ"
pkg=$tmp/pkg
dpkg-deb -x "$deb" "$pkg"
for f in usr/bin/hushway usr/lib/hushway/hushway-desktop.so; do
  readelf -S --wide "$pkg/$f" | grep -Eq ' \.(symtab|debug_info|comment) ' &&
    fail "$f is not stripped"
done
unit=$pkg/lib/systemd/system/hushway.service
grep -qx 'ExecStart="/usr/bin/hushway" --service' "$unit" || fail "unit: $(cat "$unit")"
grep -qx 'ExecStopPost="/usr/bin/hushway" --service-cleanup' "$unit" || fail "unit: $(cat "$unit")"
# The rule lets the group that the package makes start the unit that it ships.
rule=$pkg/usr/share/polkit-1/rules.d/50-hushway.rules
grep -qF 'action.lookup("unit") == "hushway.service"' "$rule" &&
  grep -qF 'isInGroup("hushway")' "$rule" || fail "polkit rule: $(cat "$rule")"
grep -qx 'Exec=/usr/bin/hushway' "$pkg/usr/share/applications/com.corvane.Hushway.desktop" ||
  fail "the launcher does not start /usr/bin/hushway"

# Its control fields. Every library the program links comes from a package in Depends; what
# only the desktop module links, in Recommends, so that the command line and the service
# install without a desktop.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == hushway && $(field Version) == "$version" &&
   $(field Architecture) == "$arch" ]] || fail "control: $(dpkg-deb -f "$deb")"
for f in Maintainer Section Priority Homepage Description Installed-Size; do
  [[ -n $(field $f) ]] || fail "control: no $f"
done
names() { tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u; }
depends=$(field Depends | names)
recommends=$(field Recommends | names)
grep -qx adduser <<<"$depends" || fail "Depends lacks adduser (the group): $depends"
# The packages of the libraries FILE needs, as this system resolves them (a package names
# its files in /lib or in /usr/lib, whichever it was built for).
needed_packages() {
  local lib path
  for lib in $(objdump -p "$1" | awk '$1 == "NEEDED" {print $2}'); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ {print $NF; exit}')
    [[ -n $path ]] || fail "$1 needs $lib, which this system lacks"
    path=${path#/usr}
    { dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null ||
      fail "no package holds $path"; } | head -n 1 | cut -d: -f1
  done | sort -u
}
program_needs=$(needed_packages "$pkg/usr/bin/hushway")
module_needs=$(needed_packages "$pkg/usr/lib/hushway/hushway-desktop.so")
missing=$(comm -23 <(echo "$program_needs") <(echo "$depends"))
[[ -z $missing ]] || fail "Depends lacks $missing"
missing=$(comm -23 <(comm -23 <(echo "$module_needs") <(echo "$depends")) <(echo "$recommends"))
[[ -z $missing ]] || fail "Recommends lacks $missing"
desktop_in_depends=$(grep -E '^lib(gtk|webkit2gtk|javascriptcoregtk|secret|curl)' \
  <<<"$depends" || true)
[[ -z $desktop_in_depends ]] || fail "Depends has desktop libraries: $desktop_in_depends"
grep -qx 'libwebkit2gtk-4.1-0' <<<"$recommends" || fail "Recommends lacks WebKitGTK: $recommends"
step "files and control fields"

# Installed: the group, the service enabled for the next boot, the program and its module.
touch "$marker"
dpkg -i "$deb" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "dpkg -i failed"; }
installed || fail "dpkg -i did not install it"
hgid=$(getent group hushway | cut -d: -f3) || fail "no group hushway"
sys_gid_max=$(awk '$1 == "SYS_GID_MAX" {print $2}' /etc/login.defs)
((hgid <= ${sys_gid_max:-999})) || fail "hushway is not a system group (gid $hgid)"
enabled() {
  [[ $(readlink /etc/systemd/system/multi-user.target.wants/hushway.service) == \
     /lib/systemd/system/hushway.service && ! -e /etc/systemd/system/hushway.service ]]
}
enabled || fail "the service is not enabled"
[[ $(/usr/bin/hushway version) == "hushway $version (linux/"* ]] || fail "hushway version"
# A window launch without a display gets as far as the window: the module and its libraries
# load from the installed folder.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 /usr/bin/hushway 2>"$tmp/window.err"
set -e
grep -q 'cannot open the display' "$tmp/window.err" ||
  fail "the installed window launch: $(cat "$tmp/window.err")"
# Where systemd runs, the package has started the service; the lab's takes its place.
if [[ -d /run/systemd/system ]]; then
  systemctl is-active --quiet hushway.service || fail "the package did not start the service"
  systemctl stop hushway.service
fi
step "dpkg -i and the installed files"

# The service as its unit runs it: that command line, as root, with no environment of the
# unit's own; the lab's CA is what it must trust here.
exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/hushway.service)
mapfile -t service_argv < <(python3 -c \
  'import shlex, sys; print("\n".join(shlex.split(sys.argv[1])))' "$exec_start")
[[ ${service_argv[0]} == /usr/bin/hushway ]] || fail "the unit runs ${service_argv[0]}"

lab_certs "$tmp" "$gw"
lab_quic_profile "$tmp/profile.json"
printf 'ann:secret-ann\n' >"$tmp/users"
chmod 600 "$tmp/users"
lab_gateway "$build/tools/gateway/hushway-gateway" "$g" "$gw" "$tmp" "$tmp/gateway.log" ||
  fail "the gateway did not start"
pids+=($!)
mkdir -p "$tmp/www"
echo "through the installed service" >"$tmp/www/index.html"
ip netns exec "$o" python3 -m http.server 8080 --bind "$web" --directory "$tmp/www" \
  >/dev/null 2>&1 &
pids+=($!)
await ip netns exec "$o" sh -c "ss -ltn | grep -q '$web:8080'" ||
  fail "the web server did not start"

ip netns exec "$c" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SSL_CERT_FILE="$tmp/ca.pem" \
  "${service_argv[@]}" 2>"$tmp/service.log" &
service=$!
pids+=($service)
await test -S /run/hushway/control.sock || fail "the installed service made no control socket"
step "the installed service runs"

# An ordinary user of the group hushway, from the installed program.
mkdir -p "$tmp/home"
chmod 777 "$tmp/home"
as_user_of() {  # UID GROUP-ID|none CMD...
  local uid=$1 groups=(--groups="$2")
  [[ $2 == none ]] && groups=(--clear-groups)
  shift 2
  ip netns exec "$c" setpriv --reuid="$uid" --regid="$uid" "${groups[@]}" \
    env -i PATH=/usr/bin:/bin HOME="$tmp/home" "$@"
}
as_ann() { as_user_of "$ann" "$hgid" "$@"; }
connect_as_ann() {
  printf 'secret-ann\n' | as_ann /usr/bin/hushway connect "$gw" --user ann --password-stdin "$@" \
    >"$tmp/snapshots" 2>"$tmp/client.err" &
  client=$!
  pids+=($client)
  lab_wait_connected "$tmp/snapshots" "$client" || fail "no session through the service"
}
state_is() {
  local now
  now=$(as_ann timeout 15 /usr/bin/hushway status) && [[ $now == *"\"state\":\"$1\""* ]]
}
connect_as_ann
ip netns exec "$c" curl -sS --max-time 5 "http://$web:8080/" | grep -q "installed service" ||
  fail "no traffic through the session"
state_is connected || fail "status does not show the session"
as_ann /usr/bin/hushway disconnect || fail "disconnect failed"
await state_is disconnected || fail "disconnect did not end the session"
wait "$client" || fail "the connect command ended with $?"
# The group is what lets ann in: the same kind of user outside it is refused.
code=0
as_user_of "$carol" none timeout 15 /usr/bin/hushway status >/dev/null 2>&1 || code=$?
((code == 3)) || fail "uid $carol outside the group: status exited $code"
grep -q "refused connection: uid $carol is neither a member of the group hushway" \
  "$tmp/service.log" || fail "the service did not refuse uid $carol"
step "a session as an ordinary user"

# A crash with the kill switch in force leaves its table and the host route to the gateway;
# the removal lifts them.
connect_as_ann --kill-switch
blocked() { ip netns exec "$c" nft list table inet hushway >/dev/null 2>&1; }
host_route() { ip -n "$c" route show proto 72 | grep -q "^$gw "; }
blocked || fail "no kill switch in force"
kill -KILL "$service"
{ wait "$service" || true; } 2>/dev/null
kill "$client" 2>/dev/null || true
{ wait "$client" || true; } 2>/dev/null
blocked || fail "the kill switch went with the crash; nothing is left to remove"
host_route || fail "the host route went with the crash; nothing is left to remove"
ip netns exec "$c" dpkg -r hushway >"$tmp/removal.log" 2>&1 ||
  fail "dpkg -r failed: $(cat "$tmp/removal.log")"
blocked && fail "the removal left the kill switch of the crashed service: $(cat "$tmp/removal.log")"
host_route &&
  fail "the removal left the host route of the crashed service: $(cat "$tmp/removal.log")"
dpkg-query -W -f='${db:Status-Status}' hushway | grep -qx config-files ||
  fail "dpkg -r left hushway $(dpkg-query -W -f='${db:Status-Status}' hushway)"
for f in /usr/bin/hushway /usr/lib/hushway /lib/systemd/system/hushway.service /run/hushway; do
  [[ ! -e $f ]] || fail "dpkg -r left $f"
done
[[ $(readlink /etc/systemd/system/hushway.service) == /dev/null ]] ||
  fail "dpkg -r did not mask the service"
step "crash, then dpkg -r in the namespace"

# Installed again, the service is enabled as before the removal, no longer masked.
dpkg -i "$deb" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "dpkg -i failed"; }
enabled || fail "the service is not enabled again: $(ls -l /etc/systemd/system | grep hushway)"
step "installed again"

# Purged (from the namespace too: the removal's clean-up stays in the lab): nothing of ours
# left, the service's log and the group included.
[[ -f /var/log/hushway/service.log ]] || fail "the service wrote no /var/log/hushway/service.log"
ip netns exec "$c" dpkg --purge hushway >"$tmp/purge.log" 2>&1 ||
  { cat "$tmp/purge.log" >&2; fail "purge failed"; }
dpkg-query -W hushway >/dev/null 2>&1 && fail "dpkg still knows hushway after the purge"
getent group hushway >/dev/null && fail "the purge left the group hushway"
left=$(comm -13 <(echo "$before") <(ours))
[[ -z $left ]] || fail "the purge left: $left"
[[ ! -e /var/log/hushway ]] || fail "the purge left /var/log/hushway"
while read -r _ _ _ _ _ path; do
  path=${path#.}
  [[ $path == */ ]] && continue
  [[ ! -e $path ]] || fail "the purge left $path"
done < <(dpkg-deb -c "$deb")
step "purged, nothing left"
echo "linux_package_e2e: ok"
