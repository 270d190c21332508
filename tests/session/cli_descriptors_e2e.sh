#!/usr/bin/env bash
# `hushway connect` short of file descriptors, as root in the namespace lab:
#
#   cli_descriptors_e2e.sh HUSHWAY HUSHWAY_GATEWAY
#
# A session with the kill switch has its descriptor limit lowered to what it uses, and the
# gateway restarts: while the session cannot rebuild its transport, 200,000 probe datagrams
# from the client to an outside host leave not one packet outside the tunnel, the published
# state is what is in force, and the log says what really failed (no certificate blamed for a
# roots file that could not be opened). Once descriptors are free again the session comes back,
# and a stop with no descriptor to spare still takes everything down. A command that could not
# be stopped cleanly refuses to start. Exits 77 (skipped) when not root.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/session/cli_lab.sh"
cli_lab_enter "$@"
cli_lab_open hwfd "$@"
outside=203.0.113.2

# Counts, where the client's link enters the gateway namespace, the probes that left the client
# outside the tunnel (those through the tunnel come out of the gateway's TUN device instead).
ip netns exec "$g" nft -f - <<NFT
table inet leakwatch {
  chain in {
    type filter hook prerouting priority -300;
    iifname "g0" ip daddr $outside udp dport 9 counter
  }
}
NFT
leaked() {
  ip netns exec "$g" nft list table inet leakwatch | sed -n 's/.*counter packets \([0-9]*\).*/\1/p'
}
# 200,000 datagrams in 20 bursts half a second apart, from the client namespace.
probe() {
  ip netns exec "$c" python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for burst in range(20):
    for i in range(10000):
        try:
            s.sendto(b"probe", (sys.argv[1], 9))
        except OSError:
            pass
    time.sleep(0.5)' "$outside"
}
# The limit at which PID can open no descriptor more: its lowest free descriptor number (the
# kernel hands out the lowest free one, and none at or above the limit).
full_limit() {
  local n=0
  while [[ -e /proc/$1/fd/$n ]]; do n=$((n + 1)); done
  echo "$n"
}
last_snapshot() { grep '"state"' "$tmp/snapshots" | tail -n 1; }
field() { sed -n "s/.*\"$1\":\\(\"[^\"]*\"\\|[a-z0-9]*\\).*/\\1/p" <<<"$2" | tr -d '"'; }

cli_connect --kill-switch --reconnect-budget 60
await connected || fail "no session: $(tail -n 3 "$tmp/client.err")"
open_now=$(full_limit "$client")
soft_before=$(prlimit --pid "$client" --nofile --noheadings --output SOFT)
prlimit --pid "$client" --nofile="$open_now:"
echo "cli_descriptors_e2e: descriptor limit lowered to $open_now"
probe &
prober=$!
pids+=($prober)
sleep 0.5
gateway_stop
gateway_start
wait "$prober"
sent_leaks=$(leaked)
echo "cli_descriptors_e2e: $sent_leaks of 200000 probes left outside the tunnel"
check "no probe leaves outside the tunnel while descriptors are short (leaked $sent_leaks)" \
  test "$sent_leaks" -eq 0
snap=$(last_snapshot)
echo "cli_descriptors_e2e: last snapshot: $snap"
check "the session is still alive" kill -0 "$client"
if [[ $(field firewall "$snap") == full ]]; then
  check "a snapshot that says the firewall is on has its table in force" kill_switch_up
fi
if [[ $(field state "$snap") =~ ^(reconnecting|connected)$ ]] || [[ $(field blocking "$snap") == true ]]; then
  check "a session that is reconnecting, connected or holding keeps its adapter" adapter_up
  check "and its kill switch" kill_switch_up
fi
check "no certificate is blamed for what descriptors caused" \
  sh -c "! grep -q 'unable to get local issuer certificate' '$tmp/client.err'"

prlimit --pid "$client" --nofile="$soft_before:"
# The backoff between attempts has grown to at most 30 s by now.
check "with descriptors free again the session comes back" \
  await_for 40 sh -c "tail -n 1 '$tmp/snapshots' | grep -q '\"state\":\"connected\"'"
check "no probe left outside the tunnel in the whole run" test "$(leaked)" -eq 0

# A stop with no descriptor to spare still takes everything down.
open_now=$(full_limit "$client")
prlimit --pid "$client" --nofile="$open_now:"
kill -INT "$client"
check "Ctrl-C at the descriptor limit ends the session" ends_within 10 "$client"
check "and leaves nothing behind" nothing_left

# The descriptors a program started from here has open at its start (the standard streams and
# what the test runner passes down).
inherited=$(sh -c 'n=0; while [ -e /proc/self/fd/$n ]; do n=$((n + 1)); done; echo $n')

# Too few descriptors to watch for stop requests (one more than the program starts with, which
# loading its libraries needs): no session starts that could not be stopped.
logins_before=$(grep -c "login of ann" "$tmp/gateway.log" || true)
code=0
ip netns exec "$c" env HUSHWAY_RUNTIME_DIR="$tmp/run" SSL_CERT_FILE="$tmp/ca.pem" \
  prlimit --nofile=$((inherited + 1)):$((inherited + 1)) "$hushway" connect "$gw" --user ann --password-stdin --proto tcp \
  <<<"secret-ann" >"$tmp/low.out" 2>"$tmp/low.err" || code=$?
echo "cli_descriptors_e2e: with $((inherited + 1)) descriptors: exit $code: $(tail -n 2 "$tmp/low.err" | tr '\n' ' ')"
check "with one descriptor to spare connect refuses (exit $code)" test "$code" -eq 1
check "and says why" grep -q "cannot watch for stop requests.*Too many open files" "$tmp/low.err"
check "before it tries the gateway" sh -c "! grep -q \"can't reach the server\" '$tmp/low.err'"
check "no login was tried" test "$(grep -c "login of ann" "$tmp/gateway.log" || true)" -eq "$logins_before"
check "nothing is left behind" nothing_left

# At every low limit (up to a dozen descriptors more than it starts with) the command says what
# failed: a roots file it could not open is not a certificate without a trusted issuer. Each run
# that gets as far as a session is stopped.
blamed=()
for limit in $(seq $((inherited + 2)) $((inherited + 13))); do
  ip netns exec "$c" env HUSHWAY_RUNTIME_DIR="$tmp/run" SSL_CERT_FILE="$tmp/ca.pem" \
    timeout -s INT 3 prlimit --nofile="$limit:$limit" "$hushway" connect "$gw" --user ann \
    --password-stdin --proto tcp --no-reconnect <<<"secret-ann" >/dev/null 2>"$tmp/limit.err" || true
  grep -q "unable to get local issuer certificate" "$tmp/limit.err" && blamed+=("$limit")
  grep -q "trusted roots.*Too many open files" "$tmp/limit.err" &&
    echo "cli_descriptors_e2e: at $limit descriptors: $(grep -o 'tls: open the trusted roots.*' "$tmp/limit.err" | head -n 1)"
done
check "no limit blames the certificate (blamed at: ${blamed[*]:-none})" test "${#blamed[@]}" -eq 0
check "and nothing is left behind" nothing_left
lab_done cli_descriptors_e2e
