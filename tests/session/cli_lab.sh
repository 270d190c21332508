# Shared by the command-line session tests (sourced, not run, with $root set): the namespace
# lab with the development gateway (it pushes a resolver, so a session rewrites resolv.conf),
# and `hushway connect` run as root in the client namespace with no service to answer it.
#
# The script runs in a mount namespace of its own with a copy-on-write /etc, so the session's
# resolv.conf, and the original it keeps beside it, are never the machine's: cli_lab_enter
# re-runs the script there first.
#
#   cli_lab_enter "$@"                   (first line) re-runs the script in its private /etc
#   cli_lab_open PREFIX HUSHWAY GATEWAY  makes the lab and starts the gateway; removed at exit
#   cli_connect [ARGS...]                starts `hushway connect` ($client its pid, standard
#                                        output in $tmp/snapshots, standard error in
#                                        $tmp/client.err)
#   cli_run CMD...                       runs CMD in the client namespace as the session would
#   connected                            a snapshot says "connected"
#   left_behind                          prints what a session left in the client namespace
#   all_installed                        kill switch, host route and our resolv.conf in place
#   await CMD... / await_for SECONDS CMD...  waits (10 s) for CMD to succeed
#   gateway_fault WORD                   sends the gateway a fault command (silent, drop ...)
#   ends_within SECONDS PID              waits for PID to end; its exit code in $code
#   check WHAT CMD...                    runs CMD; counts a failure when it fails
#   cli_lab_done NAME                    exits 0 when every check passed, 1 otherwise

resolver=198.51.100.53
original_resolv="nameserver 192.168.77.1"

cli_lab_enter() {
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
  local prefix=$1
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
  failures=0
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

fail() {
  echo "$(basename "$0"): $*" >&2
  for f in client.err gateway.log; do
    [[ -f $tmp/$f ]] && { echo "--- $f" >&2; tail -n 40 "$tmp/$f" >&2; }
  done
  exit 1
}

check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

cli_lab_done() {
  if ((failures > 0)); then
    echo "$1: $failures checks failed" >&2
    for f in client.err gateway.log; do
      [[ -f $tmp/$f ]] && { echo "--- $f" >&2; tail -n 60 "$tmp/$f" >&2; }
    done
    exit 1
  fi
  echo "$1: ok"
}

# Waits up to 10 s (await_for: SECONDS) for a command to succeed.
await() { await_for 10 "$@"; }
await_for() {
  local _ tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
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

gateway_fault() {
  ip netns exec "$g" python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
s.recv(100)' "$tmp/gw.ctl" "$1"
}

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
