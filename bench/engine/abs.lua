-- wrk script for driving a forward proxy (or, for reference, the origin directly); bench.py runs it.
-- usage: wrk -t2 -c16 -d10s -s abs.lua http://127.0.0.1:<PROXYPORT>/ -- <target-url> [ka|close|none] [abs|origin] [check=<len>]
--   target-url  absolute URI put on the request line, e.g. http://127.0.0.1:<ORIGINPORT>/1k
--   ka          send "Proxy-Connection: Keep-Alive" (what browsers send to a proxy)      [default]
--   close       send "Connection: close" (wrk reconnects after each response)
--   none        no connection header at all (HTTP/1.1 default persistence)
--   abs|origin  request-target form: absolute URI (proxy) [default] or just the path (direct to origin)
--   check=<len> also verify every response: status 200 and body length == len (slower: wrk buffers bodies)
-- wrk itself counts status > 399 as "Non-2xx or 3xx responses"; check= also catches 3xx/1xx/short bodies.
local req
local expect_len = nil
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local url  = args[1]
  if not url then error("target url missing (after --)") end
  local mode = args[2] or "ka"
  local form = args[3] or "abs"
  for i = 3, #args do
    local n = args[i]:match("^check=(%d+)$")
    if n then expect_len = tonumber(n) end
    if args[i] == "abs" or args[i] == "origin" then form = args[i] end
  end
  local hostport, path = url:match("^http://([^/]+)(/?.*)$")
  if not hostport then error("target must be http://host[:port]/path, got " .. url) end
  if path == "" then path = "/" end
  local h = { ["Host"] = hostport }
  if mode == "ka" then h["Proxy-Connection"] = "Keep-Alive"
  elseif mode == "close" then h["Connection"] = "close" end
  req = wrk.format("GET", (form == "origin") and path or url, h)
  bad_status, bad_len, ok = 0, 0, 0
  if expect_len then
    response = function(status, headers, body)
      if status ~= 200 then bad_status = bad_status + 1
      elseif #body ~= expect_len then bad_len = bad_len + 1
      else ok = ok + 1 end
    end
  end
end

function request()
  return req
end

function done(summary, latency, requests)
  local o, bs, bl = 0, 0, 0
  for _, t in ipairs(threads) do
    o  = o  + (t:get("ok") or 0)
    bs = bs + (t:get("bad_status") or 0)
    bl = bl + (t:get("bad_len") or 0)
  end
  local e = summary.errors
  -- one machine-readable line for the wrapper scripts
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d rps=%.1f lat_mean_us=%.1f lat_p50_us=%d lat_p99_us=%d lat_max_us=%d " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d check_ok=%d check_bad_status=%d check_bad_len=%d\n",
    summary.requests, summary.duration, summary.bytes, summary.requests / (summary.duration / 1e6),
    latency.mean, latency:percentile(50), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout, o, bs, bl))
end
