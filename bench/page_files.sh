#!/usr/bin/env bash
# Peak memory of ballotbox serving one large page file to many clients at once:
# CLIENTS requests for a 10-byte range of it, then CLIENTS downloads of the
# whole file, each batch on a freshly started ballotbox. Prints per batch the
# resident memory after start, the peak (VmHWM) after the batch, and the wall
# time of the batch; every answer's status and size are checked.
#
# Usage: bench/page_files.sh BUILD_DIR
#   Run it inside a private network namespace (unshare -n): ballotbox listens
#   on its fixed port 9081.
# Environment: SERVER_CPUS (default 0-1), LOAD_CPUS (default 2-3), SIZE_MIB
#   (64), CLIENTS (16), ROUNDS (3 batches per process), BENCH_TMPDIR (/var/tmp).
set -euo pipefail

build=$(cd "$1" && pwd)
server_cpus=${SERVER_CPUS:-0-1}
load_cpus=${LOAD_CPUS:-2-3}
size_mib=${SIZE_MIB:-64}
clients=${CLIENTS:-16}
rounds=${ROUNDS:-3}
ip link set lo up

work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/titlevote-pages.XXXXXX")
pid=
cleanup() {
  [ -z "$pid" ] || { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/configs" "$work/ballotbox/htm"
printf 'room_id: "!pages:matrix.org"\nvote_path: room1\n' >"$work/configs/room1.yaml"
page="$work/ballotbox/htm/ndx.html"
head -c "$((size_mib << 20))" /dev/urandom >"$page"
size=$(stat -c %s "$page")
cat "$page" >/dev/null  # in the page cache before the first batch

kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

start_ballotbox() {
  (cd "$work/ballotbox" && exec taskset -c "$server_cpus" "$build/ballotbox/ballotbox" \
    2>"$work/ballotbox/ballotbox.log") &
  pid=$!
  local i
  for i in $(seq 600); do
    if (exec 3<>/dev/tcp/127.0.0.1/9081) 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "ballotbox did not listen" >&2
  tail -5 "$work/ballotbox/ballotbox.log" >&2
  exit 1
}
stop_ballotbox() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

# batch NAME EXPECTED CURL_ARGS...: CLIENTS requests at once, ROUNDS times, on
# a fresh ballotbox; EXPECTED is "status size" of every answer.
batch() {
  local name=$1 expected=$2
  shift 2
  start_ballotbox
  sleep 0.5
  local idle t0 t1 r i bad=0
  idle=$(kb "$pid" VmRSS)
  t0=$(date +%s%N)
  for r in $(seq "$rounds"); do
    for i in $(seq "$clients"); do
      taskset -c "$load_cpus" curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "$@" \
        http://127.0.0.1:9081/room1/ >"$work/answer.$i" &
    done
    wait $(jobs -p | grep -vx "$pid")
    for i in $(seq "$clients"); do
      [ "$(cat "$work/answer.$i")" = "$expected" ] || bad=$((bad + 1))
    done
  done
  t1=$(date +%s%N)
  local peak
  peak=$(kb "$pid" VmHWM)
  stop_ballotbox
  printf '%-34s %10s %12s %12s %9s %s\n' "$name" "$clients x $rounds" "$idle" "$peak" \
    "$(awk "BEGIN {printf \"%.2f\", ($t1 - $t0) / 1e9}")" \
    "$([ "$bad" -eq 0 ] && echo ok || echo "$bad wrong answers")"
}

echo "page file of $size bytes; ballotbox on CPUs $server_cpus, curl on CPUs $load_cpus"
printf '%-34s %10s %12s %12s %9s %s\n' "batch" "requests" "idle KiB" "peak KiB" "seconds" "answers"
batch "10-byte range (bytes=1000-1009)" "206 10" -r 1000-1009
batch "whole file" "200 $size"
