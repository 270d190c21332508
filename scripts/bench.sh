#!/usr/bin/env bash
# Data-path speed, run by hand (not in CI), as root:
#
#   sudo bash scripts/bench.sh [SECONDS]
#
# Builds a release build, makes the namespace lab (scripts/netns.sh) and measures, in one run and
# with the same flow (one iperf3 TCP stream from the client namespace to the outside host, for
# SECONDS, 10 by default): the bare routed path, wireguard-go (Debian's userspace WireGuard, the
# reference), our TCP path and our QUIC datagram path. Prints each goodput and the ratios, and
# for our two paths the client's resident memory while connected, its heap allocations per
# tunnelled packet (counted by a preloaded counter, tools/bench) and its wake-ups per second
# once the flow is over.
#
# With HUSHWAY_BENCH_PROFILE=DIR, perf records the client and the gateway during our two flows
# into DIR/tcp.data and DIR/udp.data (perf report -i DIR/tcp.data --sort comm,sym).
set -euo pipefail

[[ $EUID -eq 0 ]] || { echo "bench.sh: run as root (sudo bash scripts/bench.sh)" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=${HUSHWAY_BENCH_BUILD_DIR:-$root/build-release}
secs=${1:-10}
[[ $secs =~ ^[0-9]+$ ]] || { echo "usage: bench.sh [SECONDS]" >&2; exit 2; }
prefix=hwbench$$
prefix=${prefix:0:12}
c=$prefix-c g=$prefix-g o=$prefix-o
target=203.0.113.2  # the outside host
gw=198.18.0.1       # the gateway's public address in the lab
source "$root/scripts/lab-gateway.sh"

bash "$root/scripts/setup.sh" >&2
[[ -f $build/build.ninja ]] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target hushway hushway-gateway hushway-alloc-count >&2
hushway=$build/app/hushway
counter=$build/tools/bench/libhushway-alloc-count.so

lab_open "$prefix"
lab_certs "$tmp" "$gw"
lab_quic_profile "$tmp/profile.json"
password=$(openssl rand -hex 12)
printf 'bench:%s\n' "$password" >"$tmp/users"
chmod 600 "$tmp/users"
lab_gateway "$build/tools/gateway/hushway-gateway" "$g" "$gw" "$tmp" "$tmp/gateway.log"
gateway=$!
pids+=($gateway)
ip netns exec "$o" iperf3 --server --bind "$target" >/dev/null 2>&1 &
pids+=($!)
until ip netns exec "$o" ss -ltn | grep -q "$target:5201"; do sleep 0.1; done

# Goodput of one TCP stream from the client to the outside host, in Mbit/s; iperf3's report
# stays in $tmp/flow.json.
flow() {
  ip netns exec "$c" iperf3 --client "$target" --time "$secs" --json >"$tmp/flow.json"
  python3 -c 'import json, sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))' <"$tmp/flow.json"
}

# wireguard-go between the client and the gateway namespace, carrying only the outside host.
wireguard() {
  umask 077
  wg genkey >"$tmp/wg-c.key"
  wg genkey >"$tmp/wg-g.key"
  # It says at length that the kernel has WireGuard too; the kernel's is not the reference.
  ip netns exec "$g" wireguard-go "${prefix}wg" >/dev/null 2>&1
  ip netns exec "$c" wireguard-go "${prefix}wc" >/dev/null 2>&1
  ip netns exec "$g" wg set "${prefix}wg" listen-port 51820 private-key "$tmp/wg-g.key" \
    peer "$(wg pubkey <"$tmp/wg-c.key")" allowed-ips 10.9.0.2/32
  ip netns exec "$c" wg set "${prefix}wc" private-key "$tmp/wg-c.key" \
    peer "$(wg pubkey <"$tmp/wg-g.key")" endpoint "$gw:51820" allowed-ips "$target/32"
  ip -n "$g" addr add 10.9.0.1/24 dev "${prefix}wg"
  ip -n "$c" addr add 10.9.0.2/24 dev "${prefix}wc"
  ip -n "$g" link set "${prefix}wg" up
  ip -n "$c" link set "${prefix}wc" up
  ip -n "$c" route add "$target/32" dev "${prefix}wc"
  flow
  ip -n "$c" link delete "${prefix}wc"
  ip -n "$g" link delete "${prefix}wg"
}

# TCP segments the outside host has sent: for the flow, its acknowledgements.
outside_segments() { ip netns exec "$o" awk '/^Tcp:/ && $12 ~ /^[0-9]+$/ { print $12 }' /proc/net/snmp; }
# The packets the last flow put through the tunnel, counted as on the wire: the data in
# segments of the flow's MSS, and the acknowledgements. (The adapter's own counters count the
# 64 KB packets of its offloads as one.)
flow_packets() {
  local acks=$1
  python3 -c 'import json, sys
d = json.load(sys.stdin)
print(-(-d["end"]["sum_sent"]["bytes"] // d["start"]["tcp_mss_default"]) + int(sys.argv[1]))' "$acks" <"$tmp/flow.json"
}
allocations() { sleep 0.2; tr -d ' ' <"$tmp/allocs"; }
# The wake-ups per second of PID's threads over 5 s (each voluntary context switch is a sleep
# that a wake-up ends), without the allocation counter's own thread.
wakeups() {
  local pid=$1 before after
  switches() {
    awk '/^Name:/ { counter = ($2 == "alloc-count") }
         /^voluntary_ctxt_switches/ && !counter { n += $2 } END { print n }' \
      /proc/"$pid"/task/*/status
  }
  before=$(switches)
  sleep 5
  after=$(switches)
  python3 -c "print(round(($after - $before) / 5, 1))"
}

# Our client on PROTO (tcp or udp): goodput, then RSS in MB, allocations per packet, packets
# and wake-ups per second once idle.
hushway_path() {
  local proto=$1 expect=$2
  : >"$tmp/snapshots"
  printf '%s\n' "$password" | ip netns exec "$c" env SSL_CERT_FILE="$tmp/ca.pem" \
    LD_PRELOAD="$counter" HUSHWAY_ALLOC_COUNT="$tmp/allocs" \
    "$hushway" connect "$gw" --user bench --password-stdin --proto "$proto" \
    >"$tmp/snapshots" 2>"$tmp/client-$proto.log" &
  local client=$!
  pids+=($client)
  { lab_wait_connected "$tmp/snapshots" "$client" &&
    lab_wait_connected "$tmp/snapshots" "$client" "\"protocol\":\"$expect\""; } ||
    { echo "bench.sh: no $expect session" >&2; cat "$tmp/client-$proto.log" >&2; exit 1; }
  local acks0 allocs0 goodput rss packets allocs
  acks0=$(outside_segments)
  allocs0=$(allocations)
  local perf=
  if [[ -n ${HUSHWAY_BENCH_PROFILE:-} ]]; then
    mkdir -p "$HUSHWAY_BENCH_PROFILE"
    perf record -g -p "$client,$gateway" -o "$HUSHWAY_BENCH_PROFILE/$proto.data" >/dev/null 2>&1 &
    perf=$!
  fi
  goodput=$(flow)
  [[ -z $perf ]] || { kill -INT "$perf"; wait "$perf" || true; }
  allocs=$(($(allocations) - allocs0))
  packets=$(flow_packets $(($(outside_segments) - acks0)))
  rss=$(awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$client/status")
  sleep 1
  local idle
  idle=$(wakeups "$client")
  kill -INT "$client"
  wait "$client" || true
  echo "$goodput $rss $(python3 -c "print(round($allocs / max($packets, 1), 2))") $packets $idle"
}

echo "bench: one iperf3 TCP stream, $secs s each" >&2
bare=$(flow)
wg=$(wireguard)
read -r tcp tcp_rss tcp_allocs tcp_packets tcp_idle <<<"$(hushway_path tcp TCP)"
read -r quic quic_rss quic_allocs quic_packets quic_idle <<<"$(hushway_path udp UDP)"

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
printf '%-22s %10s\n' "path" "Mbit/s"
printf '%-22s %10s\n' "bare routed" "$bare" "wireguard-go" "$wg" "hushway TCP" "$tcp" "hushway QUIC" "$quic"
echo
echo "TCP / wireguard-go   $(ratio "$tcp" "$wg")   (target >= 1.5)"
echo "QUIC / wireguard-go  $(ratio "$quic" "$wg")   (target >= 2)"
echo "QUIC / TCP           $(ratio "$quic" "$tcp")   (target >= 1.2)"
echo
echo "client RSS while connected: TCP $tcp_rss MB, QUIC $quic_rss MB   (target <= 20)"
echo "heap allocations per packet: TCP $tcp_allocs ($tcp_packets packets), QUIC $quic_allocs ($quic_packets packets)   (target <= 1)"
echo "wake-ups per second once idle: TCP $tcp_idle, QUIC $quic_idle   (the stats tick: 1)"
