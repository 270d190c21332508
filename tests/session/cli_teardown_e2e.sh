#!/usr/bin/env bash
# `hushway connect` ends without leaving the machine offline, as root in the namespace lab:
#
#   cli_teardown_e2e.sh HUSHWAY HUSHWAY_GATEWAY
#
# A session with the kill switch (the gateway pushes a resolver, so resolv.conf is rewritten)
# ended by SIGHUP (a closed terminal), SIGQUIT, or a closed standard output (`| head`) leaves no
# kill-switch table, no host route, no adapter and the original resolv.conf. After SIGKILL,
# `hushway disconnect` with no service answering removes what the dead session left and says
# what it removed, and leaves a live session alone; the next start cleans up too. Ctrl-C while
# an attempt waits for a silent gateway (connecting or reconnecting) returns within a second,
# with nothing left behind and no login afterwards. Exits 77 (skipped) when not root.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/session/cli_lab.sh"
cli_lab_enter "$@"
cli_lab_open hwcli "$@"

connected_with_kill_switch() {
  cli_connect --kill-switch "$@"
  await connected || fail "no session: $(tail -n 3 "$tmp/client.err")"
  check "the session's kill switch, host route, adapter and resolv.conf are in place" all_installed
}
under_a_second() { awk "BEGIN { exit !($1 < 1.0) }"; }
# Ctrl-C to the command while WHAT: it returns within a second and leaves nothing behind.
quick_stop() {
  local what=$1 started took
  started=$(date +%s.%N)
  kill -INT "$client"
  ends_within 100 "$client" || fail "the command did not end"
  took=$(awk "BEGIN { printf \"%.2f\", $(date +%s.%N) - $started }")
  echo "cli_teardown_e2e: Ctrl-C while $what took $took s"
  check "Ctrl-C while $what returns within 1 s (took $took s)" under_a_second "$took"
  check "Ctrl-C while $what leaves nothing behind" nothing_left
}

# An ordinary signal ends the session as Ctrl-C does.
for sig in HUP QUIT; do
  connected_with_kill_switch
  kill "-$sig" "$client"
  check "SIG$sig ends the command" ends_within 10 "$client"
  check "SIG$sig: it exits 0 (got ${code:-none})" test "${code:-1}" -eq 0
  check "SIG$sig leaves nothing behind" nothing_left
done

# A closed standard output: the reader took one line and went. The session ends cleanly.
mkfifo "$tmp/head"
head -n 1 <"$tmp/head" >/dev/null &
pids+=($!)
cli_out=$tmp/head cli_connect --kill-switch
check "a closed standard output ends the command" ends_within 15 "$client"
check "closed standard output: no death by SIGPIPE (exit ${code:-none})" test "${code:-1}" -lt 128
check "a closed standard output leaves nothing behind" nothing_left

# SIGKILL leaves the session's system state; `hushway disconnect` without a service removes it.
connected_with_kill_switch
kill -KILL "$client"
ends_within 10 "$client" || fail "the killed command did not end"
check "a killed session leaves its kill switch, host route and resolv.conf" \
  eval 'kill_switch_up && host_route_up && resolv_ours'
code=0
cli_run "$hushway" disconnect 2>"$tmp/disconnect.err" || code=$?
check "disconnect without a service cleans up after a dead session, exit 0 (got $code)" \
  test "$code" -eq 0
check "it says it removed the kill switch" grep -q "kill switch" "$tmp/disconnect.err"
check "it says it removed the host route" grep -q "route" "$tmp/disconnect.err"
check "it says it restored resolv.conf" grep -q "resolv.conf" "$tmp/disconnect.err"
check "disconnect without a service leaves nothing behind" nothing_left
code=0
cli_run "$hushway" disconnect 2>"$tmp/disconnect2.err" || code=$?
check "with nothing left, disconnect without a service exits 3 (got $code)" test "$code" -eq 3
check "and says that no service answers" grep -q "no Hushway service answers" "$tmp/disconnect2.err"

# The next start cleans up after a killed one, too.
connected_with_kill_switch
killed=$client
kill -KILL "$client"
ends_within 10 "$client" || fail "the killed command did not end"
cli_connect
await connected || fail "no session after a killed one"
check "the next start replaced the dead session's kill switch" \
  sh -c "! ip netns exec '$c' nft list table inet hushway | grep -q 'pid $killed\"'"
check "and said so" grep -q "removed kill switch left by process $killed" "$tmp/client.err"
kill -TERM "$client"
check "SIGTERM ends it" ends_within 10 "$client"
check "after a killed session and the next, nothing is left" nothing_left

# A live session is not a dead one: disconnect without a service leaves it alone.
connected_with_kill_switch
code=0
cli_run "$hushway" disconnect 2>"$tmp/disconnect3.err" || code=$?
check "disconnect beside a live command-line session exits 3 (got $code)" test "$code" -eq 3
check "the live session keeps its kill switch, host route and resolv.conf" all_installed
check "the live session goes on" kill -0 "$client"
kill -INT "$client"
check "Ctrl-C ends it" ends_within 10 "$client"
check "and leaves nothing behind" nothing_left

# Ctrl-C during a connect to a silent gateway: its login is heard and never answered.
gateway_fault silent
cli_connect --kill-switch
await grep -q '"state":"connecting"' "$tmp/snapshots" || fail "the attempt did not start"
sleep 1  # the login request is out and unanswered
quick_stop connecting
gateway_fault normal

# Ctrl-C during a reconnect attempt: the gateway drops the stream and then stays silent. A
# packet through the tunnel first: the stream was dialled before the kill switch went up, and
# until the client sends on it again the table cannot tell the gateway's end of it from others.
connected_with_kill_switch
ip netns exec "$c" ping -c 1 -W 2 203.0.113.2 >/dev/null || true
gateway_fault silent
gateway_fault drop
await grep -q '"state":"reconnecting"' "$tmp/snapshots" || fail "no reconnect"
sleep 2.5  # the first attempt (after at most 1 s) waits for its login's answer
logins_before=$(grep -c "login of ann" "$tmp/gateway.log" || true)
quick_stop reconnecting
gateway_fault normal
sleep 1
check "no login after the stop" test "$(grep -c "login of ann" "$tmp/gateway.log" || true)" -eq "$logins_before"
lab_done cli_teardown_e2e
