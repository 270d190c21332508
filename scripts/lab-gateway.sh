# Shared by scripts/demo.sh and scripts/bench.sh (sourced, not run, with $root set): the
# namespace lab and the development gateway in it with a throwaway CA.

# lab_open PREFIX: makes the namespace lab PREFIX (scripts/netns.sh) and a temporary folder
# ($tmp); at exit kills every pid in the pids array and removes both.
lab_open() {
  lab_prefix=$1
  tmp=$(mktemp -d)
  pids=()
  trap lab_close EXIT
  bash "$root/scripts/netns.sh" up "$lab_prefix"
}

lab_close() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$root/scripts/netns.sh" down "$lab_prefix"
  rm -rf "$tmp"
}

# lab_certs DIR ADDRESS: a CA (DIR/ca.pem) and a certificate for the gateway at ADDRESS and at
# the gateway namespace's inner address (DIR/gw.pem, DIR/gw.key), valid for a day.
lab_certs() {
  local dir=$1 address=$2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=Hushway lab CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=gw.lab" -keyout "$dir/gw.key" -out "$dir/gw.csr" 2>/dev/null
  printf 'subjectAltName=DNS:gw.lab,IP:%s,IP:192.168.77.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$address" >"$dir/ext"
  openssl x509 -req -in "$dir/gw.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 1 -extfile "$dir/ext" -out "$dir/gw.pem" 2>/dev/null
  chmod 600 "$dir"/*.key
}

# lab_quic_profile FILE: a profile that offers QUIC datagrams with the browser fingerprint.
lab_quic_profile() {
  printf '{"udp":{"enabled":true,"alpn":["h3"],"idle_sec":30,"keepalive_sec":15},"quic_fingerprints":{"chrome146":100}}\n' \
    >"$1"
}

# lab_wait_connected SNAPSHOTS PID [PATTERN]: waits up to 10 s for a snapshot matching PATTERN
# (the connected state by default) from the client PID; fails when it does not come.
lab_wait_connected() {
  local snapshots=$1 pid=$2 pattern=${3:-'"state":"connected"'}
  for _ in $(seq 100); do
    grep -q "$pattern" "$snapshots" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  grep -q "$pattern" "$snapshots"
}

# lab_gateway PROGRAM NAMESPACE ADDRESS DIR LOG [ARGS...]: starts the gateway in NAMESPACE on
# ADDRESS:443 (TLS on TCP, QUIC on UDP) in TUN mode, with DIR's certificate, users and profile;
# its pid is in $! afterwards. Returns once both ports listen.
lab_gateway() {
  local program=$1 ns=$2 address=$3 dir=$4 log=$5
  shift 5
  ip netns exec "$ns" "$program" --listen "$address:443" --quic "$address:443" \
    --profile "$dir/profile.json" --cert "$dir/gw.pem" --key "$dir/gw.key" \
    --users "$dir/users" --tun hwgw0 "$@" 2>"$log" &
  local pid=$!
  for _ in $(seq 100); do
    ip netns exec "$ns" ss -ltn | grep -q "$address:443" &&
      ip netns exec "$ns" ss -lun | grep -q "$address:443" && return 0
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  echo "lab: the gateway did not start" >&2
  cat "$log" >&2
  return 1
}
