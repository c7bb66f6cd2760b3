#!/usr/bin/env bash
# Runs each standard-names host against a simulated VCI that answers a VIN read.
#   standard_names.sh VCI_SIM ADDRESS HOST...
set -euo pipefail
sim=$1 addr=$2
shift 2
vin=1VK0STDNAMES00042
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || { kill "$sim_pid"; wait "$sim_pid" || true; }
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --listen "$addr" --vin "$vin" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 600); do
  grep -q listening "$work/sim.out" && break
  sleep 0.05
done
grep -q listening "$work/sim.out" || { echo "vci-sim did not start"; cat "$work/sim.out"; exit 1; }

export XDG_CONFIG_HOME=$work
for host in "$@"; do
  # The library's own console lines come first; the host's verdict is the last line.
  out=$("$host" "vk0;n$addr" "$vin" | tail -n1) || true
  echo "$(basename "$host"): $out"
  test "$out" = "standard names host: 0 failures"
done
