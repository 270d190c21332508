#!/usr/bin/env bash
# The tunnel belongs to the user who started it, as root, in the namespace lab:
#
#   service_users_e2e.sh HUSHWAY HUSHWAY_GATEWAY INJECT_LIBRARY
#
# Ann (an ordinary uid in the group hushway) connects through the service with her kill switch
# on and the local network shut out. Bob (another uid in the group) then tries to end, switch,
# renew, weaken and read her session, with the program itself and with raw control lines sent
# from inside it; none of it reaches her session, and a SwitchServer of his never reaches the
# host it names. Bob's failed connect leaves Ann's next session her settings; root ends it; a
# system account and a user outside the group are refused. Exits 77 (skipped) when not root.
set -euo pipefail

[[ $EUID -eq 0 ]] || { echo "service_users_e2e: needs root for namespaces"; exit 77; }
[[ $# -eq 3 ]] || { echo "usage: $0 HUSHWAY HUSHWAY_GATEWAY INJECT_LIBRARY" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/session/service_lab.sh"
prefix=hwown$$
svc_lab_open "${prefix:0:12}" "$@"

# The host a stranger's SwitchServer names: a listener that writes down every connection.
ip netns exec "$o" python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.51.100.10", 443)); s.listen(16)
while True:
    conn, peer = s.accept()
    with open(sys.argv[1], "a") as log: log.write("connection from %s\n" % peer[0])
    conn.close()
' "$tmp/elsewhere.log" &
pids+=($!)
: >"$tmp/elsewhere.log"
await ip netns exec "$o" sh -c "ss -ltn | grep -q '198.51.100.10:443'" || fail "no listener"

svc_start
killswitch() { ip netns exec "$c" nft list table inet hushway 2>/dev/null; }
logins() { grep -c "gateway: login of" "$tmp/gateway.log" || true; }

# Before anyone connects, Bob offers identity keys that carry a header line of his own.
key=$(openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null |
  openssl ec -pubout -outform DER 2>/dev/null | base64 -w0)
replies=$(inject "$bob" hushway \
  "{\"id\":1,\"m\":\"SetIdentity\",\"a\":{\"Pub\":\"$key\\r\\nX-Injected: 1\",\"DH\":\"$key\"}}" || true)
check "identity keys with a line break are refused" grep -q '{"id":1,"e":' <<<"$replies"

# Ann's session.
printf 'secret-ann\n' | as_user "$ann" hushway "$hushway" connect "$gw" --user ann \
  --password-stdin --kill-switch --no-lan >"$tmp/ann.snapshots" 2>"$tmp/ann.err" &
ann_client=$!
pids+=($ann_client)
await grep -q '"state":"connected"' "$tmp/ann.snapshots" || fail "no session for ann"
ruleset=$(killswitch)
[[ -n $ruleset && $ruleset != *192.168.0.0/16* ]] || fail "ann's kill switch: $ruleset"
logged_in=$(logins)

ann_connected() {
  local now
  now=$(briefly "$ann" hushway "$hushway" status) && [[ $(state_of "$now") == connected ]]
}
untouched() { ann_connected && [[ $(killswitch) == "$ruleset" ]]; }

# What Bob sees: the state, and that the session is another user's.
bob_status=$(briefly "$bob" hushway "$hushway" status || true)
echo "bob's status: $bob_status"
check "bob sees that the tunnel is up" test "$(state_of "$bob_status")" = connected
check "bob sees no endpoint, address or counter of ann's" \
  grep -q '"endpoint":"","assignedIp":"","serverIp":"","protocol":"","tier":"","rxBytes":0,"txBytes":0' \
  <<<"$bob_status"

# Raw lines from inside the program: a switch to a host of Bob's choosing first.
replies=$(inject "$bob" hushway '{"id":1,"m":"SwitchServer","a":"198.51.100.10"}' || true)
check "bob's switch is refused" \
  grep -q '{"id":1,"e":"the VPN is in use by another user of this computer"}' <<<"$replies"
sleep 1  # what a switch would have started by now
check "the host bob named heard nothing" test ! -s "$tmp/elsewhere.log"
replies=$(inject "$bob" hushway \
  '{"id":2,"m":"Renew"}' \
  '{"id":3,"m":"RenewWith","a":{"User":"bob","Pass":"secret-bob"}}' \
  '{"id":4,"m":"Retry","a":{"User":"bob","Pass":"secret-bob"}}' \
  '{"id":5,"m":"SetPolicy","a":{"Reconnect":false,"BudgetSec":1,"KillSwitch":false}}' \
  '{"id":6,"m":"SetAllowLAN","a":true}' \
  '{"id":7,"m":"SetBlockAds","a":true}' \
  '{"id":8,"m":"SetDNS","a":["198.51.100.53"]}' \
  '{"id":9,"m":"Snapshot"}' || true)
echo "bob's raw lines were answered with:"
echo "$replies"
for id in 2 3 4; do
  check "bob's raw request $id is refused" \
    grep -q "{\"id\":$id,\"e\":\"the VPN is in use by another user of this computer\"}" <<<"$replies"
done
check "bob's raw snapshot shows nothing of ann's" \
  grep -q '{"id":9,"r":{"state":"connected","error":"the VPN is in use by another user of this computer","endpoint":""' \
  <<<"$replies"
sleep 1  # what a renewal would have started by now
check "no one logged in again" test "$(logins)" -eq "$logged_in"
check "ann's session and kill switch are as they were" untouched

# The program itself.
code=0
briefly "$bob" hushway "$hushway" disconnect 2>"$tmp/bob.err" || code=$?
check "bob's disconnect fails" test "$code" -ne 0
check "bob's disconnect says why" grep -q "the VPN is in use by another user of this computer" \
  "$tmp/bob.err"
check "ann's session survives bob's disconnect" untouched
code=0
printf 'secret-bob\n' | briefly "$bob" hushway "$hushway" connect "$gw" --user bob \
  --password-stdin --dns 198.51.100.53 >/dev/null 2>"$tmp/bob.err" || code=$?
check "bob's connect fails" test "$code" -ne 0
check "bob's connect says why" grep -q "the VPN is in use by another user of this computer" \
  "$tmp/bob.err"
check "ann's session survives bob's connect" untouched
replies=$(inject "$bob" hushway '{"id":10,"m":"Disconnect"}' || true)
check "bob's raw disconnect is refused" \
  grep -q '{"id":10,"e":"the VPN is in use by another user of this computer"}' <<<"$replies"
check "ann's session survives bob's raw disconnect" untouched

# Ann's next session has her settings, not those of Bob's attempts: his lines above and a
# connect of his that fails (a wrong password) while nothing runs; she connects with a bare
# Connect, as the application does once it has pushed its settings.
briefly "$ann" hushway "$hushway" disconnect || fail "ann's disconnect failed"
timeout 10 tail --pid="$ann_client" -f /dev/null || true
await sh -c "! ip netns exec '$c' nft list table inet hushway >/dev/null 2>&1" ||
  fail "the kill switch outlived ann's session"
printf 'wrong\n' | briefly "$bob" hushway "$hushway" connect "$gw" --user bob --password-stdin \
  --no-reconnect >/dev/null 2>&1 && fail "bob's wrong password was taken"
inject "$ann" hushway \
  '{"id":1,"m":"Connect","a":{"Server":"198.18.0.1","User":"ann","Pass":"secret-ann"}}' \
  >/dev/null || fail "ann's raw connect"
check "ann's second session comes up" await ann_connected
check "it has ann's kill switch without the local network" \
  sh -c "ip netns exec '$c' nft list table inet hushway | grep -q . &&
         ! ip netns exec '$c' nft list table inet hushway | grep -q 192.168.0.0/16"
check "the gateway got no line that bob injected" \
  sh -c "! grep -q 'X-Injected' '$tmp/gateway.log'"

# Root may end it.
ip netns exec "$c" env HUSHWAY_RUNTIME_DIR="$tmp/run" timeout 15 "$hushway" disconnect ||
  fail "root's disconnect failed"
check "root ended ann's session" await sh -c "! ip netns exec '$c' nft list table inet hushway >/dev/null 2>&1"

# Who may not use the tunnel at all.
for who in "$nobody hushway system account" "$carol none neither a member of the group hushway"; do
  read -r uid group why <<<"$who"
  code=0
  briefly "$uid" "$group" "$hushway" status >/dev/null 2>&1 || code=$?
  check "uid $uid is refused" test "$code" -eq 3
  check "the service says why uid $uid is refused" \
    grep -q "tunnelrpc: refused connection: uid $uid is .*$why" "$tmp/service.log"
done

kill -TERM "$service"
wait "$service" || fail "the service exited with $?"
lab_done service_users_e2e
