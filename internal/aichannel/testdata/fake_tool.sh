#!/bin/bash
# A fake AI command-line tool for the channel's tests. Installed under the
# name of the tool it stands for; records its arguments, standard input and
# environment in $FAKE_DIR/<name>.*, reads its input to the end and answers
# as text, JSON or stream-JSON after the format named in its arguments.
PATH=/usr/bin:/bin:$PATH
name=$(basename "$0")
d=${FAKE_DIR:?}
printf '%s\n' "$@" > "$d/$name.args"
readlink /proc/self/fd/0 > "$d/$name.stdin-target"
if [ -t 1 ]; then echo tty > "$d/$name.stdout-kind"; else echo pipe > "$d/$name.stdout-kind"; fi
printf '%s' "$ZELK_TEST_VAR" > "$d/$name.var"
case "$FAKE_MODE" in
  echo) exec cat ;;
  fail) echo "boom from $name: $OPENAI_API_KEY" >&2; exit 3 ;;
  hang) sleep 1000 & echo $! > "$d/$name.grandchild"; wait; exit 0 ;;
  big) head -c 20000000 /dev/zero | tr '\0' a; exit 0 ;;
esac
cat > "$d/$name.stdin"
n=$(wc -c < "$d/$name.stdin")
format=text
for a in "$@"; do case "$a" in json) format=json ;; stream-json) format=stream-json ;; esac; done
case $format in
  json) printf '{"type":"result","result":"json answer","session_id":"js"}\n' ;;
  stream-json) printf '{"type":"init","session_id":"ss"}\n{"type":"assistant","message":{"content":[{"type":"text","text":"stream answer"}]}}\n' ;;
  *) if [ -t 1 ]; then printf '\033[32mtext answer\033[0m (%s bytes in)\n' "$n"; else printf 'text answer (%s bytes in)\n' "$n"; fi ;;
esac
