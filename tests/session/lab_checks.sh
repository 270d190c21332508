# Shared by the namespace-lab test scripts (sourced, not run): checks that count failures, waits
# and the development gateway's fault switch. The script sets $tmp and lab_logs (the files in
# $tmp whose tails a failure shows) and, for gateway_fault, $g (the gateway namespace).
#
#   check WHAT CMD...                    runs CMD; counts a failure when it fails
#   fail TEXT                            ends the script at once, with the logs' tails
#   lab_done NAME                        exits 0 when every check passed, 1 otherwise
#   await CMD... / await_for SECONDS CMD...  waits (10 s) for CMD to succeed
#   gateway_fault WORD                   sends the gateway a fault command (silent, normal ...)

failures=0

show_logs() {
  local f
  for f in "${lab_logs[@]}"; do
    [[ -f $tmp/$f ]] && { echo "--- $f" >&2; tail -n "$1" "$tmp/$f" >&2; }
  done
  return 0
}

fail() {
  echo "$(basename "$0"): $*" >&2
  show_logs 40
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

lab_done() {
  if ((failures > 0)); then
    echo "$1: $failures checks failed" >&2
    show_logs 60
    exit 1
  fi
  echo "$1: ok"
}

await() { await_for 10 "$@"; }
await_for() {
  local _ tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

gateway_fault() {
  ip netns exec "$g" python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
s.recv(100)' "$tmp/gw.ctl" "$1"
}
