#!/usr/bin/env bash
# Starts the real desktop binary on a private X server and session bus with a data folder
# of its own, waits until set-up has written the identity, checks the process still runs
# (the window and its page are up), then ends it by its process id.
set -euo pipefail
exe="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
HOME="$home" XDG_DATA_HOME="$home/share" "$exe" > "$home/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  [ -f "$home/share/com.vyr.desktop/vyr/identity.json" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$home/out.log"; echo "exited early"; exit 1; }
  sleep 0.1
done
[ -f "$home/share/com.vyr.desktop/vyr/identity.json" ] || { cat "$home/out.log"; echo "no set-up"; exit 1; }
sleep 2
kill -0 "$pid" 2>/dev/null || { cat "$home/out.log"; echo "window did not stay up"; exit 1; }
grep -q "Failed to setup app" "$home/out.log" && { cat "$home/out.log"; exit 1; }
kill "$pid"
wait "$pid" 2>/dev/null || true
