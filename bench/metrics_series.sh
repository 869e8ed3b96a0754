#!/usr/bin/env bash
# The size of both programs' /metrics at a number of rooms: the series of
# each scrape, the most any one room has, and the scrape's bytes, at start
# and after every room route of every room has been asked once (a GET of
# each page and document, a POST with an empty object to each API route).
#
# Usage: bench/metrics_series.sh BUILD_DIR ROOMS...
#   Run it inside a private network namespace (unshare -rn): the servers
#   listen on their fixed ports.
set -euo pipefail

build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")/.." && pwd)
ulimit -n "$(ulimit -Hn)"
ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/titlevote-series.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One bot database pair, copied for every room.
sqlite3 "$work/suggestions.db" "CREATE TABLE suggestions (id INTEGER PRIMARY KEY, user TEXT,
  timestamp INTEGER, message TEXT, is_posted INTEGER);
  INSERT INTO suggestions (user, timestamp, message, is_posted) VALUES ('Ana', 100, 'Arrival', 0);"
sqlite3 "$work/users.db" "CREATE TABLE users (user_id TEXT PRIMARY KEY, display_name TEXT,
  last_seen INTEGER, num_posts INTEGER, last_active INTEGER);
  CREATE TABLE fetch_log (id INTEGER PRIMARY KEY, most_recent_post INTEGER, timestamp INTEGER);
  INSERT INTO users VALUES ('@ana:x', 'Ana', 1, 5, 1);
  INSERT INTO fetch_log (most_recent_post, timestamp) VALUES (200, 1);"

wait_port() {
  for _ in $(seq 600); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# figures PORT ROOM: series, series naming ROOM (its label or a path of its)
# and bytes of one scrape.
figures() {
  curl -sf "http://127.0.0.1:$1/metrics" >"$work/scrape"
  printf '%s series, %s for room %s, %s bytes' "$(grep -vc '^#' "$work/scrape")" \
    "$(grep -cE "=\"(/$2/[^\"]*|$2)\"" "$work/scrape" || true)" "$2" "$(stat -c %s "$work/scrape")"
}

gets="submissions,results,roomConfig,link,matrix-login,css.css,js.js,"
posts="getVotes,linkNpub,challenge,verifyVote,decode_npub,encode_npub,matrixAuth,matrixVerify"
posts+=",matrixVote,matrixMyVote,matrixWithdraw"
for rooms in "$@"; do
  dir=$work/r$rooms
  mkdir -p "$dir/configs" "$dir/roomfeed" "$dir/ballotbox"
  ln -s "$here/ballotbox/htm" "$dir/ballotbox/htm"
  for k in $(seq "$rooms"); do
    printf 'room_id: "!room%s:x"\nvote_path: room%s\n' "$k" "$k" >"$dir/configs/room$k.yaml"
    cp "$work/suggestions.db" "$dir/suggestions__room${k}_x.db"
    cp "$work/users.db" "$dir/users__room${k}_x.db"
  done
  (cd "$dir/roomfeed" && exec "$build/roomfeed/roomfeed" >log 2>&1) &
  pids+=($!)
  wait_port 9080
  (cd "$dir/ballotbox" && exec "$build/ballotbox/ballotbox" >log 2>&1) &
  pids+=($!)
  wait_port 9081
  sleep 2
  echo "$rooms rooms at start:  ballotbox $(figures 9082 room1); roomfeed $(figures 9083 room1)"
  curl -s -o /dev/null "http://127.0.0.1:9081/room[1-$rooms]/{$gets}"
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{}' \
    "http://127.0.0.1:9081/room[1-$rooms]/{$posts}"
  curl -s -o /dev/null "http://127.0.0.1:9080/room[1-$rooms]/{subs,users}"
  echo "$rooms rooms after use: ballotbox $(figures 9082 room1); roomfeed $(figures 9083 room1)"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
done
