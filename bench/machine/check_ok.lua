-- Counts the answers of the script run route that are exactly a success with data "ok\n";
-- run.sh refuses a measurement with any other answer.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  good = 0
  bad = 0
end

local want = '{"code":200,"msg":"success","data":"ok\\n"}'

function response(status, headers, body)
  if status == 200 and body == want then
    good = good + 1
  else
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do
    g = g + t:get("good")
    b = b + t:get("bad")
  end
  io.write(string.format("answers: good=%d bad=%d\n", g, b))
end
