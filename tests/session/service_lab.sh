# Shared by the service tests (sourced, not run, with $root set): the namespace lab with the
# development gateway, the tunnel service in the client namespace with its control socket in
# a test folder, and ordinary users by number.
#
#   svc_lab_open PREFIX HUSHWAY GATEWAY INJECT   makes it all but the service; at exit removes it
#   svc_start [ENV...]                   starts the service ($service its pid)
#   as_user UID GROUP CMD...             runs CMD in the client namespace as UID with the
#                                        supplementary group GROUP ("hushway" or "none")
#   briefly UID GROUP CMD...             the same, for a command that must end within 15 s
#   inject UID GROUP LINE...             sends raw control lines from inside the genuine
#                                        program as UID; prints what the service sent back
#
# It sources lab_checks.sh: check, fail, await, gateway_fault, and lab_done NAME at the end.
#
# The group "hushway" exists only in the client namespace: `ip netns exec` puts the files of
# /etc/netns/NAMESPACE over /etc (scripts/netns.sh), and this one's group file has the group
# added. The users need
# no accounts: setpriv takes numbers.

ann=2001     # an ordinary user in the group
bob=2002     # another
carol=2003   # an ordinary user outside the group, not at the computer
nobody=65534

source "$root/tests/session/lab_checks.sh"

svc_lab_open() {
  local prefix=$1
  c=$prefix-c g=$prefix-g o=$prefix-o
  gw=198.18.0.1
  source "$root/scripts/lab-gateway.sh"
  lab_open "$prefix"
  trap svc_lab_close EXIT
  chmod 755 "$tmp"  # the ordinary users run the program copied into it
  mkdir -p "$tmp/bin" "$tmp/run"
  cp "$2" "$tmp/bin/hushway"
  cp "$4" "$tmp/bin/inject.so"
  hushway=$tmp/bin/hushway
  hgid=4747
  while getent group "$hgid" >/dev/null; do hgid=$((hgid + 1)); done
  # The package test adds and removes the machine's group hushway, which writes a new
  # /etc/group; that undoes every namespace's mount of its own group file over the old one.
  # Lab services hold its lock shared (their children inherit it) while the group file counts.
  exec 8>/tmp/hushway-package-test.lock
  flock -s -w 200 8 || fail "a package test holds /tmp/hushway-package-test.lock"
  mkdir -p "/etc/netns/$c"
  # The machine's own group of that name (the package's, installed by its test) is not this one.
  { grep -v '^hushway:' /etc/group; echo "hushway:x:$hgid:"; } >"/etc/netns/$c/group"

  lab_logs=(service.log client.err gateway.log)
  lab_certs "$tmp" "$gw"
  printf 'ann:secret-ann\nbob:secret-bob\n' >"$tmp/users"
  chmod 600 "$tmp/users"
  ip netns exec "$g" "$3" --listen "$gw:443" --cert "$tmp/gw.pem" --key "$tmp/gw.key" \
    --users "$tmp/users" --tun hwgw0 --control "$tmp/gw.ctl" --debug 2>"$tmp/gateway.log" &
  pids+=($!)
  await ip netns exec "$g" sh -c "ss -ltn | grep -q '$gw:443'" || fail "the gateway did not start"
}

# A command started in the background through a function runs in a subshell of its own: its
# pid is the subshell's, so what it started is ended by the parent's pid, depth first.
kill_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

svc_lab_close() {
  local p
  for p in "${pids[@]}"; do kill_tree "$p"; done
  lab_close  # removes /etc/netns/$c with the namespaces
}

svc_start() {
  ip netns exec "$c" env -u INVOCATION_ID HUSHWAY_RUNTIME_DIR="$tmp/run" \
    SSL_CERT_FILE="$tmp/ca.pem" "$@" "$hushway" --service 2>>"$tmp/service.log" &
  service=$!
  pids+=($service)
  await test -S "$tmp/run/control.sock" || fail "the service made no control socket"
}

as_user() {
  local uid=$1 group=$2
  shift 2
  local groups=(--clear-groups)
  [[ $group == hushway ]] && groups=(--groups="$hgid")
  ip netns exec "$c" setpriv --reuid="$uid" --regid="$uid" "${groups[@]}" \
    env -u INVOCATION_ID HUSHWAY_RUNTIME_DIR="$tmp/run" "$@"
}

briefly() {
  local uid=$1 group=$2
  shift 2
  as_user "$uid" "$group" timeout 15 "$@"
}

inject() {
  local uid=$1 group=$2
  shift 2
  local lines
  lines=$(mktemp -p "$tmp" lines.XXXX)
  printf '%s\n' "$@" >"$lines"
  chmod 644 "$lines"
  briefly "$uid" "$group" env LD_PRELOAD="$tmp/bin/inject.so" HUSHWAY_INJECT_LINES="$lines" \
    "$hushway" status
}

# The state in a snapshot line.
state_of() { sed -n 's/.*"state":"\([a-z]*\)".*/\1/p' <<<"$1" | head -n 1; }
