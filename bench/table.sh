#!/usr/bin/env bash
# One table of the system's speed and scale. Every figure of ours stands beside
# its reference, measured in the same run in alternating rounds; every server
# is pinned to its CPUs from its start (taskset before exec, so thread pools
# size themselves to what they may use) and the load generator to other CPUs.
# The CPU time per request of both sides and of wrk is shown beside the rates,
# so a run limited by the load generator shows itself.
#
# Usage: bench/table.sh BUILD_DIR
#   Run it inside a private network namespace (scripts/bench does): the servers
#   listen on their fixed ports 9080 and 9081.
# Environment: SERVER_CPUS (default 0-1), LOAD_CPUS (default 2-3), ROUNDS (3),
#   DURATION (5s per measured run), ONLY (a list of rows: subs subs1k
#   submissions conn10k votes verify results users rooms), BENCH_TMPDIR (/var/tmp, on
#   disk: votes are durable writes), BENCH_LOGDIR (/dev/shm: the servers' logs),
#   USERS_RUNS (15: runs of each side per round of the users row).
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
server_cpus=${SERVER_CPUS:-0-1}
load_cpus=${LOAD_CPUS:-2-3}
rounds=${ROUNDS:-3}
duration=${DURATION:-5s}
nginx_port=8080
server_count=$(taskset -c "$server_cpus" nproc)
load_count=$(taskset -c "$load_cpus" nproc)
hz=$(getconf CLK_TCK)
ulimit -n "$(ulimit -Hn)"
ip link set lo up

work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/titlevote-table.XXXXXX")
chmod 755 "$work"
# The servers' logs are kept in memory, as the system journal would take them in
# a deployment: a log file on the disk of the vote databases would be written
# out with every commit (ext4 flushes ordered data with each journal commit).
logs=$(mktemp -d "${BENCH_LOGDIR:-/dev/shm}/titlevote-logs.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "$logs"
}
trap cleanup EXIT

want() { [ -z "${ONLY:-}" ] || [[ " $ONLY " == *" $1 "* ]]; }
calc() { awk "BEGIN {printf \"%.${2:-3}f\", $1}"; }
# range VALUES...: "min-max" of the values (one value: itself).
range() {
  printf '%s\n' "$@" | sort -g | awk -v d="${RANGE_DIGITS:-2}" '
    NR == 1 {lo = $1} {hi = $1}
    END {if (lo == hi) printf "%.*f", d, lo; else printf "%.*f-%.*f", d, lo, d, hi}'
}

# median VALUES...: the middle value (the mean of the middle two for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk -v d="${RANGE_DIGITS:-2}" '
    {v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.*f", d, m}'
}

# start NAME DIR CMD...: CMD pinned to the server CPUs in DIR, standard error to
# DIR/NAME.log (a link to a file in the log directory); sets $started to its pid.
start() {
  local name=$1 dir=$2 log
  shift 2
  log=$(mktemp "$logs/$name.XXXXXX")
  ln -sfn "$log" "$dir/$name.log"
  (cd "$dir" && exec taskset -c "$server_cpus" "$@" 2>"$dir/$name.log") &
  started=$!
  pids+=("$started")
}
stop() {
  kill "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
}
# wait_log FILE TEXT COUNT: waits up to 120 s until COUNT lines of FILE contain TEXT.
wait_log() {
  local i
  for i in $(seq 1200); do
    [ "$(grep -cF -- "$2" "$1" 2>/dev/null || true)" -ge "$3" ] && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  tail -5 "$1" >&2
  return 1
}
# wait_port PORT: waits until PORT accepts a connection; prints the seconds waited.
wait_port() {
  local t0 i
  t0=$(date +%s%N)
  for i in $(seq 6000); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
      calc "($(date +%s%N) - $t0) / 1e9" 2
      return 0
    fi
    sleep 0.01
  done
  echo "nothing listens on port $1" >&2
  return 1
}
kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
threads() { awk '$1 == "Threads:" {print $2}' "/proc/$1/status"; }
# ticks PIDS...: user and system CPU time of the processes, in clock ticks.
ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
# family PID: the process and its children (nginx's master and workers).
family() { echo "$1" $(pgrep -P "$1" || true); }

# wrk_run "PIDS" URL CONNECTIONS [wrk options]: a 1 s warm-up, then one
# measured run of $duration. Sets rate, p99_ms, srv_us (CPU µs per request of
# PIDS), wrk_us (wrk's) and wrk_busy (wrk's CPU share of its CPUs, %).
wrk_run() {
  local pids=$1 url=$2 conns=$3
  shift 3
  taskset -c "$load_cpus" wrk -t"$load_count" -c"$conns" -d1s "$@" "$url" >/dev/null 2>&1 || true
  local before after
  before=$(ticks $pids)
  bash -c 'taskset -c "$0" wrk "${@:2}" >"$1"; times >"$1.times"' "$load_cpus" "$work/wrk.txt" \
    -t"$load_count" -c"$conns" -d"$duration" --latency "$@" "$url"
  after=$(ticks $pids)
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
  local requests wrk_s
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  p99_ms=$(awk '$1 == "99%" {v = $2; u = v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
    print (u == "us" ? v / 1000 : u == "s" ? v * 1000 : v)}' "$work/wrk.txt")
  # The second line of `times`: the children's user and system time, "XmY.YYYs".
  wrk_s=$(sed -n 2p "$work/wrk.txt.times" | awk '{
    t = 0; for (i = 1; i <= 2; i++) {split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2]} print t}')
  srv_us=$(calc "($after - $before) / $hz / $requests * 1e6" 1)
  wrk_us=$(calc "$wrk_s / $requests * 1e6" 1)
  wrk_busy=$(calc "100 * $wrk_s / (${duration%s} * $load_count)" 0)
  if grep -qE "Non-2xx|Socket errors" "$work/wrk.txt"; then
    echo "    wrk: $(grep -E 'Non-2xx|Socket errors' "$work/wrk.txt" | tr -s ' ' | tr '\n' ' ')" >&2
  fi
}

# Rows of the table: name, ours, reference, ratio, goal, CPU per request.
table=()
row() { table+=("$(printf '| %s | %s | %s | %s | %s | %s |' "$@")"); }

# compare NAME "OUR_PIDS" OUR_URL "REF_PIDS" REF_URL CONNECTIONS GOAL [wrk options]:
# alternating rounds of the reference and ours; one table row. The array
# ours_opts holds wrk options for our side only.
ours_opts=()
compare() {
  local name=$1 ours_pids=$2 ours_url=$3 ref_pids=$4 ref_url=$5 conns=$6 goal=$7
  shift 7
  local ours=() refs=() ratios=() ours_p99=() ref_p99=() ours_cpu=() ref_cpu=() busy=() r
  for r in $(seq "$rounds"); do
    wrk_run "$ref_pids" "$ref_url" "$conns" "$@"
    refs+=("$rate") ref_p99+=("$p99_ms") ref_cpu+=("$srv_us") busy+=("$wrk_busy")
    local ref_rate=$rate
    echo "  round $r: reference $rate req/s, p99 $p99_ms ms, $srv_us µs CPU/req (wrk $wrk_us µs, busy $wrk_busy%)"
    wrk_run "$ours_pids" "$ours_url" "$conns" "$@" ${ours_opts[@]+"${ours_opts[@]}"}
    ours+=("$rate") ours_p99+=("$p99_ms") ours_cpu+=("$srv_us") busy+=("$wrk_busy")
    ratios+=("$(calc "$rate / $ref_rate")")
    echo "           ours      $rate req/s, p99 $p99_ms ms, $srv_us µs CPU/req (wrk $wrk_us µs, busy $wrk_busy%)"
  done
  row "$name" "$(RANGE_DIGITS=0 range "${ours[@]}") req/s, p99 $(range "${ours_p99[@]}") ms" \
    "$(RANGE_DIGITS=0 range "${refs[@]}") req/s, p99 $(range "${ref_p99[@]}") ms" \
    "$(range "${ratios[@]}"), median $(median "${ratios[@]}")" "$goal" \
    "ours $(RANGE_DIGITS=1 range "${ours_cpu[@]}") µs, ref $(RANGE_DIGITS=1 range "${ref_cpu[@]}") µs, wrk busy $(RANGE_DIGITS=0 range "${busy[@]}")%"
}

# nginx_start ROOT: nginx pinned to the server CPUs, one worker per CPU,
# serving ROOT's files as application/json on $nginx_port.
nginx_start() {
  local dir=$work/nginx
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $server_count;
worker_rlimit_nofile 200000;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 40000; }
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
    listen 127.0.0.1:$nginx_port backlog=65535;
    root $1;
  }
}
CONF
  taskset -c "$server_cpus" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$nginx_port" >/dev/null
}

same_bytes() {
  cmp -s <(curl -sf "$1") <(curl -sf "$2") || {
    echo "the bodies of $1 and $2 differ" >&2
    return 1
  }
}

# idle_cost PIDS PORT PATH COUNT: resident memory per idle kept-alive
# connection, in KB, with COUNT connections held by bench_idle_connections.
idle_cost() {
  local pids=$1 port=$2 path=$3 count=$4 before after p
  before=0
  for p in $pids; do before=$((before + $(kb "$p" VmRSS))); done
  coproc HOLD { exec taskset -c "$load_cpus" "$build/bench/bench_idle_connections" "$port" "$count" "$path"; }
  local ready
  read -r _ ready <&"${HOLD[0]}"
  sleep 1
  after=0
  for p in $pids; do after=$((after + $(kb "$p" VmRSS))); done
  exec {HOLD[1]}>&-
  wait "$HOLD_PID" 2>/dev/null || true
  calc "($after - $before) / $ready" 2
}

echo "servers on CPUs $server_cpus ($server_count), wrk on CPUs $load_cpus ($load_count threads);" \
  "$rounds rounds of $duration; work directory $work"

if want subs || want subs1k || want submissions || want conn10k || want votes || want verify; then
  mkdir -p "$work/one"
  "$build/bench/bench_fixture" "$work/one" 1 1000 50
  "$build/bench/bench_matrix_sessions" "$work/one" '!bench1:matrix.org' 1000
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
  nginx_pids=$(family "$nginx_pid")
  same_bytes http://127.0.0.1:9080/room1/subs "http://127.0.0.1:$nginx_port/room1/subs"
  same_bytes http://127.0.0.1:9081/room1/submissions "http://127.0.0.1:$nginx_port/room1/submissions"
fi

if want subs; then
  echo "== roomfeed /room1/subs (50 suggestions, $(stat -c %s "$work/www/room1/subs") bytes), 64 connections, against nginx with the same bytes"
  compare "roomfeed /subs, 64 connections" "$feed" http://127.0.0.1:9080/room1/subs \
    "$nginx_pids" "http://127.0.0.1:$nginx_port/room1/subs" 64 "must 0.8, goal 1.0"
fi
if want subs1k; then
  echo "== the same with 1,000 connections"
  compare "roomfeed /subs, 1,000 connections" "$feed" http://127.0.0.1:9080/room1/subs \
    "$nginx_pids" "http://127.0.0.1:$nginx_port/room1/subs" 1000 "must 0.8 and p99 within 2x nginx's, goal 1.0"
fi
if want submissions; then
  echo "== ballotbox /room1/submissions, 64 connections, against nginx with the same bytes"
  compare "ballotbox /submissions, 64 connections" "$ballot" http://127.0.0.1:9081/room1/submissions \
    "$nginx_pids" "http://127.0.0.1:$nginx_port/room1/submissions" 64 "must 1.0, goal 1.2"
fi
if want conn10k; then
  echo "== ballotbox /room1/submissions with 10,000 connections, against nginx"
  compare "ballotbox /submissions, 10,000 connections" "$ballot" http://127.0.0.1:9081/room1/submissions \
    "$nginx_pids" "http://127.0.0.1:$nginx_port/room1/submissions" 10000 "must 0.8, goal 1.0" --timeout 10s
  ours_idle=$(idle_cost "$ballot" 9081 /room1/submissions 10000)
  ref_idle=$(idle_cost "$nginx_pids" "$nginx_port" /room1/submissions 10000)
  echo "  memory per idle kept-alive connection: ballotbox $ours_idle KB, nginx $ref_idle KB"
  row "memory per idle connection (10,000 held)" "$ours_idle KB" "nginx $ref_idle KB" \
    "$(calc "$ours_idle / ($ref_idle > 0 ? $ref_idle : 0.01)" 1)" "must under 3 KB, goal nginx's" "-"
fi
if want subs || want subs1k || want submissions || want conn10k || want votes || want verify; then
  stop "$nginx_pid"
fi

if want votes; then
  echo "== accepted votes per second through /room1/getVotes, 64 connections, against one process writing alone"
  # The lone writer takes turns with ballotbox on ballotbox's own vote
  # database, which sits idle while the loop runs: the same rows, file,
  # directory and disk state on both sides. Beside the rates stand each
  # side's committing thread's time on a CPU and time runnable but waiting
  # for one, per vote (ballotbox's from its "vote writer" threads, the votes
  # counted by the ids they used): what the commits cost besides the disk.
  votes_db=$work/one/votes__bench1_matrix_org.db
  writer_sched() {
    local t run=0 wait=0 a b
    for t in /proc/"$ballot"/task/*; do
      [ "$(cat "$t/comm" 2>/dev/null)" = "vote writer" ] || continue
      read -r a b _ <"$t/schedstat"
      run=$((run + a)) wait=$((wait + b))
    done
    echo "$run $wait"
  }
  last_id() { sqlite3 -cmd ".timeout 5000" "$votes_db" "SELECT coalesce(max(id), 0) FROM votes"; }
  base=() ours=() ratios=() failed=0 base_runs=() base_waits=() our_runs=() our_waits=()
  for r in $(seq "$rounds"); do
    out=$(taskset -c "$server_cpus" "$build/bench/bench_vote_baseline" "$votes_db" "${duration%s}")
    read -r _ base_vps _ base_p50 _ base_p99 _ base_failed _ base_run _ base_wait <<<"$out"
    id0=$(last_id)
    read -r run0 wait0 <<<"$(writer_sched)"
    wrk_run "$ballot" http://127.0.0.1:9081/room1/getVotes 64 -s "$here/vote.lua"
    read -r run1 wait1 <<<"$(writer_sched)"
    written=$(($(last_id) - id0))
    our_run=$(calc "($run1 - $run0) / 1000 / ($written > 0 ? $written : 1)" 0)
    our_wait=$(calc "($wait1 - $wait0) / 1000 / ($written > 0 ? $written : 1)" 1)
    read -r _ _ answers _ non_ok _ socket_errors _ p50 _ p99 <<<"$(grep '^votes:' "$work/wrk.txt")"
    base+=("$base_vps") ours+=("$rate") ratios+=("$(calc "$rate / $base_vps")")
    base_runs+=("$base_run") base_waits+=("$base_wait") our_runs+=("$our_run") our_waits+=("$our_wait")
    failed=$((failed + base_failed + non_ok + socket_errors))
    echo "  round $r: lone writer $base_vps votes/s (p99 $base_p99 ms; per vote $base_run µs on a CPU, $base_wait µs waiting for one);" \
      "ballotbox $rate votes/s (p50 $p50 ms, p99 $p99 ms, $srv_us µs CPU/vote; writer per vote $our_run µs on a CPU, $our_wait µs waiting for one;" \
      "non-200 $non_ok, socket errors $socket_errors)"
  done
  stored=$(sqlite3 -cmd ".timeout 5000" "$votes_db" "SELECT count(*) FROM votes")
  row "accepted /getVotes, 64 clients" "$(RANGE_DIGITS=0 range "${ours[@]}") votes/s" \
    "lone INSERT OR REPLACE $(RANGE_DIGITS=0 range "${base[@]}")/s" \
    "$(range "${ratios[@]}"), median $(median "${ratios[@]}")" "must 0.9, goal 1.0" \
    "committing thread per vote: ours $(RANGE_DIGITS=0 range "${our_runs[@]}") µs on a CPU and $(RANGE_DIGITS=0 range "${our_waits[@]}") µs waiting, lone $(RANGE_DIGITS=0 range "${base_runs[@]}") and $(RANGE_DIGITS=0 range "${base_waits[@]}") µs; failed votes $failed, $stored rows"
fi

if want verify; then
  echo "== /room1/matrixVerify with 1,000 sessions against /room1/roomConfig of the same server"
  ours_opts=(-s "$here/matrix_verify.lua")
  SESSIONS=1000 compare "/matrixVerify, 1,000 sessions" "$ballot" http://127.0.0.1:9081/room1/matrixVerify \
    "$ballot" http://127.0.0.1:9081/room1/roomConfig 64 "must 0.5, goal 0.8"
  ours_opts=()
fi
if want subs || want subs1k || want submissions || want conn10k || want votes || want verify; then
  stop "$ballot" "$feed"
fi

if want results; then
  echo "== /room1/results with 100,000 stored votes and 2,000 suggestions against /room1/roomConfig of the same server"
  # The room's counts are public (results: open), so every answer carries the
  # whole tally. The memory for the votes is ballotbox's resident size with
  # them less its size with the same room and no votes, each once both
  # mirrors are filled.
  mkdir -p "$work/results"
  "$build/bench/bench_fixture" "$work/results" 1 1000 2000
  echo "results: open" >>"$work/results/configs/room01.yaml"
  start roomfeed "$work/results/roomfeed" "$build/roomfeed/roomfeed"
  feed=$started
  # results_start: starts ballotbox on the room, waits for both mirrors and one
  # answer, and sets $ballot and $rss_kb.
  results_start() {
    start ballotbox "$work/results/ballotbox" "$build/ballotbox/ballotbox"
    ballot=$started
    wait_log "$work/results/ballotbox/ballotbox.log" "Fetched 2000 submissions" 1
    wait_log "$work/results/ballotbox/ballotbox.log" "Fetched 1000 users" 1
    curl -sf -o /dev/null http://127.0.0.1:9081/room1/results
    sleep 1
    rss_kb=$(kb "$ballot" VmRSS)
  }
  results_start
  empty_kb=$rss_kb
  stop "$ballot"
  (cd "$work/results" && sqlite3 votes__bench1_matrix_org.db <<'SQL'
ATTACH 'suggestions__bench1_matrix_org.db' AS bot;
CREATE TEMP TABLE open_titles (k INTEGER PRIMARY KEY, message TEXT, user TEXT, timestamp INTEGER);
INSERT INTO open_titles (message, user, timestamp)
  SELECT message, user, timestamp FROM bot.suggestions WHERE is_posted = 0 ORDER BY id;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO votes (voter_display_name, selected_submission, submitter, submission_time, vote_timestamp)
  SELECT 'Voter ' || i, message, user, timestamp, 1700000000 + i
  FROM n JOIN open_titles ON k = 1 + (i * i) % (SELECT count(*) FROM open_titles);
SQL
  )
  results_start
  full_kb=$rss_kb
  stored=$(sqlite3 "$work/results/votes__bench1_matrix_org.db" "SELECT count(*) FROM votes")
  size=$(curl -sf http://127.0.0.1:9081/room1/results | wc -c)
  echo "  $stored votes; resident memory $empty_kb KB without them, $full_kb KB with them; the document $size bytes"
  compare "/results, 100,000 votes and 2,000 suggestions ($size bytes)" "$ballot" http://127.0.0.1:9081/room1/results \
    "$ballot" http://127.0.0.1:9081/room1/roomConfig 64 "must 0.8"
  # The answer is large, so its rate is bound by copying its bytes: nginx
  # serving the same bytes shows what is left to the server.
  mkdir -p "$work/www-results/room1"
  curl -sf -o "$work/www-results/room1/results" http://127.0.0.1:9081/room1/results
  nginx_start "$work/www-results"
  same_bytes http://127.0.0.1:9081/room1/results "http://127.0.0.1:$nginx_port/room1/results"
  compare "/results against nginx with the same bytes" "$ballot" http://127.0.0.1:9081/room1/results \
    "$(family "$nginx_pid")" "http://127.0.0.1:$nginx_port/room1/results" 64 "-"
  stop "$nginx_pid"
  row "memory for 100,000 voters" "$(calc "($full_kb - $empty_kb) / 1024" 1) MB" "-" "-" "must under 16 MB" "-"
  stop "$ballot" "$feed"
fi

if want users; then
  echo "== roomfeed from its start to its users document of 100,000 members, against sqlite3 -json of the same SELECT"
  # Both programs on the server CPUs, started by turns; the tool's output read
  # through a pipe as roomfeed's document is read from its socket.
  out=$(taskset -c "$load_cpus" "$build/bench/bench_users_read" --roomfeed "$build/roomfeed/roomfeed" \
    --cpus "$server_cpus" --rounds "$rounds" --iterations "${USERS_RUNS:-15}" --dir "$work/users-read")
  echo "$out" | grep -v '^ratios' | sed 's/^/  /'
  read -r -a users_ratios <<<"$(echo "$out" | awk '$1 == "ratios" {$1 = ""; print}')"
  users_ours=$(echo "$out" | awk '/^  ours / {print $(NF-5)}')
  users_tool=$(echo "$out" | awk '/^  tool / {print $(NF-5)}')
  mkdir -p "$work/large"
  "$build/bench/bench_fixture" "$work/large" 1 100000 50
  start roomfeed "$work/large/roomfeed" "$build/roomfeed/roomfeed"
  feed=$started
  wait_log "$work/large/roomfeed/roomfeed.log" "Loaded 100000 users" 2
  for _ in 1 2 3; do curl -sf -o "$work/users.json" http://127.0.0.1:9080/room1/users; done
  hwm=$(kb "$feed" VmHWM)
  doc_kb=$(($(stat -c %s "$work/users.json") / 1024))
  stop "$feed"
  echo "  roomfeed VmHWM over two reads and three fetches: $hwm kB, $(calc "$hwm / $doc_kb" 2)x the $doc_kb kB document"
  row "roomfeed start to users document, 100,000 members" "$users_ours ms (round medians)" \
    "sqlite3 -json $users_tool ms" "$(range "${users_ratios[@]}"), median $(median "${users_ratios[@]}")" \
    "must 0.9 and peak memory under 2.5x the document, goal 0.6 and 2x" \
    "peak memory $(calc "$hwm / $doc_kb" 2)x the document"
fi

# rooms_run PROGRAM PORT DIR DONE_TEXT: starts PROGRAM in DIR, sets listen_s,
# then waits for ROOMS lines with DONE_TEXT and sets rss_kb, nthreads, and
# cpu30 (CPU-seconds over the next 30 s).
rooms_run() {
  local program=$1 port=$2 dir=$3 text=$4 count=$5
  start "$program" "$dir/$program" "$build/$program/$program"
  local pid=$started
  listen_s=$(wait_port "$port")
  wait_log "$dir/$program/$program.log" "$text" "$count"
  sleep 2
  rss_kb=$(kb "$pid" VmRSS)
  nthreads=$(threads "$pid")
  if [ "${6:-}" = cpu ]; then
    local t0
    t0=$(ticks "$pid")
    sleep 30
    cpu30=$(calc "($(ticks "$pid") - $t0) / $hz" 2)
  fi
  last_pid=$pid
}

if want rooms; then
  echo "== 1,000 rooms (20 members and 5 suggestions each) against one room"
  mkdir -p "$work/r1" "$work/r1000"
  "$build/bench/bench_fixture" "$work/r1" 1 20 5
  "$build/bench/bench_fixture" "$work/r1000" 1000 20 5
  rooms_run roomfeed 9080 "$work/r1" "Loaded 20 users" 1
  feed1=$rss_kb
  start ballotbox "$work/r1/ballotbox" "$build/ballotbox/ballotbox"
  wait_port 9081 >/dev/null
  wait_log "$work/r1/ballotbox/ballotbox.log" "Fetched 20 users" 1
  sleep 2
  ballot1=$(kb "$started" VmRSS)
  stop "$started" "$last_pid"
  rooms_run roomfeed 9080 "$work/r1000" "Loaded 20 users" 1000 cpu
  feed_listen=$listen_s feed_threads=$nthreads feed_kib=$(calc "($rss_kb - $feed1) / 999" 1) feed_cpu=$cpu30
  rooms_run ballotbox 9081 "$work/r1000" "Fetched 20 users" 1000
  ballot_listen=$listen_s ballot_threads=$nthreads ballot_kib=$(calc "($rss_kb - $ballot1) / 999" 1)
  stop "$last_pid"
  stop "${pids[@]}"
  echo "  roomfeed: listening after $feed_listen s, $feed_threads threads, $feed_kib KiB per room, $feed_cpu CPU-s per 30 s"
  echo "  ballotbox: listening after $ballot_listen s (fresh vote databases), $ballot_threads threads, $ballot_kib KiB per room"
  row "1,000 rooms: threads" "roomfeed $feed_threads, ballotbox $ballot_threads" "-" "-" \
    "must at most $((4 * server_count + 32)), goal $((2 * server_count + 8)) ($server_count cores)" "-"
  row "1,000 rooms: listening after start" "roomfeed $feed_listen s, ballotbox $ballot_listen s" "-" "-" \
    "must within 1 s, goal 0.3 s" "-"
  row "1,000 rooms: memory per room" "roomfeed $feed_kib KiB, ballotbox $ballot_kib KiB" "one room" "-" \
    "must under 40 and 64 KiB, goal 20 and 32" "-"
  row "1,000 rooms: roomfeed polling" "$feed_cpu CPU-s per 30 s" "-" "-" "must under 1, goal 0.3" "-"
fi

echo
echo "| Path | Ours | Reference | Ratio | Must / goal | CPU per request |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${table[@]}"
