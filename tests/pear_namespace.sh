#!/usr/bin/env bash
# Runs a test program inside a network namespace of its own that has only a loopback
# interface, with a local bootstrap network for the Pear workers in it:
#   pear_namespace.sh <runtime> <sidecar-dir> <program> [args...]
# The bootstrap address goes to the program as VYR_PEAR_BOOTSTRAP. Exits 77 (skipped)
# with a message where no namespace can be made; as root it always can.
set -euo pipefail

if [ "${VYR_PEAR_IN_NAMESPACE:-}" != 1 ]; then
  export VYR_PEAR_IN_NAMESPACE=1
  if unshare --net true 2>/dev/null; then
    exec unshare --net "$0" "$@"
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    exec unshare --user --map-root-user --net "$0" "$@"
  fi
  echo "pear_namespace: cannot make a network namespace here (unshare refused); skipping" >&2
  exit 77
fi

runtime="$1" sidecar="$2"
shift 2
ip link set lo up

work="$(mktemp -d)"
out="$work/bootstrap"
testnet_pid=""
cleanup() {
  if [ -n "$testnet_pid" ]; then kill "$testnet_pid" 2>/dev/null || true; wait "$testnet_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$runtime" "$sidecar/testnet.js" "$out" &
testnet_pid=$!
# A hang guard only: a loaded machine may take long to start the network.
for _ in $(seq 1 600); do
  if [ -s "$out" ] || ! kill -0 "$testnet_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
bootstrap="$(head -n1 "$out" 2>/dev/null || true)"
if [ -z "$bootstrap" ]; then
  echo "pear_namespace: the local bootstrap network did not start" >&2
  exit 1
fi
export VYR_PEAR_BOOTSTRAP="$bootstrap"
"$@"
