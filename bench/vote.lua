-- wrk script of the vote benchmark: every request posts a display-name vote to
-- the URL given to wrk. The voters cycle through names the benchmark room's
-- members have ("Member <k>" for k below 1000 and not a multiple of ten, see
-- bench/fixture.cc), in the order bench_vote_baseline uses; each wrk thread
-- starts at its own place in the cycle. At the end it prints one line:
--   votes: answers <n> non-200 <n> socket-errors <n> p50-ms <x> p99-ms <y>

local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  counter = id * 127
  bad = 0
end

function request()
  local k = counter % 1000
  if k % 10 == 0 then k = k + 1 end
  counter = counter + 1
  local body = string.format(
    '{"voter_display_name":"Member %d","selected_submission":"A suggested title for the next screening, number 1",' ..
    '"submitter":"Member 14","submission_time":1766996400}', k)
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, body)
end

function response(status, headers, body)
  if status ~= 200 then bad = bad + 1 end
end

function done(summary, latency, requests)
  local nonOk = 0
  for _, thread in ipairs(threads) do nonOk = nonOk + thread:get("bad") end
  local e = summary.errors
  io.write(string.format("votes: answers %d non-200 %d socket-errors %d p50-ms %.3f p99-ms %.3f\n",
    summary.requests, nonOk, e.connect + e.read + e.write + e.timeout,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
