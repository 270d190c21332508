# Shared by the command-line session tests (sourced, not run, with $root set): the namespace
# lab with the development gateway (it pushes a resolver, so a session rewrites resolv.conf),
# and `hushway connect` run as root in the client namespace with no service to answer it.
#
# The script runs in a mount namespace of its own with a copy-on-write /etc, so the session's
# resolv.conf, and the original it keeps beside it, are never the machine's: cli_lab_enter
# re-runs the script there first.
#
#   cli_lab_enter "$@"                   (first line) checks for root (else exits 77) and the
#                                        arguments, and re-runs the script in its private /etc
#   cli_lab_open TAG HUSHWAY GATEWAY     makes the lab (named by TAG and the pid) and starts the
#                                        gateway; removed at exit
#   cli_connect [ARGS...]                starts `hushway connect` ($client its pid, standard
#                                        output in $tmp/snapshots, standard error in
#                                        $tmp/client.err)
#   cli_run CMD...                       runs CMD in the client namespace as the session would
#   connected                            a snapshot says "connected"
#   left_behind                          prints what a session left in the client namespace
#   all_installed                        kill switch, host route and our resolv.conf in place
#   ends_within SECONDS PID              waits for PID to end; its exit code in $code
#
# It sources lab_checks.sh: check, fail, await, gateway_fault, and lab_done NAME at the end.

resolver=198.51.100.53
original_resolv="nameserver 192.168.77.1"
lab_logs=(client.err gateway.log)

source "$root/tests/session/lab_checks.sh"

cli_lab_enter() {
  local name
  name=$(basename "$0" .sh)
  [[ $EUID -eq 0 ]] || { echo "$name: needs root for namespaces"; exit 77; }
  [[ $# -eq 2 ]] || { echo "usage: $0 HUSHWAY HUSHWAY_GATEWAY" >&2; exit 2; }
  if [[ -z ${HUSHWAY_CLI_LAB_ETC:-} ]]; then
    exec unshare --mount --propagation private env HUSHWAY_CLI_LAB_ETC=1 bash "$0" "$@"
  fi
  etc_layer=$(mktemp -d)
  mkdir "$etc_layer/upper" "$etc_layer/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$etc_layer/upper,workdir=$etc_layer/work" \
    /etc || { echo "$(basename "$0"): no private /etc (overlay)"; exit 77; }
  echo "$original_resolv" >/etc/resolv.conf
  rm -f /etc/resolv.conf.hushway-orig
}

cli_lab_open() {
  local prefix=$1$$
  prefix=${prefix:0:12}
  hushway=$2
  c=$prefix-c g=$prefix-g o=$prefix-o
  gw=198.18.0.1
  source "$root/scripts/lab-gateway.sh"
  lab_open "$prefix"
  trap cli_lab_close EXIT
  mkdir -p "$tmp/run"
  lab_certs "$tmp" "$gw"
  printf 'ann:secret-ann\n' >"$tmp/users"
  chmod 600 "$tmp/users"
  gateway_program=$3
  gateway_start
}

gateway_start() {
  ip netns exec "$g" "$gateway_program" --listen "$gw:443" --cert "$tmp/gw.pem" \
    --key "$tmp/gw.key" --users "$tmp/users" --tun hwgw0 --control "$tmp/gw.ctl" \
    --push "X-CSTP-DNS=$resolver" --debug 2>>"$tmp/gateway.log" &
  gateway=$!
  pids+=($gateway)
  await ip netns exec "$g" sh -c "ss -ltn | grep -q '$gw:443'" || fail "the gateway did not start"
}

gateway_stop() {
  kill "$gateway" 2>/dev/null || true
  wait "$gateway" 2>/dev/null || true
}

cli_lab_close() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns exec "$c" nft delete table inet hushway 2>/dev/null || true
  lab_close
  umount /etc 2>/dev/null || true
  rm -rf "$etc_layer"
}

cli_run() {
  ip netns exec "$c" env HUSHWAY_RUNTIME_DIR="$tmp/run" SSL_CERT_FILE="$tmp/ca.pem" "$@"
}

# A simple command, so that $! is the program's own pid (ip and env exec it).
cli_connect() {
  local out=${cli_out:-$tmp/snapshots}
  # Emptied first: a wait must not find the snapshots of the command before.
  [[ -p $out ]] || : >"$out"
  ip netns exec "$c" env HUSHWAY_RUNTIME_DIR="$tmp/run" SSL_CERT_FILE="$tmp/ca.pem" \
    "$hushway" connect "$gw" --user ann --password-stdin --proto tcp "$@" \
    <<<"secret-ann" >"$out" 2>"$tmp/client.err" &
  client=$!
  pids+=($client)
}

connected() { grep -q '"state":"connected"' "$tmp/snapshots"; }

kill_switch_up() { ip netns exec "$c" nft list table inet hushway >/dev/null 2>&1; }
host_route_up() { ip -n "$c" route show "$gw/32" | grep -q .; }
resolv_ours() { grep -q "^nameserver $resolver\$" /etc/resolv.conf; }
adapter_up() { ip -n "$c" link show Hushway >/dev/null 2>&1; }
all_installed() { kill_switch_up && host_route_up && resolv_ours && adapter_up; }

# What a session left in the client namespace, one line each; nothing when it left nothing.
left_behind() {
  kill_switch_up && echo "the kill-switch table"
  host_route_up && echo "the host route to the gateway"
  adapter_up && echo "the adapter"
  [[ $(cat /etc/resolv.conf 2>/dev/null) == "$original_resolv" ]] ||
    echo "a resolv.conf that is not the original ($(head -c 80 /etc/resolv.conf 2>/dev/null))"
  [[ -e /etc/resolv.conf.hushway-orig ]] && echo "the kept original resolv.conf"
  return 0
}
nothing_left() {
  local left
  left=$(left_behind)
  [[ -z $left ]] || { echo "left behind: $left" | tr '\n' ';'; echo; return 1; }
}

# Polled every 20 ms, so that a measured stop is not rounded up to a second.
ends_within() {
  local seconds=$1 pid=$2 _
  code=none
  for _ in $(seq $((seconds * 50))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  kill -0 "$pid" 2>/dev/null && return 1
  code=0
  wait "$pid" 2>/dev/null || code=$?
}
