#!/usr/bin/env bash
# Runs a program on an X display server of its own, then stops the server:
#   with_display.sh <program> [args...]
# The server picks a free display number itself and names it only once it takes
# connections (-displayfd), so the program never starts before its display answers, and
# runs side by side (several test runs on one machine) never race for one number. The
# server's cookie is this run's alone: no other run's client can end up on this display.
# The server never resets: by default it resets each time its last client leaves, and a
# client that connects meanwhile is refused ("cannot open a display"), which is what a
# test that starts a window process after another one ended would meet.
set -euo pipefail

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export XAUTHORITY="$work/Xauthority"
: >"$XAUTHORITY"
cookie="$(mcookie)"
# The server reads every cookie in its file whatever display it names; the client looks
# its own display up, which is added once the number is known.
xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -noreset -auth "$XAUTHORITY" -screen 0 1280x1024x24 \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
# The number comes as one line once the server listens; end of file means it died. A
# hang guard only: a loaded machine may take long to start it.
number=""
read -r -t 60 number <"$work/display" || true
if ! [[ "$number" =~ ^[0-9]+$ ]]; then
  echo "with_display: the display server did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"
export DISPLAY=":$number"
set +e
"$@"
status=$?
set -e
exit "$status"
