#!/usr/bin/env bash
# The benchmarks of the running servers: roomfeed's peak memory with a large
# room, /<slug>/subs and /<slug>/submissions against nginx serving the same
# bytes, accepted votes per second against a bare SQLite writer, and the
# resident memory of an idle ballotbox with ten rooms. The servers listen on
# their fixed ports, so scripts/bench runs this inside a private network
# namespace, where nothing else on the machine can hold those ports.
#
# Usage: bench/servers.sh BUILD_DIR
# Environment: SERVER_CPUS (default 0-3) pins every server and the vote
# baseline, LOAD_CPUS (default 4-7) pins wrk; DURATION (default 10s) and
# CONNECTIONS (default 64) shape every wrk run; VOTE_ROUNDS (default 3) is the
# number of turns of the vote benchmark; NGINX_PORT (default 8080); ONLY (for
# example "2 5") runs only the benchmarks with those numbers.
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-7}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
nginx_port=${NGINX_PORT:-8080}
# As many nginx workers and wrk threads as there are CPUs in each set.
server_count=$(taskset -c "$server_cpus" nproc)
load_count=$(taskset -c "$load_cpus" nproc)

ip link set lo up
# On disk rather than in memory: the vote benchmark measures durable writes.
work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/titlevote-bench.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME DIR CMD...: starts CMD pinned to the server CPUs in DIR, standard
# error to DIR/NAME.log; sets $started to its pid.
start() {
  local name=$1 dir=$2
  shift 2
  (cd "$dir" && exec taskset -c "$server_cpus" "$@" 2>"$dir/$name.log") &
  started=$!
  pids+=("$started")
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# wait_log FILE TEXT COUNT: waits up to 60 s until COUNT lines of FILE contain TEXT.
wait_log() {
  local i
  for i in $(seq 600); do
    if [ "$(grep -cF -- "$2" "$1" 2>/dev/null || true)" -ge "$3" ]; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  tail -5 "$1" >&2
  return 1
}

# kb PID FIELD: a /proc/PID/status figure in kB (VmHWM, VmRSS).
kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

# rps URL [wrk options...]: runs wrk against URL after a 2 s warm-up and prints
# its requests per second; the whole output goes to $work/wrk-last.txt.
rps() {
  local url=$1
  shift
  taskset -c "$load_cpus" wrk -t"$load_count" -c"$connections" -d2s "$@" "$url" >/dev/null
  taskset -c "$load_cpus" wrk -t"$load_count" -c"$connections" -d"$duration" --latency "$@" "$url" \
    >"$work/wrk-last.txt"
  if grep -q "Non-2xx" "$work/wrk-last.txt"; then
    echo "  wrk saw failed answers:" >&2
    grep -E "Non-2xx|Socket errors" "$work/wrk-last.txt" >&2
  fi
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk-last.txt"
}

# nginx_start ROOT: nginx pinned to the server CPUs, serving ROOT's files as
# application/json on $nginx_port, with keep-alive as long as wrk likes.
nginx_start() {
  local dir=$work/nginx
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $server_count;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  types { }
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $1;
  }
}
CONF
  taskset -c "$server_cpus" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  local i
  for i in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2
  return 1
}

# same_bytes URL1 URL2: both answer the same body.
same_bytes() {
  cmp -s <(curl -sf "$1") <(curl -sf "$2") || {
    echo "the bodies of $1 and $2 differ" >&2
    return 1
  }
}

summary=()
note() { summary+=("$1"); }
want() { [ -z "${ONLY:-}" ] || [[ " $ONLY " == *" $1 "* ]]; }

echo "servers on CPUs $server_cpus ($server_count), wrk on CPUs $load_cpus ($load_count threads)," \
  "$connections connections, $duration per run; work directory $work"
mkdir -p "$work/large" "$work/one" "$work/ten"
"$build/bench/bench_fixture" "$work/large" 1 100000 50
"$build/bench/bench_fixture" "$work/one" 1 1000 50
"$build/bench/bench_fixture" "$work/ten" 10 1000 50

if want 2; then
echo
echo "== 2. roomfeed peak memory with a room of 100,000 members"
start roomfeed "$work/large/roomfeed" "$build/roomfeed/roomfeed"
feed=$started
# Each read after the first builds a new map while the previous one is still
# served; three reads (a minute) reach the steady state.
hwm=()
for read in 1 2 3; do
  wait_log "$work/large/roomfeed/roomfeed.log" "Loaded 100000 users" "$read"
  for _ in 1 2 3 4 5; do curl -sf -o "$work/users.json" http://127.0.0.1:9080/room1/users; done
  hwm+=("$(kb "$feed" VmHWM)")
  echo "  after read $read and 5 fetches: VmHWM ${hwm[-1]} kB, VmRSS $(kb "$feed" VmRSS) kB"
done
stop "$feed"
doc=$(stat -c %s "$work/users.json")
doc_kb=$((doc / 1024))
echo "  users document: $doc bytes ($doc_kb kB); VmHWM $(ratio "${hwm[-1]}" "$doc_kb")x the document" \
  "(after the first read and its fetches: $(ratio "${hwm[0]}" "$doc_kb")x); goal <= 3x"
note "2. roomfeed VmHWM ${hwm[-1]} kB = $(ratio "${hwm[-1]}" "$doc_kb")x the $doc_kb kB users document over three reads and 15 fetches (goal <= 3x)"
fi

if want 3 || want 4 || want 5; then
# One room of 1,000 members and 50 suggestions, served by both programs.
start roomfeed "$work/one/roomfeed" "$build/roomfeed/roomfeed"
feed=$started
wait_log "$work/one/roomfeed/roomfeed.log" "Loaded 50 submissions" 1
start ballotbox "$work/one/ballotbox" "$build/ballotbox/ballotbox"
ballot=$started
wait_log "$work/one/ballotbox/ballotbox.log" "Fetched 50 submissions" 1
wait_log "$work/one/ballotbox/ballotbox.log" "Fetched 1000 users" 1
mkdir -p "$work/www/room1"
curl -sf -o "$work/www/room1/subs" http://127.0.0.1:9080/room1/subs
curl -sf -o "$work/www/room1/submissions" http://127.0.0.1:9081/room1/submissions
nginx_start "$work/www"
fi

if want 3; then
echo
echo "== 3. roomfeed /room1/subs (50 suggestions) against nginx with the same bytes"
same_bytes http://127.0.0.1:9080/room1/subs "http://127.0.0.1:$nginx_port/room1/subs"
echo "  document: $(stat -c %s "$work/www/room1/subs") bytes"
nginx_rps=$(rps "http://127.0.0.1:$nginx_port/room1/subs")
echo "  nginx:    $nginx_rps requests/s"
ours_rps=$(rps http://127.0.0.1:9080/room1/subs)
echo "  roomfeed: $ours_rps requests/s"
echo "  ratio roomfeed/nginx $(ratio "$ours_rps" "$nginx_rps") (goal >= 0.5)"
note "3. roomfeed /subs $ours_rps req/s, nginx $nginx_rps req/s, ratio $(ratio "$ours_rps" "$nginx_rps") (goal >= 0.5)"
fi

if want 4; then
echo
echo "== 4. ballotbox /room1/submissions (50 suggestions) against nginx with the same bytes"
same_bytes http://127.0.0.1:9081/room1/submissions "http://127.0.0.1:$nginx_port/room1/submissions"
nginx_rps=$(rps "http://127.0.0.1:$nginx_port/room1/submissions")
echo "  nginx:     $nginx_rps requests/s"
ours_rps=$(rps http://127.0.0.1:9081/room1/submissions)
echo "  ballotbox: $ours_rps requests/s"
echo "  ratio ballotbox/nginx $(ratio "$ours_rps" "$nginx_rps") (goal >= 0.5)"
note "4. ballotbox /submissions $ours_rps req/s, nginx $nginx_rps req/s, ratio $(ratio "$ours_rps" "$nginx_rps") (goal >= 0.5)"
fi

if want 3 || want 4 || want 5; then stop "$nginx_pid"; fi

if want 5; then

echo
echo "== 5. accepted votes per second through /room1/getVotes against one process writing alone"
# The disk is shared with whatever else the machine does, so the two take turns:
# three rounds of the baseline for one run's length, then wrk for as long.
mkdir -p "$work/baseline"
rounds=${VOTE_ROUNDS:-3}
base_sum=0
ours_sum=0
failed=0
for round in $(seq "$rounds"); do
  baseline=$(taskset -c "$server_cpus" "$build/bench/bench_vote_baseline" "$work/baseline/votes.db" "${duration%s}")
  read -r _ base_vps _ base_p50 _ base_p99 _ base_failed <<<"$baseline"
  rps http://127.0.0.1:9081/room1/getVotes -s "$here/vote.lua" >/dev/null
  ours_vps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk-last.txt")
  read -r _ _ answers _ non_ok _ socket_errors _ p50 _ p99 <<<"$(grep '^votes:' "$work/wrk-last.txt")"
  echo "  round $round: baseline $base_vps votes/s (p50 $base_p50 ms, p99 $base_p99 ms, failed $base_failed);" \
    "ballotbox $ours_vps votes/s (p50 $p50 ms, p99 $p99 ms, $answers answers, non-200 $non_ok, socket errors $socket_errors)"
  base_sum=$(awk -v a="$base_sum" -v b="$base_vps" 'BEGIN {print a + b}')
  ours_sum=$(awk -v a="$ours_sum" -v b="$ours_vps" 'BEGIN {print a + b}')
  failed=$((failed + base_failed + non_ok + socket_errors))
done
save_errors=$(grep -c "Error saving vote" "$work/one/ballotbox/ballotbox.log" || true)
stored=$(sqlite3 -cmd ".timeout 5000" "$work/one/votes__bench1_matrix_org.db" "SELECT count(*) FROM votes")
vote_ratio=$(ratio "$ours_sum" "$base_sum")
echo "  failed votes $failed, \"Error saving vote\" lines $save_errors, stored rows $stored (one per voter name)"
echo "  ratio ballotbox/baseline $vote_ratio over $rounds rounds (goal >= 0.8, no failed vote)"
note "5. votes: ratio $vote_ratio of the lone writer over $rounds rounds (goal >= 0.8); last round p50 $p50 ms, p99 $p99 ms; failed $failed"
fi

if want 3 || want 4 || want 5; then
  stop "$ballot"
  stop "$feed"
fi

if want 6; then
echo
echo "== 6. resident memory of an idle ballotbox serving 10 rooms (1,000 members and 50 suggestions each)"
start roomfeed "$work/ten/roomfeed" "$build/roomfeed/roomfeed"
feed=$started
wait_log "$work/ten/roomfeed/roomfeed.log" "Loaded 1000 users" 10
ln -s "$here/../ballotbox/htm" "$work/ten/ballotbox/htm"
start ballotbox "$work/ten/ballotbox" "$build/ballotbox/ballotbox"
ballot=$started
wait_log "$work/ten/ballotbox/ballotbox.log" "Fetched 1000 users" 10
wait_log "$work/ten/ballotbox/ballotbox.log" "Fetched 50 submissions" 10
for k in $(seq 10); do
  curl -sf -o /dev/null "http://127.0.0.1:9081/room$k/"
  curl -sf -o /dev/null "http://127.0.0.1:9081/room$k/submissions"
done
sleep 1
echo "  ballotbox: VmRSS $(kb "$ballot" VmRSS) kB (anonymous $(kb "$ballot" RssAnon) kB, files" \
  "$(kb "$ballot" RssFile) kB), VmHWM $(kb "$ballot" VmHWM) kB," \
  "threads $(awk '$1 == "Threads:" {print $2}' "/proc/$ballot/status")"
echo "  (roomfeed beside it: VmRSS $(kb "$feed" VmRSS) kB)"
note "6. idle ballotbox with 10 rooms: VmRSS $(kb "$ballot" VmRSS) kB"
stop "$ballot"
stop "$feed"
fi

echo
echo "== summary"
printf '  %s\n' "${summary[@]}"
