#!/bin/sh
# The Matrix session benchmarks, in one run against the real programs:
#   1. /room1/roomConfig and then /room1/matrixVerify under wrk, 64 keep-alive
#      connections for DURATION each: the difference is the session query;
#   2. /room1/matrixVote under wrk the same way (every answer must be 200),
#      then the raw SQLite write rate of the same INSERT OR REPLACE in one
#      process (bench_vote_baseline) on the same disk.
# Usage: bench/matrix.sh BUILD_DIR [DURATION]   (BUILD_DIR configured with
# -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON and built). The servers use
# the fixed ports 9080 and 9081, so they run in a private network namespace.
set -eu

build=$(cd "$1" && pwd)
duration=${2:-10s}
here=$(cd "$(dirname "$0")" && pwd)
sessions=1000
work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/matrix_bench.XXXXXX")  # on disk: votes are durable writes
trap 'rm -rf "$work"' EXIT

"$build/bench/bench_fixture" "$work" 1 "$sessions" 50
"$build/bench/bench_matrix_sessions" "$work" '!bench1:matrix.org' "$sessions"

# Without root, a user namespace of our own makes the network namespace.
netns="unshare -n"
[ "$(id -u)" -eq 0 ] || netns="unshare -rn"

# Servers on cores 0-3, wrk on cores 4-7.
SESSIONS=$sessions $netns sh -c '
  set -eu
  build=$1; work=$2; here=$3; duration=$4
  ip link set lo up
  (cd "$work/roomfeed" && exec taskset -c 0-3 "$build/roomfeed/roomfeed" 2>"$work/roomfeed.log") &
  feed=$!
  (cd "$work/ballotbox" && exec taskset -c 0-3 "$build/ballotbox/ballotbox" 2>"$work/ballotbox.log") &
  ballot=$!
  for _ in $(seq 100); do
    grep -q "Fetched .* users" "$work/ballotbox.log" 2>/dev/null && break
    sleep 0.1
  done
  base=http://127.0.0.1:9081/room1
  run() { taskset -c 4-7 wrk -t4 -c64 -d"$duration" "$@"; }
  echo "== GET /room1/roomConfig"
  run "$base/roomConfig"
  echo "== POST /room1/matrixVerify"
  run -s "$here/matrix_verify.lua" "$base/matrixVerify"
  echo "== POST /room1/matrixVote"
  run --latency -s "$here/matrix_vote.lua" "$base/matrixVote"
  kill "$ballot" "$feed"
  wait 2>/dev/null || true
' sh "$build" "$work" "$here" "$duration"

echo "== raw SQLite INSERT OR REPLACE, one process, same disk"
"$build/bench/bench_vote_baseline" "$work/baseline.db" "${duration%s}"
