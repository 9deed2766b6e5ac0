-- wrk script of bench/run: prints one line of figures at the end. With
-- BENCH_EXPECT=<bytes> in the environment it also checks every reply
-- (status 200 and a body of exactly that many bytes), which costs wrk a copy
-- of each body, so only the smoke check uses it.

local expect = tonumber(os.getenv("BENCH_EXPECT") or "")
local threads = {}

setup = function(thread)
  table.insert(threads, thread)
end

if expect then
  good, bad = 0, 0
  response = function(status, headers, body)
    if status == 200 and #body == expect then
      good = good + 1
    else
      bad = bad + 1
    end
  end
end

done = function(summary, latency, requests)
  local good, bad = -1, -1
  if expect then
    good, bad = 0, 0
    for _, t in ipairs(threads) do
      good = good + t:get("good")
      bad = bad + t:get("bad")
    end
  end
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d bytes=%d connect=%d read=%d write=%d status=%d timeout=%d " ..
    "p50_us=%d p99_us=%d checked_good=%d checked_bad=%d\n",
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status,
    e.timeout, latency:percentile(50), latency:percentile(99), good, bad))
end
