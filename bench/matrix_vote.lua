-- wrk script: POST /<slug>/matrixVote with the session tokens that
-- bench_matrix_sessions stored, in turn, each a vote for one suggestion; a
-- session's vote replaces its earlier one. Every answer must be 200: wrk
-- counts the others as non-2xx.
local sessions = tonumber(os.getenv("SESSIONS") or "1000")
local n = 0

request = function()
  n = n + 1
  local body = string.format('{"session_token":"bench-session-%d",' ..
                             '"selected_submission":"A suggested title for the next screening, number 1",' ..
                             '"submitter":"Member 14","submission_time":1766996400}', n % sessions + 1)
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, body)
end
