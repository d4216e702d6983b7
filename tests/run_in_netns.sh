#!/bin/sh
# Runs a program in a network namespace of its own with only the loopback interface up,
# under a time limit. Exits 77 (a skip for ctest) where namespaces cannot be made here.
set -u
limit="${VYR_NETNS_LIMIT:-60}"
if ! unshare --net true 2>/dev/null; then
  echo "skipped: unshare --net is not permitted here (needs root or user namespaces)"
  exit 77
fi
VYR_MDNS_NETNS=1 exec timeout --kill-after=5 "$limit" \
  unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
