#!/usr/bin/env bash
# A three-namespace lab for tests and the demo (needs root):
#
#   PREFIX-c (client)  c0 ==veth== g0  PREFIX-g (gateway, forwards)  g1 ==veth== o0  PREFIX-o (outside)
#   192.168.77.2/24        192.168.77.1/24                203.0.113.1/24     203.0.113.2/24
#   2001:db8:77::2/64      2001:db8:77::1/64              2001:db8:113::1/64 2001:db8:113::2/64
#
# The client's default route goes through the gateway namespace (metric 100). The gateway
# namespace also holds 198.18.0.1 and 2001:db8:18::1 on its loopback: the VPN gateway's public
# address, outside every local-network range the kill switch lets through. The outside
# namespace holds 198.51.100.10 (a second gateway host), 198.51.100.53 and 198.51.100.54 (two
# resolvers) and 2001:db8:100::53, so tests have addresses "on the internet" that exist only here.
# The gateway namespace drops everything for 198.18.99.0/24 and 2001:db8:99::/64 without an
# answer, as a broken path does (a black-holed address: a dial to it hangs until its time-out).
# Every address is private to these namespaces; nothing is sent anywhere else.
#
# Names: a file /etc/netns/PREFIX-c/hosts (made by a test) is what programs started with
# `ip netns exec PREFIX-c` see as /etc/hosts; `down` removes it with the namespaces.
#
#   netns.sh up PREFIX     create (removing an earlier lab of that prefix first)
#   netns.sh down PREFIX   remove; safe to run when nothing or only part exists
set -euo pipefail

usage() { echo "usage: $0 up|down PREFIX" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
cmd=$1
prefix=$2
# The prefix names namespaces only; keep it to characters that cannot change a command.
[[ $prefix =~ ^[A-Za-z0-9_-]{1,20}$ ]] || { echo "netns.sh: bad prefix" >&2; exit 2; }
c=$prefix-c
g=$prefix-g
o=$prefix-o

down() {
  local ns
  for ns in "$c" "$g" "$o"; do
    ip netns delete "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  rmdir /etc/netns 2>/dev/null || true
}

up() {
  down
  trap 'down' ERR
  ip netns add "$c"
  ip netns add "$g"
  ip netns add "$o"
  for ns in "$c" "$g" "$o"; do
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  done
  ip link add c0 netns "$c" type veth peer name g0 netns "$g"
  ip link add g1 netns "$g" type veth peer name o0 netns "$o"

  ip -n "$c" addr add 192.168.77.2/24 dev c0
  ip -n "$c" addr add 2001:db8:77::2/64 dev c0 nodad
  ip -n "$c" link set c0 up
  ip -n "$c" route add default via 192.168.77.1 metric 100
  ip -n "$c" -6 route add default via 2001:db8:77::1 metric 100

  ip -n "$g" addr add 192.168.77.1/24 dev g0
  ip -n "$g" addr add 2001:db8:77::1/64 dev g0 nodad
  ip -n "$g" addr add 203.0.113.1/24 dev g1
  ip -n "$g" addr add 2001:db8:113::1/64 dev g1 nodad
  ip -n "$g" addr add 198.18.0.1/32 dev lo
  ip -n "$g" addr add 2001:db8:18::1/128 dev lo nodad
  ip -n "$g" link set g0 up
  ip -n "$g" link set g1 up
  ip -n "$g" route add 198.51.100.0/24 via 203.0.113.2
  ip -n "$g" -6 route add 2001:db8:100::/64 via 2001:db8:113::2
  ip -n "$g" route add blackhole 198.18.99.0/24
  ip -n "$g" -6 route add blackhole 2001:db8:99::/64
  ip netns exec "$g" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

  ip -n "$o" addr add 203.0.113.2/24 dev o0
  ip -n "$o" addr add 2001:db8:113::2/64 dev o0 nodad
  for a in 198.51.100.10 198.51.100.53 198.51.100.54; do
    ip -n "$o" addr add "$a/32" dev o0
  done
  ip -n "$o" addr add 2001:db8:100::53/128 dev o0 nodad
  ip -n "$o" link set o0 up
  ip -n "$o" route add default via 203.0.113.1
  ip -n "$o" -6 route add default via 2001:db8:113::1
  # A packet sent before a veth has carrier is lost (and neighbour discovery retries only
  # after a second), so wait until every link is up.
  local tries=0
  until links_up; do
    ((++tries > 100)) && { echo "netns.sh: links did not come up" >&2; false; }
    sleep 0.02
  done
  trap - ERR
}

links_up() {
  local pair
  for pair in "$c c0" "$g g0" "$g g1" "$o o0"; do
    set -- $pair
    ip -n "$1" -o link show dev "$2" | grep -q 'state UP' || return 1
  done
}

case $cmd in
  up) up ;;
  down) down ;;
  *) usage ;;
esac
