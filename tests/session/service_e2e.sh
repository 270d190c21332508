#!/usr/bin/env bash
# The tunnel service end to end, as root, in the namespace lab:
#
#   service_e2e.sh HUSHWAY HUSHWAY_GATEWAY INJECT_LIBRARY
#
# `hushway --service` runs in the client namespace (its control socket in a test runtime
# folder); an ordinary user in the group hushway drives it with `hushway connect`, `status` and
# `disconnect` from a copy of the program that the service accepts; a copy in another folder is
# refused and falls back to its own engine; a socket served by a user other than root is not
# used, and without a service a command dials once. A second service refuses to start while the
# first serves. SIGTERM and SIGHUP end the session (kill switch included) before the service
# exits, a closed standard error does not end it, and a stop does not wait for an attempt stuck
# in a gateway exchange. Exits 77 (skipped) when not root.
set -euo pipefail

[[ $EUID -eq 0 ]] || { echo "service_e2e: needs root for namespaces"; exit 77; }
[[ $# -eq 3 ]] || { echo "usage: $0 HUSHWAY HUSHWAY_GATEWAY INJECT_LIBRARY" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/session/service_lab.sh"
prefix=hwsvc$$
svc_lab_open "${prefix:0:12}" "$@"
web=203.0.113.2

mkdir -p "$tmp/other" "$tmp/www"
cp "$1" "$tmp/other/hushway"
echo "through the service's tunnel" >"$tmp/www/index.html"
ip netns exec "$o" python3 -m http.server 8080 --bind "$web" --directory "$tmp/www" \
  >/dev/null 2>&1 &
pids+=($!)
await ip netns exec "$o" sh -c "ss -ltn | grep -q '$web:8080'" || fail "the web server did not start"

connect_as_ann() {
  printf 'secret-ann\n' | as_user "$ann" hushway "$hushway" connect "$gw" --user ann \
    --password-stdin "$@" >"$tmp/snapshots" 2>"$tmp/client.err" &
  client=$!
  pids+=($client)
}
connected_as_ann() {
  connect_as_ann "$@"
  await grep -q '"state":"connected"' "$tmp/snapshots" || fail "no session through the service"
}
state_is() {
  local now
  now=$(briefly "$ann" hushway "$hushway" status) && [[ $(state_of "$now") == "$1" ]]
}
blocked() { ip netns exec "$c" nft list table inet hushway >/dev/null 2>&1; }
service_alive() { kill -0 "$service" 2>/dev/null; }
# Waits up to 10 s for the service to end; its exit code in $code.
service_ends() {
  timeout 10 tail --pid="$service" -f /dev/null || return 1
  code=0
  wait "$service" || code=$?
}

# A connect of ann's with PROGRAM that must fail, its standard error in FILE.
ann_connect_fails() {
  code=0
  printf 'secret-ann\n' | briefly "$ann" hushway "$1" connect "$gw" --user ann \
    --password-stdin >/dev/null 2>"$2" || code=$?
  test "$code" -ne 0
}

# Without a service a command costs one dial, not two seconds of them.
mkdir -p "$tmp/empty"
code=0
ip netns exec "$c" env HUSHWAY_RUNTIME_DIR="$tmp/empty" strace -f -qq -e trace=connect \
  -o "$tmp/dials" timeout 15 "$hushway" status 2>/dev/null || code=$?
check "status without a service exits 3" test "$code" -eq 3
check "status without a service dials once" \
  test "$(grep -c "$tmp/empty/control.sock" "$tmp/dials")" -eq 1

svc_start
service_pid_limits=$(cat "/proc/$service/limits")
check "the service writes no core file" grep -Eq "^Max core file size +0 +0 " <<<"$service_pid_limits"

connected_as_ann
ip netns exec "$c" curl -sS --max-time 5 "http://$web:8080/" | grep -q "service's tunnel" ||
  fail "no traffic through the session"
check "status shows the session" state_is connected

# Another session of ann's is refused while this one runs.
check "a second connect is refused" ann_connect_fails "$hushway" "$tmp/second.err"
check "the refusal says what to do" \
  grep -q "already; end that session with \`hushway disconnect\` first" "$tmp/second.err"

# A second service refuses to start while this one serves, and leaves its socket alone.
code=0
ip netns exec "$c" env -u INVOCATION_ID HUSHWAY_RUNTIME_DIR="$tmp/run" \
  SSL_CERT_FILE="$tmp/ca.pem" timeout 15 "$hushway" --service 2>"$tmp/second-service.log" || code=$?
check "a second service exits at once, not to be restarted (66)" test "$code" -eq 66
check "the second service says who serves" \
  grep -q "another Hushway service serves it (pid $service)" "$tmp/second-service.log"
check "the first still serves" state_is connected

briefly "$ann" hushway "$hushway" disconnect || fail "disconnect failed"
check "disconnect ends the session of the service that serves" await state_is disconnected
check "and its kill switch" await sh -c "! ip netns exec '$c' nft list table inet hushway >/dev/null 2>&1"
timeout 10 tail --pid="$client" -f /dev/null || fail "the connect command did not end"
wait "$client" || fail "the connect command ended with $?"

# A copy elsewhere is refused and runs its own engine, which an ordinary user may not.
check "the copy does not connect" ann_connect_fails "$tmp/other/hushway" "$tmp/copy.err"
check "the service refused the copy" \
  grep -q "refused connection: client $tmp/other/hushway is not $hushway" "$tmp/service.log"
check "the copy says it was refused" \
  grep -q "refused this executable (not the installed copy) — using an in-process engine" \
  "$tmp/copy.err"

# A socket served by an ordinary user is not the service.
mkdir -p "$tmp/fake"
chown "$ann" "$tmp/fake"
as_user "$ann" hushway /usr/bin/python3 -c '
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
code=0
ip netns exec "$c" setpriv --reuid="$bob" --regid="$bob" --groups="$hgid" \
  env HUSHWAY_RUNTIME_DIR="$tmp/fake" timeout 15 "$hushway" status 2>"$tmp/fake.err" || code=$?
check "status against a user's socket exits 3" test "$code" -eq 3

# A closed standard error is no reason to end: the log goes on in its file.
kill -TERM "$service"
service_ends || fail "the service did not stop"
mkfifo "$tmp/stderr"
sleep 600 <"$tmp/stderr" &
reader=$!
pids+=($reader)
ip netns exec "$c" env -u INVOCATION_ID HUSHWAY_RUNTIME_DIR="$tmp/run" \
  SSL_CERT_FILE="$tmp/ca.pem" "$hushway" --service 2>"$tmp/stderr" &
service=$!
pids+=($service)
await test -S "$tmp/run/control.sock" || fail "the service made no control socket"
kill "$reader"
wait "$reader" 2>/dev/null || true
connect_as_ann --kill-switch
check "a session comes up with standard error closed" \
  await grep -q '"state":"connected"' "$tmp/snapshots"
check "the service is alive" service_alive

# SIGHUP, as a closed terminal sends it: the session and its kill switch end first.
check "the kill switch is up" blocked
kill -HUP "$service"
check "SIGHUP ends the service" service_ends
check "it exits 0" test "${code:-1}" -eq 0
check "nothing is left blocked" sh -c "! ip netns exec '$c' nft list table inet hushway >/dev/null 2>&1"
check "no adapter is left" sh -c "! ip -n '$c' link show Hushway >/dev/null 2>&1"
timeout 10 tail --pid="$client" -f /dev/null || true

# SIGTERM, as systemd stops it, with an attempt stuck in the login: the gateway hears the
# request and never answers. The stop does not wait for the login's time limit.
svc_start
gateway_fault silent
connect_as_ann
await grep -q '"state":"connecting"' "$tmp/snapshots" || fail "the attempt did not start"
sleep 1  # the login request is out and unanswered
started=$(date +%s.%N)
kill -TERM "$service"
check "SIGTERM ends a service whose attempt is stuck" service_ends
ended=$(date +%s.%N)
echo "service_e2e: the stop took $(awk "BEGIN { printf \"%.1f\", $ended - $started }") s"
check "it exits 0" test "${code:-1}" -eq 0
timeout 10 tail --pid="$client" -f /dev/null || true
gateway_fault normal

# A service started again serves the next command.
svc_start
check "the restarted service answers" state_is disconnected
kill -TERM "$service"
check "the service stops" service_ends
lab_done service_e2e
