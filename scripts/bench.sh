#!/usr/bin/env bash
# Data-path speed, run by hand (not in CI), as root:
#
#   sudo bash scripts/bench.sh [SECONDS]
#
# Builds a release build, makes the namespace lab (scripts/netns.sh) and measures, in one run and
# with the same flows (one iperf3 TCP stream from the client namespace to the outside host, then
# one back, for SECONDS each, 10 by default): the bare routed path, two builds of wireguard-go
# (Debian's userspace WireGuard, the reference: Debian 12's, installed by scripts/setup.sh, and
# Debian 13's, which has TUN and UDP offloads, downloaded into the bench's cache), our TCP path
# and our QUIC datagram path. Prints each goodput with the median ping to the outside host
# during the flow (latency under load) and the CPU time the client's end of the tunnel spent
# per Gbit, the ratios against the stronger wireguard-go, and for our two paths the client's
# resident memory while connected, its heap allocations per tunnelled packet (counted by a
# preloaded counter, tools/bench) and its wake-ups per second once the flows are over.
#
# `taskset -c 0,1 bash scripts/bench.sh` holds the whole lab to two CPUs: every program it starts
# inherits the mask, and the bench checks that each one kept it.
#
# HUSHWAY_BENCH_BUILD_DIR is the build folder (build-release by default), HUSHWAY_BENCH_CACHE the
# cache (/var/cache/hushway/bench). With HUSHWAY_BENCH_PROFILE=DIR, perf records the client and
# the gateway during each flow of our two paths into DIR/tcp-up.data, DIR/tcp-down.data,
# DIR/udp-up.data and DIR/udp-down.data (perf report -i DIR/tcp-up.data --sort comm,sym).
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
cache=${HUSHWAY_BENCH_CACHE:-/var/cache/hushway/bench}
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
iperf_server=$!
pids+=($iperf_server)
until ip netns exec "$o" ss -ltn | grep -q "$target:5201"; do sleep 0.1; done

# One TCP stream between the client and the outside host for $secs s, "up" (from the client) or
# "down" (to it), with pings to that host every 0.2 s from its second second to its last but
# one: prints the goodput in Mbit/s, the median round trip in ms (latency under load) and the
# CPU time that the processes PIDS (the client's end of the tunnel) spent per Gbit carried, in
# ms ("-" without PIDS). iperf3's report stays in $tmp/flow.json.
flow() {
  local direction=$1
  shift
  local reverse=()
  [[ $direction == down ]] && reverse=(--reverse)
  local cpu0
  cpu0=$(cpu_ticks "$@")
  # A flow that stalls for good ends in time, and the bench with it.
  ip netns exec "$c" timeout $((secs + 30)) iperf3 --client "$target" --time "$secs" \
    "${reverse[@]}" --json >"$tmp/flow.json" &
  local iperf=$!
  sleep 1
  ip netns exec "$c" ping -n -i 0.2 -W 1 -c $((secs > 2 ? (secs - 2) * 5 : 1)) "$target" \
    >"$tmp/ping.txt" 2>&1 &
  local ping=$!
  wait "$iperf"
  local cpu=$(($(cpu_ticks "$@") - cpu0))
  wait "$ping" || true
  python3 -c 'import json, os, re, statistics, sys
received = json.load(open(sys.argv[1]))["end"]["sum_received"]
rtts = [float(m) for m in re.findall(r"time=([0-9.]+) ms", open(sys.argv[2]).read())]
cpu_ms = int(sys.argv[3]) * 1000 / os.sysconf("SC_CLK_TCK")
print(round(received["bits_per_second"] / 1e6), f"{statistics.median(rtts):.2f}" if rtts else "lost",
      round(cpu_ms / (received["bytes"] * 8 / 1e9)) if sys.argv[4] == "1" else "-")' \
    "$tmp/flow.json" "$tmp/ping.txt" "$cpu" "$(($# > 0))"
}

# The user and system CPU time of the processes PIDS, in clock ticks.
cpu_ticks() {
  local pid total=0
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Debian 13's wireguard-go, the build with TUN and UDP offloads: downloaded from the Debian
# archive the system uses, with an apt state of its own under the bench's cache, and unpacked
# there (never installed). Prints the program's path and the package's version.
trixie_wireguard() {
  local dir=$cache/trixie
  local program=$dir/root/usr/bin/wireguard-go
  if [[ ! -x $program ]]; then
    local archive
    archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
      awk '$2 == "bookworm" { print $1; exit }')
    [[ -n $archive ]] || { echo "bench.sh: no bookworm archive in the apt sources" >&2; exit 1; }
    rm -rf "$dir"
    mkdir -p "$dir"/apt/{lists/partial,cache/archives/partial,sources.list.d,preferences.d} \
      "$dir/debs" "$dir/root"
    printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\n' \
      "$archive" >"$dir/apt/sources.list"
    local apt=(-o "Dir::Etc::SourceList=$dir/apt/sources.list"
      -o "Dir::Etc::SourceParts=$dir/apt/sources.list.d"
      -o "Dir::Etc::Preferences=$dir/apt/preferences"
      -o "Dir::Etc::PreferencesParts=$dir/apt/preferences.d"
      -o "Dir::State=$dir/apt" -o "Dir::State::Lists=$dir/apt/lists"
      -o "Dir::State::status=/dev/null" -o "Dir::Cache=$dir/apt/cache"
      -o APT::Sandbox::User=root)
    apt-get "${apt[@]}" update >&2
    (cd "$dir/debs" && apt-get "${apt[@]}" download wireguard-go >&2)
    dpkg-deb -x "$dir"/debs/wireguard-go_*.deb "$dir/root"
  fi
  echo "$program $(dpkg-deb -f "$dir"/debs/wireguard-go_*.deb Version)"
}

# wireguard-go PROGRAM between the client and the gateway namespace, carrying only the outside
# host: the up flow's goodput, median ping and client CPU per Gbit, then the down flow's.
wireguard() {
  local program=$1
  umask 077
  wg genkey >"$tmp/wg-c.key"
  wg genkey >"$tmp/wg-g.key"
  # It says at length that the kernel has WireGuard too; the kernel's is not the reference.
  ip netns exec "$g" "$program" "${prefix}wg" >/dev/null 2>&1
  ip netns exec "$c" "$program" "${prefix}wc" >/dev/null 2>&1
  ip netns exec "$g" wg set "${prefix}wg" listen-port 51820 private-key "$tmp/wg-g.key" \
    peer "$(wg pubkey <"$tmp/wg-c.key")" allowed-ips 10.9.0.2/32
  ip netns exec "$c" wg set "${prefix}wc" private-key "$tmp/wg-c.key" \
    peer "$(wg pubkey <"$tmp/wg-g.key")" endpoint "$gw:51820" allowed-ips "$target/32"
  ip -n "$g" addr add 10.9.0.1/24 dev "${prefix}wg"
  ip -n "$c" addr add 10.9.0.2/24 dev "${prefix}wc"
  ip -n "$g" link set "${prefix}wg" up
  ip -n "$c" link set "${prefix}wc" up
  ip -n "$c" route add "$target/32" dev "${prefix}wc"
  held_to_our_cores $(pgrep -f "wireguard-go ${prefix}w[cg]")
  local client
  client=$(pgrep -f "wireguard-go ${prefix}wc")
  echo "$(flow up "$client") $(flow down "$client")"
  ip -n "$c" link delete "${prefix}wc"
  ip -n "$g" link delete "${prefix}wg"
}

# Fails unless each process PID may run only on the CPUs this script may, so that `taskset`
# holds the whole lab, daemons included.
held_to_our_cores() {
  local ours pid
  ours=$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)
  for pid in "$@"; do
    [[ $(awk '/^Cpus_allowed_list/ { print $2 }' "/proc/$pid/status") == "$ours" ]] ||
      { echo "bench.sh: $(cat "/proc/$pid/comm") ($pid) may run outside CPUs $ours" >&2; exit 1; }
  done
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

# Runs COMMAND with perf recording the processes PIDS (comma-separated) into
# $HUSHWAY_BENCH_PROFILE/NAME.data, when that is set.
profiled() {
  local name=$1 pids=$2
  shift 2
  [[ -n ${HUSHWAY_BENCH_PROFILE:-} ]] || { "$@"; return; }
  mkdir -p "$HUSHWAY_BENCH_PROFILE"
  perf record -g -p "$pids" -o "$HUSHWAY_BENCH_PROFILE/$name.data" >/dev/null 2>&1 &
  local perf=$!
  "$@"
  kill -INT "$perf"
  wait "$perf" || true
}

# Our client on PROTO (tcp or udp): the up flow's goodput, median ping and client CPU per Gbit,
# the down flow's, then RSS in MB, allocations per packet and packets (of the up flow), and
# wake-ups per second once idle.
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
  held_to_our_cores "$client" "$gateway" "$iperf_server"
  local acks0 allocs0 up down rss packets allocs
  acks0=$(outside_segments)
  allocs0=$(allocations)
  up=$(profiled "$proto-up" "$client,$gateway" flow up "$client")
  allocs=$(($(allocations) - allocs0))
  packets=$(flow_packets $(($(outside_segments) - acks0)))
  down=$(profiled "$proto-down" "$client,$gateway" flow down "$client")
  rss=$(awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$client/status")
  sleep 1
  local idle
  idle=$(wakeups "$client")
  kill -INT "$client"
  wait "$client" || true
  echo "$up $down $rss $(python3 -c "print(round($allocs / max($packets, 1), 2))") $packets $idle"
}

read -r wg12_program wg12_version <<<"/usr/bin/wireguard-go $(dpkg-query -W -f='${Version}' wireguard-go)"
read -r wg13_program wg13_version <<<"$(trixie_wireguard)"
cores=$(nproc)
echo "bench: one iperf3 TCP stream each way, $secs s each, on $cores CPUs ($(taskset -pc $$ | sed 's/.*: //')), load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
read -r bare bare_ping _ bare_down bare_down_ping _ <<<"$(flow up) $(flow down)"
read -r wg12 wg12_ping wg12_cpu wg12_down wg12_down_ping wg12_down_cpu <<<"$(wireguard "$wg12_program")"
read -r wg13 wg13_ping wg13_cpu wg13_down wg13_down_ping wg13_down_cpu <<<"$(wireguard "$wg13_program")"
read -r tcp tcp_ping tcp_cpu tcp_down tcp_down_ping tcp_down_cpu \
  tcp_rss tcp_allocs tcp_packets tcp_idle <<<"$(hushway_path tcp TCP)"
read -r quic quic_ping quic_cpu quic_down quic_down_ping quic_down_cpu \
  quic_rss quic_allocs quic_packets quic_idle <<<"$(hushway_path udp UDP)"

# The reference is the stronger wireguard-go of the run (by its up flow, the one the targets
# are set for).
if ((wg13 >= wg12)); then
  ref_name="Debian 13's" ref=$wg13 ref_ping=$wg13_ping ref_down=$wg13_down ref_down_ping=$wg13_down_ping
else
  ref_name="Debian 12's" ref=$wg12 ref_ping=$wg12_ping ref_down=$wg12_down ref_down_ping=$wg12_down_ping
fi
tcp_target=$( ((cores <= 2)) && echo 1.3 || echo 1.0)
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
printf '%-34s %22s %22s %18s\n' "path ($cores CPUs)" "up Mbit/s, ping ms" "down Mbit/s, ping ms" \
  "client CPU ms/Gbit"
row() { printf '%-34s %12s %9s %12s %9s %10s %7s\n' "$@"; }
row "bare routed" "$bare" "$bare_ping" "$bare_down" "$bare_down_ping" - -
row "wireguard-go $wg12_version" "$wg12" "$wg12_ping" "$wg12_down" "$wg12_down_ping" "$wg12_cpu" "$wg12_down_cpu"
row "wireguard-go $wg13_version" "$wg13" "$wg13_ping" "$wg13_down" "$wg13_down_ping" "$wg13_cpu" "$wg13_down_cpu"
row "hushway TCP" "$tcp" "$tcp_ping" "$tcp_down" "$tcp_down_ping" "$tcp_cpu" "$tcp_down_cpu"
row "hushway QUIC" "$quic" "$quic_ping" "$quic_down" "$quic_down_ping" "$quic_cpu" "$quic_down_cpu"
echo
echo "against $ref_name wireguard-go, the stronger, up (down):"
echo "TCP / wireguard-go   $(ratio "$tcp" "$ref") ($(ratio "$tcp_down" "$ref_down"))   (target >= $tcp_target on $cores CPUs)"
echo "QUIC / wireguard-go  $(ratio "$quic" "$ref") ($(ratio "$quic_down" "$ref_down"))   (target >= 1.5)"
echo "QUIC / TCP           $(ratio "$quic" "$tcp") ($(ratio "$quic_down" "$tcp_down"))"
echo "ping under load, ms: TCP $tcp_ping ($tcp_down_ping), QUIC $quic_ping ($quic_down_ping), wireguard-go $ref_ping ($ref_down_ping)   (target: no higher)"
echo
echo "client RSS while connected: TCP $tcp_rss MB, QUIC $quic_rss MB   (target <= 20)"
echo "heap allocations per packet: TCP $tcp_allocs ($tcp_packets packets), QUIC $quic_allocs ($quic_packets packets)   (target <= 1)"
echo "wake-ups per second once idle: TCP $tcp_idle, QUIC $quic_idle   (the stats tick: 1)"
