#!/bin/bash
# mDNS between two network namespaces. A (this script, re-run under unshare --net) runs our
# announcement and discovery supervisor through the probe; B, a sleeping child in a
# namespace of its own entered with nsenter, runs python3-zeroconf. Two veth pairs join
# them: the first carries the announcement, the second must carry none of it.
# Usage: mdns_two_namespaces.sh <path of vyr_mdns_probe>. Exits 77 (skipped) where network
# namespaces cannot be made.
set -u
probe="$1"
here="$(cd "$(dirname "$0")" && pwd)"
py=/usr/bin/python3

if [ "${VYR_MDNS_NAMESPACE_A:-}" != 1 ]; then
  if ! unshare --net true 2>/dev/null; then
    echo "skipped: unshare --net is not permitted here (needs root or user namespaces)"
    exit 77
  fi
  if ! "$py" -c 'import zeroconf' 2>/dev/null; then
    echo "skipped: python3-zeroconf is not installed"
    exit 77
  fi
  VYR_MDNS_NAMESPACE_A=1 exec timeout --kill-after=5 75 unshare --net "$0" "$@"
fi

b_pid=""
cleanup() {
  if [ -n "$b_pid" ]; then kill "$b_pid" 2>/dev/null; wait "$b_pid" 2>/dev/null; fi
}
trap cleanup EXIT

ip link set lo up || exit 1
unshare --net timeout 70 sleep 70 &
b_pid=$!
# The child is in its own namespace once its link differs from ours.
for _ in $(seq 600); do
  [ "$(readlink /proc/$b_pid/ns/net 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
in_b() { nsenter --net="/proc/$b_pid/ns/net" "$@"; }

set -e
ip link add va1 type veth peer name vb1
ip link add va2 type veth peer name vb2
ip link set vb1 netns "$b_pid"
ip link set vb2 netns "$b_pid"
ip addr add 10.77.0.1/24 dev va1
ip addr add 10.77.0.3/24 dev va1
ip addr add 10.78.0.1/24 dev va2
ip link set va1 up
ip link set va2 up
in_b ip link set lo up
in_b ip addr add 10.77.0.2/24 dev vb1
in_b ip addr add 10.78.0.2/24 dev vb2
in_b ip link set vb1 up
in_b ip link set vb2 up
set +e

in_b timeout 60 "$py" "$here/mdns_zeroconf_peer.py" "$probe" "/proc/$$/ns/net"
