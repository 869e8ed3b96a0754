#!/usr/bin/env bash
# The threads each program runs, by the CPUs it may use: each program is
# started under taskset on the first N CPUs (2, 8 and 15, or as many as the
# machine has), over the demo data, given a little of every kind of work (page,
# documents, a vote, a Matrix sign-in and a Nostr challenge), and its threads
# are counted and listed by name from /proc/<pid>/task/*/comm.
# Run inside a network namespace of its own: the programs listen on their
# fixed ports.
# Usage: bench/threads.sh BUILD_DIR [CPU_COUNTS...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(2 8 15)
ip link set lo up 2>/dev/null || true

data=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$data"' EXIT
"$top/scripts/make-demo-data" "$data" >/dev/null 2>&1
ln -sfn "$top/ballotbox/htm" "$data/ballotbox/htm"

# "name×count, ..." of a process's threads, the most numerous first.
names() {
  cat /proc/"$1"/task/*/comm | sed -E 's/ [0-9]+$/ N/' | sort | uniq -c | sort -rn |
    awk '{c=$1; $1=""; sub(/^ /,""); printf "%s%s×%d", (NR>1?", ":""), $0, c}'
}

wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "port $1 does not answer" >&2
  return 1
}

machine=$(nproc)
printf '%-9s %5s %8s %6s  %s\n' program cpus threads limit "threads by name"
for n in "${counts[@]}"; do
  [ "$n" -le "$machine" ] || { echo "(skipping $n CPUs: the machine has $machine)"; continue; }
  cpus="0-$((n - 1))"
  (cd "$data/roomfeed" && exec taskset -c "$cpus" "$build/roomfeed/roomfeed") >/dev/null 2>&1 &
  feed=$!
  (cd "$data/ballotbox" && exec taskset -c "$cpus" "$build/ballotbox/ballotbox") >/dev/null 2>&1 &
  ballot=$!
  wait_port 9080
  wait_port 9081
  sleep 1
  # Some of every kind of work, so that pools made at first use are counted.
  curl -s -o /dev/null http://127.0.0.1:9080/movies/users
  curl -s -o /dev/null http://127.0.0.1:9080/movies/subs
  curl -s -o /dev/null http://127.0.0.1:9081/movies/
  curl -s -o /dev/null http://127.0.0.1:9081/movies/submissions
  curl -s -o /dev/null -d '{"voter_display_name":"Ana","selected_submission":"x"}' \
    http://127.0.0.1:9081/movies/getVotes
  curl -s -o /dev/null -d '{"npub":"npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg"}' \
    http://127.0.0.1:9081/movies/challenge
  curl -s -o /dev/null -m 3 -d '{"access_token":"x","homeserver":"http://127.0.0.1:1"}' \
    http://127.0.0.1:9081/movies/matrixAuth
  curl -s -o /dev/null http://127.0.0.1:9082/health
  curl -s -o /dev/null http://127.0.0.1:9082/metrics
  sleep 0.5
  for p in roomfeed:$feed ballotbox:$ballot; do
    pid=${p#*:}
    threads=$(awk '/^Threads:/ {print $2}' /proc/"$pid"/status)
    printf '%-9s %5d %8d %6d  %s\n' "${p%%:*}" "$n" "$threads" $((2 * n + 8)) "$(names "$pid")"
  done
  kill "$feed" "$ballot"
  wait "$feed" "$ballot" 2>/dev/null || true
done
