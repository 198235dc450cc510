-- wrk hooks of the load suite. The only argument is a request file: the method on the first
-- line, then header lines, a blank line and the body. Credentials travel in that file rather than
-- on the command line, where every user of the machine could read them.

function init(args)
  local f = assert(io.open(args[1], "rb"))
  local text = f:read("*a")
  f:close()
  local head, body = text:match("^(.-)\n\n(.*)$")
  if head == nil then head, body = text, "" end
  local first = true
  for line in head:gmatch("[^\n]+") do
    if first then
      wrk.method = line
      first = false
    else
      local name, value = line:match("^([^:]+):%s*(.*)$")
      if name then wrk.headers[name] = value end
    end
  end
  if body ~= "" then wrk.body = body end
end

-- One machine-readable line; latencies in microseconds.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d " ..
      "connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
