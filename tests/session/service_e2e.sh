#!/usr/bin/env bash
# The tunnel service end to end, as root, in the namespace lab:
#
#   service_e2e.sh HUSHWAY HUSHWAY_GATEWAY
#
# `hushway --service` runs in the client namespace (its control socket in a test runtime
# folder); an ordinary user drives it with `hushway connect`, `status` and `disconnect` from a
# copy of the program that the service accepts; a copy in another folder is refused and falls
# back to its own engine; a socket served by a user other than root is not used; SIGTERM ends the
# session before the service exits. Exits 77 (skipped) when not root.
set -euo pipefail

[[ $EUID -eq 0 ]] || { echo "service_e2e: needs root for namespaces"; exit 77; }
[[ $# -eq 2 ]] || { echo "usage: $0 HUSHWAY HUSHWAY_GATEWAY" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=hwsvc$$
prefix=${prefix:0:12}
c=$prefix-c g=$prefix-g o=$prefix-o
gw=198.18.0.1
web=203.0.113.2

source "$root/scripts/lab-gateway.sh"
lab_open "$prefix"
chmod 755 "$tmp"  # the ordinary user runs the program copied into it

fail() {
  echo "service_e2e: $*" >&2
  for f in service.log client.err gateway.log; do
    [[ -f $tmp/$f ]] && { echo "--- $f" >&2; tail -n 40 "$tmp/$f" >&2; }
  done
  exit 1
}
# Waits up to 10 s for a command to succeed.
await() {
  local _
  for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
  return 1
}

# The programs sit where every user may run them; the service accepts only this copy.
mkdir -p "$tmp/bin" "$tmp/other" "$tmp/run"
cp "$1" "$tmp/bin/hushway"
cp "$1" "$tmp/other/hushway"
hushway=$tmp/bin/hushway
as_user() {
  ip netns exec "$c" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HUSHWAY_RUNTIME_DIR="$tmp/run" "$@"
}

lab_certs "$tmp" "$gw"
printf 'ann:secret-ann\n' >"$tmp/users"
chmod 600 "$tmp/users"

ip netns exec "$g" "$2" --listen "$gw:443" --cert "$tmp/gw.pem" --key "$tmp/gw.key" \
  --users "$tmp/users" --tun hwgw0 2>"$tmp/gateway.log" &
pids+=($!)
mkdir -p "$tmp/www"
echo "through the service's tunnel" >"$tmp/www/index.html"
ip netns exec "$o" python3 -m http.server 8080 --bind "$web" --directory "$tmp/www" \
  >/dev/null 2>&1 &
pids+=($!)
await ip netns exec "$g" sh -c "ss -ltn | grep -q '$gw:443'" || fail "the gateway did not start"
await ip netns exec "$o" sh -c "ss -ltn | grep -q '$web:8080'" || fail "the web server did not start"

start_service() {
  ip netns exec "$c" env HUSHWAY_RUNTIME_DIR="$tmp/run" SSL_CERT_FILE="$tmp/ca.pem" \
    "$hushway" --service 2>>"$tmp/service.log" &
  service=$!
  pids+=($service)
  await test -S "$tmp/run/control.sock" || fail "the service made no control socket"
}
connect_as_user() {
  printf 'secret-ann\n' | as_user "$hushway" connect "$gw" --user ann --password-stdin \
    >"$tmp/snapshots" 2>"$tmp/client.err" &
  client=$!
  pids+=($client)
  await grep -q '"state":"connected"' "$tmp/snapshots" || fail "no session through the service"
}
state_is() {
  local now
  now=$(as_user "$hushway" status) && [[ $now == *"\"state\":\"$1\""* ]]
}

start_service
connect_as_user
ip netns exec "$c" curl -sS --max-time 5 "http://$web:8080/" | grep -q "service's tunnel" ||
  fail "no traffic through the session"
state_is connected || fail "status does not show the session"

# Another session is refused while this one runs.
if printf 'secret-ann\n' | as_user "$hushway" connect "$gw" --user ann --password-stdin \
  >/dev/null 2>"$tmp/second.err"; then
  fail "a second connect was accepted"
fi
grep -q "already; end that session with \`hushway disconnect\` first" "$tmp/second.err" ||
  fail "second connect: $(cat "$tmp/second.err")"

as_user "$hushway" disconnect || fail "disconnect failed"
await state_is disconnected || fail "disconnect did not end the session"
wait "$client" || fail "the connect command ended with $?"

# A copy elsewhere is refused and runs its own engine, which an ordinary user may not.
if printf 'secret-ann\n' | as_user "$tmp/other/hushway" connect "$gw" --user ann \
  --password-stdin >/dev/null 2>"$tmp/copy.err"; then
  fail "the copy connected"
fi
grep -q "refused connection: client $tmp/other/hushway is not $hushway" "$tmp/service.log" ||
  fail "the service did not refuse the copy"
grep -q "refused this executable (not the installed copy) — using an in-process engine" \
  "$tmp/copy.err" || fail "copy: $(cat "$tmp/copy.err")"

# A socket served by an ordinary user is not the service.
mkdir -p "$tmp/fake"
chown nobody "$tmp/fake"
ip netns exec "$c" setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1]); s.listen(4)
while True:
    conn, _ = s.accept()
    try:
        conn.sendall(b"{}\n")
    except OSError:
        pass
    conn.close()
' "$tmp/fake/control.sock" &
pids+=($!)
await test -S "$tmp/fake/control.sock" || fail "no fake socket"
set +e
ip netns exec "$c" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env HUSHWAY_RUNTIME_DIR="$tmp/fake" "$hushway" status 2>"$tmp/fake.err"
code=$?
set -e
[[ $code -eq 3 ]] || fail "status against a user's socket exited $code: $(cat "$tmp/fake.err")"

# SIGTERM, as systemd stops it: the session ends before the service does.
connect_as_user
downs=$(grep -c "tunnel down for" "$tmp/gateway.log" || true)
kill -TERM "$service"
wait "$service" || fail "the service exited with $?"
await sh -c "[ \$(grep -c 'tunnel down for' '$tmp/gateway.log') -gt $downs ]" ||
  fail "the gateway still has the tunnel"
ip -n "$c" link show Hushway >/dev/null 2>&1 && fail "the adapter outlived the service"
wait "$client" || true

# A service started again serves the next command.
start_service
state_is disconnected || fail "the restarted service does not answer"
kill -TERM "$service"
wait "$service" || fail "the service exited with $?"
echo "service_e2e: ok"
