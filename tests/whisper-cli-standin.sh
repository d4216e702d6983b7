#!/bin/sh
# Stand-in for the transcriber in tests: no real transcriber or speech model can be had
# here. It checks the exact argument list, logs it with the working folder to
# invocations.log in that folder, and does what its "model" file says: a first line
# "lmgg", then any of
#   transcript=<text>   write <text> to <stem>.txt
#   stdout=<text>       print <text> on standard output
#   nofile              write no transcript file
#   stderr=<text>       print <text> on standard error
#   exit=<code>         exit with <code>
#   signal=<name>       kill itself with that signal
#   sleep               hang (as the same process, so a kill ends it)
set -u
log="$PWD/invocations.log"
printf 'cwd=%s\n' "$PWD" >>"$log"
printf 'argc=%s\n' "$#" >>"$log"
for a in "$@"; do printf 'arg=%s\n' "$a" >>"$log"; done
if [ "$#" -ne 10 ] || [ "$1" != "-m" ] || [ "$3" != "-f" ] || [ "$5" != "-otxt" ] ||
   [ "$6" != "-of" ] || [ "$8" != "-nt" ] || [ "$9" != "-l" ] || [ "${10}" != "auto" ]; then
  echo "stand-in: unexpected arguments" >&2
  exit 90
fi
model="$2"
stem="$7"
[ -f "$4" ] || { echo "stand-in: no input $4" >&2; exit 91; }
if [ "$(head -n 1 "$model")" != "lmgg" ]; then
  echo "stand-in: not a model" >&2
  exit 92
fi
file=yes
code=0
tail -n +2 "$model" | while IFS= read -r line; do
  case "$line" in
    transcript=*) printf '%s\n' "${line#transcript=}" >"$stem.txt.part" ;;
    stdout=*) printf '\n%s\n' "${line#stdout=}" ;;
    stderr=*) printf '%s\n' "${line#stderr=}" >&2 ;;
  esac
done
grep -q '^nofile$' "$model" && file=no
if [ "$file" = yes ] && [ -f "$stem.txt.part" ]; then mv "$stem.txt.part" "$stem.txt"; fi
rm -f "$stem.txt.part"
sig=$(sed -n 's/^signal=//p' "$model")
[ -n "$sig" ] && kill -s "$sig" $$
grep -q '^sleep$' "$model" && exec sleep 600
c=$(sed -n 's/^exit=//p' "$model")
[ -n "$c" ] && code=$c
exit "$code"
