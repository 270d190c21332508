#!/usr/bin/env bash
# The control channel under abuse, as root, in the namespace lab:
#
#   service_load_e2e.sh HUSHWAY HUSHWAY_GATEWAY INJECT_LIBRARY
#
# The service runs with the usual limit of 1,024 descriptors. Bob (an ordinary uid in the group
# hushway), from inside the genuine program, floods one connection with 300,000 requests whose
# answers he never reads, then opens and holds 1,100 more connections. Meanwhile the service's threads and descriptors stay
# bounded, and afterwards Ann's `hushway status` answers with the real state and her session
# through the service comes up. Exits 77 (skipped) when not root.
set -euo pipefail

[[ $EUID -eq 0 ]] || { echo "service_load_e2e: needs root for namespaces"; exit 77; }
[[ $# -eq 3 ]] || { echo "usage: $0 HUSHWAY HUSHWAY_GATEWAY INJECT_LIBRARY" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/session/service_lab.sh"
prefix=hwload$$
svc_lab_open "${prefix:0:12}" "$@"

svc_start prlimit --nofile=1024:1024
threads() { awk '/^Threads:/ { print $2 }' "/proc/$service/status"; }
descriptors() { ls "/proc/$service/fd" | wc -l; }
echo "service_load_e2e: at rest the service has $(threads) threads and $(descriptors) descriptors"

as_user "$bob" hushway env LD_PRELOAD="$tmp/bin/inject.so" HUSHWAY_INJECT_FLOOD=300000 \
  HUSHWAY_INJECT_HOLD=1100 "$hushway" status >"$tmp/bob.out" 2>&1 &
bob_client=$!
pids+=($bob_client)
await grep -q holding "$tmp/bob.out" || fail "bob's connections: $(cat "$tmp/bob.out")"
cat "$tmp/bob.out"

# Two seconds under the load, looked at ten times a second.
most_threads=0 most_descriptors=0
for _ in $(seq 20); do
  kill -0 "$service" 2>/dev/null || break
  n=$(threads) && ((n > most_threads)) && most_threads=$n
  n=$(descriptors) && ((n > most_descriptors)) && most_descriptors=$n
  sleep 0.1
done
echo "service_load_e2e: under load at most $most_threads threads and $most_descriptors descriptors"
check "the service is alive" kill -0 "$service"
check "its threads stay bounded" test "$most_threads" -lt 200
check "its descriptors stay bounded" test "$most_descriptors" -lt 300

# Ann is served as if nothing were going on.
code=0
now=$(briefly "$ann" hushway "$hushway" status 2>"$tmp/status.err") || code=$?
echo "ann's status: $now $(cat "$tmp/status.err")"
check "ann's status answers" test "$code" -eq 0
check "with the real state" test "$(state_of "$now")" = disconnected
replies=$(inject "$ann" hushway '{"id":1,"m":"Snapshot"}' || true)
check "a request of ann's is answered" grep -q '^{"id":1,"r":{"state":"disconnected"' <<<"$replies"
printf 'secret-ann\n' | as_user "$ann" hushway "$hushway" connect "$gw" --user ann \
  --password-stdin >"$tmp/snapshots" 2>"$tmp/client.err" &
client=$!
pids+=($client)
check "ann's session through the service comes up" \
  await grep -q '"state":"connected"' "$tmp/snapshots"
briefly "$ann" hushway "$hushway" disconnect || fail "ann's disconnect failed"
timeout 10 tail --pid="$client" -f /dev/null || true
check "refusals are logged a few times a minute, not once each" \
  test "$(grep -c "refused connection: uid $bob has" "$tmp/service.log")" -le 20

kill_tree "$bob_client"
kill -TERM "$service"
check "the service stops" timeout 10 tail --pid="$service" -f /dev/null
lab_done service_load_e2e
