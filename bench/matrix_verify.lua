-- wrk script: POST /<slug>/matrixVerify with the session tokens that
-- bench_matrix_sessions stored ("bench-session-1" .. SESSIONS), in turn.
-- Every answer must be 200: wrk counts the others as non-2xx.
local sessions = tonumber(os.getenv("SESSIONS") or "1000")
local n = 0

request = function()
  n = n + 1
  local body = string.format('{"session_token":"bench-session-%d"}', n % sessions + 1)
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, body)
end
