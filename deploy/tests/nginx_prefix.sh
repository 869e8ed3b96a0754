#!/usr/bin/env bash
# ballotbox behind the real nginx under a sub-path, with the example's own
# "location /vote/" (deploy/nginx-titlevote.conf) in a plain-HTTP server on a
# port of this test: the room list's links, every redirect and the pages stay
# below /vote/, a client's own X-Forwarded-Prefix cannot change that (nginx
# sets the header), and the rooms' calls work through the prefix.
# Run in a network namespace of its own (tests/browser/own_network.sh), as it
# uses ballotbox's fixed port 9081. Exits 77 (skipped) when nginx is missing.
# Usage: nginx_prefix.sh BALLOTBOX SOURCE_DIR
set -uo pipefail
ballotbox=$(realpath "$1")
src=$(realpath "$2")
command -v nginx >/dev/null || { echo "SKIP: nginx is not installed" >&2; exit 77; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
port=8089

# Two rooms, so that / is the room list.
data=$work/data
mkdir -p "$data/configs" "$data/ballotbox"
printf 'room_id: "!movies:x"\nvote_path: movies\n' >"$data/configs/movies.yaml"
printf 'room_id: "!books:x"\nvote_path: books\n' >"$data/configs/books.yaml"
ln -s "$src/ballotbox/htm" "$data/ballotbox/htm"
(cd "$data/ballotbox" && exec "$ballotbox" --listen 127.0.0.1 2>"$work/ballotbox.log") &
pids+=($!)

# The example's http-level lines (the write limit) and its /vote/ location.
example=$src/deploy/nginx-titlevote.conf
http_lines=$(sed -n '/^map \$request_method/,/^limit_req_status/p' "$example")
location=$(sed -n '/^    location \/vote\/ {/,/^    }/p' "$example")
[ -n "$location" ] || { echo "FAIL: the nginx example has no location /vote/" >&2; exit 1; }
grep -q 'proxy_set_header X-Forwarded-Prefix /vote;' <<<"$location" ||
  fail "the example's location /vote/ does not set X-Forwarded-Prefix"
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
$http_lines
  server {
    listen 127.0.0.1:$port;
    server_name example.org;
$location
  }
}
NGINX
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)

up() { curl -s -o /dev/null --max-time 1 "$1"; }
for _ in $(seq 100); do up http://127.0.0.1:9081/ && up "http://127.0.0.1:$port/vote/" && break; sleep 0.1; done
up http://127.0.0.1:9081/ || { echo "FAIL: ballotbox does not answer: $(cat "$work/ballotbox.log")" >&2; exit 1; }
up "http://127.0.0.1:$port/vote/" ||
  { echo "FAIL: nginx does not answer: $(cat "$work/nginx/error.log")" >&2; exit 1; }

base=http://127.0.0.1:$port
# expect PATH STATUS LOCATION [CURL ARGS...]: the status and Location header
# of a GET through nginx.
expect() {
  local path=$1 status=$2 location=$3
  shift 3
  local head got_status got_location
  head=$(curl -s -D - -o /dev/null --max-time 5 "$@" "$base$path" | tr -d '\r')
  got_status=$(head -n1 <<<"$head" | cut -d' ' -f2)
  got_location=$(sed -n 's/^[Ll]ocation: //p' <<<"$head")
  [ "$got_status" = "$status" ] || fail "GET $path $*: status $got_status, want $status"
  [ "$got_location" = "$location" ] ||
    fail "GET $path $*: Location '$got_location', want '$location'"
}
expect /vote 301 "http://example.org:$port/vote/" -H 'Host: example.org' # nginx's own
expect /vote/movies 301 /vote/movies/ # the router's slash
expect /vote/movies/index.html 301 /vote/movies/
expect /vote/movies/ 200 ""
expect /vote/movies/link 200 ""
expect /vote/books/roomConfig 200 ""
# A client's own header is replaced by nginx's.
expect /vote/movies 301 /vote/movies/ -H 'X-Forwarded-Prefix: //evil.example'
# The room list's links keep the prefix.
list=$(curl -s --max-time 5 "$base/vote/")
for slug in books movies; do
  grep -q "<a href='/vote/$slug/'>$slug</a>" <<<"$list" || fail "the room list does not link /vote/$slug/: $list"
done
# The page's calls, relative to the room's path, reach the room.
votes=$(curl -s --max-time 5 -X POST -d '{}' "$base/vote/movies/getVotes")
[ -n "$votes" ] || fail "POST /vote/movies/getVotes has no answer"
# Without the header (straight to ballotbox) nothing changed.
straight=$(curl -s -D - -o /dev/null --max-time 5 http://127.0.0.1:9081/movies | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
[ "$straight" = /movies/ ] || fail "straight to ballotbox, /movies redirects to '$straight'"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "nginx prefix: all checks passed"
