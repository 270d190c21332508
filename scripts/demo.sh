#!/usr/bin/env bash
# The whole product in one command, on a fresh machine, as root:
#
#   sudo bash scripts/demo.sh
#
# Sets up and builds, makes the three-namespace lab (scripts/netns.sh), a throwaway CA and
# gateway certificate, starts hushway-gateway with a TUN device in the gateway namespace and a
# web and UDP echo service in the outside namespace, starts hushway-accountd (the development
# account service that the application signs in to and lists locations from) beside the
# gateway, connects with `hushway connect` from the client namespace (kill switch on), shows
# the session moving its packets onto QUIC datagrams, traffic going through the tunnel and the
# published snapshots, then disconnects and removes everything it made.
set -euo pipefail

[[ $EUID -eq 0 ]] || { echo "demo.sh: run as root (sudo bash scripts/demo.sh)" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=${HUSHWAY_BUILD_DIR:-$root/build}
prefix=hwdemo$$
prefix=${prefix:0:12}
c=$prefix-c g=$prefix-g o=$prefix-o
service=203.0.113.2
gw=198.18.0.1  # the gateway's public address in the lab
source "$root/scripts/lab-gateway.sh"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "setup and build"
[[ -n ${HUSHWAY_DEMO_SKIP_SETUP:-} ]] || bash "$root/scripts/setup.sh"
[[ -f $build/build.ninja ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target hushway hushway-gateway hushway-accountd
hushway=$build/app/hushway
gateway=$build/tools/gateway/hushway-gateway
accountd=$build/tools/accountd/hushway-accountd

step "namespaces: client $c, gateway $g, outside $o"
lab_open "$prefix"

step "throwaway CA and gateway certificate"
lab_certs "$tmp" "$gw"
password=$(openssl rand -hex 12)
printf 'demo:%s\n' "$password" >"$tmp/users"
printf '{"users":[{"username":"demo","password":"%s","plan":"Hush Demo","tier":"demo","active":true,"status":"active"}]}\n' \
  "$password" >"$tmp/accounts.json"
printf '{"version":1,"updated":"demo","servers":[{"code":"demo","city":"Lab","country":"Namespace","host":"%s","port":443}]}\n' \
  "$gw" >"$tmp/servers.json"
lab_quic_profile "$tmp/profile.json"
chmod 600 "$tmp/users" "$tmp/accounts.json"
echo "CA $tmp/ca.pem, certificate for $gw and 192.168.77.1"

step "gateway on $gw:443, TLS on TCP and QUIC on UDP (TUN mode), and a service on $service"
lab_gateway "$gateway" "$g" "$gw" "$tmp" "$tmp/gateway.log" --push X-Hushway-Tier=demo
pids+=($!)
mkdir -p "$tmp/www"
echo "hello from the outside, reached through the tunnel" >"$tmp/www/index.html"
ip netns exec "$o" python3 -m http.server 8080 --bind "$service" --directory "$tmp/www" \
  >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$o" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("'"$service"'", 7))
while True:
    data, peer = s.recvfrom(2048)
    s.sendto(data, peer)
' &
pids+=($!)
ip netns exec "$g" "$accountd" --listen 192.168.77.1:8444 --cert "$tmp/gw.pem" --key "$tmp/gw.key" \
  --users "$tmp/accounts.json" --servers "$tmp/servers.json" 2>"$tmp/accountd.log" &
pids+=($!)
for _ in $(seq 100); do
  ip netns exec "$g" ss -ltn | grep -q '192.168.77.1:8444' &&
    ip netns exec "$o" ss -ltn | grep -q "$service:8080" &&
    ip netns exec "$o" ss -lun | grep -q "$service:7 " && break
  sleep 0.1
done

step "account service on 192.168.77.1:8444 (the app's HUSHWAY_ACCOUNT_URL): locations and a sign-in challenge"
ip netns exec "$c" curl -sS --max-time 5 --cacert "$tmp/ca.pem" https://192.168.77.1:8444/api/servers.php
ip netns exec "$c" curl -sS --max-time 5 --cacert "$tmp/ca.pem" \
  'https://192.168.77.1:8444/api/pow.php?scope=app_login'
echo

step "hushway connect $gw --proto auto --kill-switch (snapshots on standard output)"
printf '%s\n' "$password" | ip netns exec "$c" env SSL_CERT_FILE="$tmp/ca.pem" \
  "$hushway" connect "$gw" --user demo --password-stdin --proto auto --kill-switch \
  >"$tmp/snapshots" 2>"$tmp/client.log" &
client=$!
pids+=($client)
if ! lab_wait_connected "$tmp/snapshots" "$client"; then
  echo "demo.sh: the client did not connect" >&2
  cat "$tmp/snapshots" "$tmp/client.log" "$tmp/gateway.log" >&2
  exit 1
fi
head -n 2 "$tmp/snapshots"

step "the gateway offers UDP: the packets move onto QUIC datagrams"
lab_wait_connected "$tmp/snapshots" "$client" '"protocol":"UDP"' || true
grep -m1 '"protocol":"UDP"' "$tmp/snapshots" ||
  { echo "demo.sh: the session stayed on TCP" >&2; cat "$tmp/client.log" >&2; exit 1; }
grep -m1 'quic up' "$tmp/client.log" || true

step "the client's routes and kill switch"
ip -n "$c" route show
ip netns exec "$c" nft list tables

step "TCP through the tunnel: curl http://$service:8080/"
ip netns exec "$c" curl -sS --max-time 5 "http://$service:8080/"
step "UDP through the tunnel: echo to $service:7"
ip netns exec "$c" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(b"ping over the tunnel", ("'"$service"'", 7))
print(s.recvfrom(2048)[0].decode())
'
sleep 1.2  # one stats tick, so the counters show the traffic
step "a snapshot with the counters"
tail -n 1 "$tmp/snapshots"

step "disconnect (SIGINT)"
kill -INT "$client"
rc=0
wait "$client" || rc=$?
tail -n 1 "$tmp/snapshots"
echo "hushway connect exited with $rc"
ip -n "$c" link show | grep -q Hushway && { echo "demo.sh: adapter left behind" >&2; exit 1; }
ip netns exec "$c" nft list tables | grep -q . && { echo "demo.sh: filter table left behind" >&2; exit 1; }
echo "adapter, routes and filter table are gone"
[[ $rc -eq 0 ]]
