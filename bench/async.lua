-- SPDX-License-Identifier: MIT
-- W2 over asynchronous connections: N one-row primary-key queries, each read to the end and
-- closed, spread over C coroutines of one event loop (each with its own connection, all in
-- flight together), against the same N queries over C blocking connections driven one after
-- another. Three forms of the query: W2 by execute, W2p by a statement each connection
-- prepares once, W2s by stream. Prints one line per form and C: the median rate of each over
-- the rounds and their ratio, the best round's ratio (the best asynchronous rate over the best
-- blocking one), and the client CPU a query of each (the median over the rounds, in µs: user
-- and system time of this process from /proc/self/stat, read where the clock is read).
-- OSTREL_BENCH_FORMS="W2 W2s" runs only the forms named. The loop is cqueues, or luv with
-- OSTREL_BENCH_LOOP=luv; the waiters are bench/waiter.lua's (a pollable or a poll handle kept
-- per descriptor).
--
--   lua bench/async.lua TABLE ROWS N ROUNDS [C ...]       (bench/run --async runs it)
local ostrel = require "ostrelmysql"
package.path = arg[0]:match("^(.-)[^/]*$") .. "?.lua;" .. package.path
local loop_name = os.getenv("OSTREL_BENCH_LOOP") or "cqueues"
local new_loop = require("waiter")[loop_name]
local now = new_loop().now

local tbl, rows, n, rounds = arg[1], tonumber(arg[2]), tonumber(arg[3]), tonumber(arg[4])
local counts = {}
for i = 5, #arg do counts[#counts + 1] = tonumber(arg[i]) end
if #counts == 0 then counts = { 1, 8, 64 } end

local function setting(name, default)
  local value = os.getenv("OSTREL_TEST_" .. name)
  if value == nil or value == "" then return default end
  return value
end

-- User plus system CPU seconds of this process so far, from /proc/self/stat (its ticks are
-- 1/100 s), or os.clock() where there is none.
local function cpu_seconds()
  local file = io.open("/proc/self/stat")
  if not file then return os.clock() end
  local text = file:read("*a")
  file:close()
  local utime, stime = text:match("%)%s+%S+" .. ("%s+%S+"):rep(10) .. "%s+(%d+)%s+(%d+)")
  if not utime then return os.clock() end
  return (tonumber(utime) + tonumber(stime)) / 100
end

local wanted
if os.getenv("OSTREL_BENCH_FORMS") then
  wanted = {}
  for name in os.getenv("OSTREL_BENCH_FORMS"):gmatch("%S+") do wanted[name] = true end
end

local point_query = "SELECT * FROM " .. tbl .. " WHERE id = %d"
local function key(i) return (i * 7919) % rows + 1 end

local env = ostrel.mysql()
local function open(loop)
  return assert(env:connect({ database = setting("DATABASE", "ostrel_test"),
    user = setting("USER", "ostrel"), password = setting("PASSWORD", nil),
    host = setting("HOST", "127.0.0.1"), port = tonumber(setting("PORT", "3306")),
    async = loop and true or nil, waiter = loop and loop.wait, cancel = loop and loop.cancel }))
end

-- The bytes of cur's rows, every value touched; cur is closed.
local function read(cur)
  local bytes = 0
  while true do
    local id, name, amount, created, note, flag, ratio, code = cur:fetch()
    if id == nil then break end
    bytes = bytes + #id + #name + #amount + #created + #flag + #ratio + #code
    if note then bytes = bytes + #note end
  end
  cur:close()
  return bytes
end

-- The forms of the workload: queries first..last on conn; each returns the bytes read.
local workloads = {
  { "W2", function(conn, first, last)
    local bytes = 0
    for i = first, last do bytes = bytes + read(assert(conn:execute(point_query:format(key(i))))) end
    return bytes
  end },
  { "W2p", function(conn, first, last)
    local st = assert(conn:prepare("SELECT * FROM " .. tbl .. " WHERE id = ?"))
    local bytes = 0
    for i = first, last do bytes = bytes + read(assert(st:execute(key(i)))) end
    st:close()
    return bytes
  end },
  { "W2s", function(conn, first, last)
    local bytes = 0
    for i = first, last do bytes = bytes + read(assert(conn:stream(point_query:format(key(i))))) end
    return bytes
  end },
}

local function median(list)
  table.sort(list)
  return list[math.floor((#list + 1) / 2)]
end

print(("# W2 async: table=%s rows=%d queries=%d rounds=%d host=%s loop=%s"):format(
  tbl, rows, n, rounds, jit and jit.version or _VERSION, loop_name))
print(("%-5s %-6s %14s %14s %8s %8s %8s %8s"):format("form", "C", "blocking q/s", "async q/s",
  "ratio", "best", "b cpu/q", "a cpu/q"))
for _, workload in ipairs(workloads) do
local form, queries = workload[1], workload[2]
for _, c in ipairs((wanted == nil or wanted[form]) and counts or {}) do
  local per = math.floor(n / c)
  local blocking_rates, async_rates, blocking_cpu, async_cpu = {}, {}, {}, {}
  for _ = 1, rounds do
    local conns = {}
    for j = 1, c do conns[j] = open(nil) end
    local started, cpu = now(), cpu_seconds()
    local bytes = 0
    for j = 1, c do bytes = bytes + queries(conns[j], (j - 1) * per, j * per - 1) end
    blocking_rates[#blocking_rates + 1] = per * c / (now() - started)
    blocking_cpu[#blocking_cpu + 1] = (cpu_seconds() - cpu) / (per * c) * 1e6
    for j = 1, c do conns[j]:close() end

    local loop = new_loop()
    local async_bytes, ready, started_async, cpu_async = 0, 0, nil, nil
    for j = 1, c do
      loop.spawn(function()
        local conn = open(loop)
        ready = ready + 1
        while ready < c do loop.pass() end  -- every connection open before the clock starts
        if not started_async then started_async, cpu_async = now(), cpu_seconds() end
        local read = queries(conn, (j - 1) * per, j * per - 1)  -- before the sum: others add meanwhile
        async_bytes = async_bytes + read
        conn:close()
      end)
    end
    loop.run()
    async_rates[#async_rates + 1] = per * c / (now() - started_async)
    async_cpu[#async_cpu + 1] = (cpu_seconds() - cpu_async) / (per * c) * 1e6
    assert(async_bytes == bytes, "the asynchronous queries read other bytes")
  end
  local best_b, best_a = math.max(unpack(blocking_rates)), math.max(unpack(async_rates))
  local b, a = median(blocking_rates), median(async_rates)
  print(("%-5s %-6d %14.0f %14.0f %8.3f %8.3f %8.2f %8.2f"):format(form, c, b, a, a / b,
    best_a / best_b, median(blocking_cpu), median(async_cpu)))
end
end
env:close()
