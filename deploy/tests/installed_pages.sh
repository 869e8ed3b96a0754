#!/usr/bin/env bash
# Starts an installed ballotbox in a working directory without htm/: it must
# serve the voting page installed beside it; then with an htm/ of the
# operator's own there, which it must serve instead.
# Usage: installed_pages.sh INSTALLED_BALLOTBOX SOURCE_DIR
set -uo pipefail
bin=$1
src=$2
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/configs" "$work/ballotbox"
printf 'room_id: "!movies:x"\nvote_path: movies\n' >"$work/configs/movies.yaml"

# page: the voting page as the program started in the working directory serves it.
page() {
  (cd "$work/ballotbox" && exec "$bin" --listen 127.0.0.1 2>"$work/log") &
  pid=$!
  local body=
  for _ in $(seq 100); do
    body=$(curl -sf --max-time 1 http://127.0.0.1:9081/movies/) && break
    sleep 0.1
  done
  kill "$pid"
  wait "$pid" 2>/dev/null
  pid=
  printf '%s' "$body"
}

served=$(page)
[ "$served" = "$(cat "$src/ballotbox/htm/ndx.html")" ] ||
  { echo "without htm/, the installed page is not served: '${served:0:80}' $(cat "$work/log")"; exit 1; }
mkdir "$work/ballotbox/htm"
echo "the operator's own page" >"$work/ballotbox/htm/ndx.html"
served=$(page)
[ "$served" = "the operator's own page" ] ||
  { echo "with htm/, the operator's page is not served: '${served:0:80}'"; exit 1; }
