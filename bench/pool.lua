-- SPDX-License-Identifier: MIT
-- Pools against hand-made connections, in the same run: W2 (N one-row primary-key queries,
-- each read to the end and closed) on one plain connection, against the same queries each
-- through pool:run (reset = false, so the release sends nothing; and with the default reset,
-- a round trip a release); with cqueues, C coroutines each with its hand-made asynchronous
-- connection against C coroutines sharing an asynchronous pool of C; and what an idle pooled
-- connection costs in Lua memory next to a plain one. Prints the median rate of each over
-- the rounds and their ratios, and the ratios of the best rounds.
--
--   lua bench/pool.lua N ROUNDS [C]
--   lua bench/pool.lua N 0 C FORM     runs only FORM once, N queries, untimed: for counting
--                                     instructions with valgrind --tool=callgrind (the
--                                     difference between two N). FORM: "plain", "pool:run",
--                                     "pool:run+reset", or with cqueues "hand" or "async pool"
local ostrel = require "ostrelmysql"
local has_cqueues, cqueues = pcall(require, "cqueues")

local n, rounds, c = tonumber(arg[1] or 20000), tonumber(arg[2] or 5), tonumber(arg[3] or 64)
local only = arg[4]
local rows = 1000

local function setting(name, default)
  local value = os.getenv("OSTREL_TEST_" .. name)
  if value == nil or value == "" then return default end
  return value
end

local function options(extra)
  local t = { database = setting("DATABASE", "ostrel_test"), user = setting("USER", "ostrel"),
              password = setting("PASSWORD", nil), host = setting("HOST", "127.0.0.1"),
              port = tonumber(setting("PORT", "3306")) }
  for k, v in pairs(extra or {}) do t[k] = v end
  return t
end

local env = ostrel.mysql()
local setup = assert(env:connect(options()))
assert(setup:execute("CREATE TABLE IF NOT EXISTS bench_pool_rows (id INT PRIMARY KEY, a VARCHAR(20), b INT)"))
if setup:execute("SELECT id FROM bench_pool_rows WHERE id = " .. rows):fetch() == nil then
  assert(setup:execute("REPLACE INTO bench_pool_rows SELECT seq, CONCAT('row ', seq), seq * 3" ..
                       " FROM seq_1_to_" .. rows))
end
setup:close()

local point_query = "SELECT * FROM bench_pool_rows WHERE id = %d"
local function key(i) return (i * 7919) % rows + 1 end

local function query(conn, i)
  local cur = assert(conn:execute(point_query:format(key(i))))
  assert(cur:fetch())
  cur:close()
end

local clock = os.clock
local function now()
  if has_cqueues then return cqueues.monotime() end
  return os.time()
end

local function median(list)
  table.sort(list)
  return list[math.ceil(#list / 2)]
end

-- Runs each form over rounds, each form in turn within a round: the median rate of each, and
-- the best.
local function measure(forms, timer)
  local rates = {}
  for _, form in ipairs(forms) do rates[form[1]] = {} end
  for _ = 0, rounds do  -- round 0 warms up
    for _, form in ipairs(forms) do
      collectgarbage()
      local started = timer()
      form[2]()
      local elapsed = timer() - started
      local list = rates[form[1]]
      if _ > 0 then list[#list + 1] = n / elapsed end
    end
  end
  local result, best = {}, {}
  for _, form in ipairs(forms) do
    result[form[1]] = median(rates[form[1]])
    best[form[1]] = rates[form[1]][#rates[form[1]]]  -- sorted by median
  end
  return result, best
end

local plain = assert(env:connect(options()))
local kept = env:pool(options({ size = 1, reset = false }))
local reset = env:pool(options({ size = 1 }))
local forms = {
  { "plain", function() for i = 1, n do query(plain, i) end end },
  { "pool:run", function() for i = 1, n do kept:run(query, i) end end },
  { "pool:run+reset", function() for i = 1, n do reset:run(query, i) end end },
}
local async_forms = { hand = true, ["async pool"] = true }
if only and not async_forms[only] then
  for _, form in ipairs(forms) do
    if form[1] == only then form[2]() end
  end
  plain:close()
  kept:close()
  reset:close()
  return
end
if only then forms = {} end
if not only then
  local blocking, blocking_best = measure(forms, clock)
  local wall, wall_best
  if has_cqueues then wall, wall_best = measure(forms, cqueues.monotime) end
  print(("# %s n=%d rounds=%d"):format(jit and jit.version or _VERSION, n, rounds))
  print(("W2 plain           %10.0f q/s (CPU)"):format(blocking.plain))
  print(("W2 pool:run        %10.0f q/s   plain/pool = %.3f (best rounds %.3f)"):format(
        blocking["pool:run"], blocking.plain / blocking["pool:run"],
        blocking_best.plain / blocking_best["pool:run"]))
  print(("W2 pool:run reset  %10.0f q/s   plain/pool = %.3f"):format(blocking["pool:run+reset"],
        blocking.plain / blocking["pool:run+reset"]))
  if wall then
    print(("W2 wall: plain %.0f q/s, pool:run %.0f q/s (plain/pool = %.3f, best rounds %.3f)," ..
           " with reset %.0f q/s (%.3f)"):format(wall.plain, wall["pool:run"],
           wall.plain / wall["pool:run"], wall_best.plain / wall_best["pool:run"],
           wall["pool:run+reset"], wall.plain / wall["pool:run+reset"]))
  end
end
plain:close()
kept:close()
reset:close()

-- Lua memory of an idle connection: plain, and kept idle in a pool.
local function lua_kib(make, count)
  collectgarbage()
  collectgarbage()
  local before = collectgarbage("count")
  local held = make(count)
  collectgarbage()
  collectgarbage()
  local after = collectgarbage("count")
  return (after - before) / count, held
end
local per_plain, conns = lua_kib(function(k)
  local list = {}
  for i = 1, k do list[i] = assert(env:connect(options())) end
  return list
end, 16)
for _, conn in ipairs(conns) do conn:close() end
local per_pooled, idle_pool = lua_kib(function(k)
  local pool = env:pool(options({ size = k }))
  local list = {}
  for i = 1, k do list[i] = assert(pool:acquire()) end
  for i = 1, k do pool:release(list[i]) end
  return pool
end, 16)
idle_pool:close()
print(("idle connection: %.2f KiB of Lua memory plain, %.2f KiB idle in a pool"):format(
      per_plain, per_pooled))

if not has_cqueues then return end
package.path = arg[0]:match("^(.-)[^/]*$") .. "?.lua;" .. package.path
local waiter = require("waiter").cqueues()  -- bench/waiter.lua
local wait, cancel = waiter.wait, waiter.cancel
local async_options = options({ async = true, waiter = wait, cancel = cancel })
local function in_loop(fn)
  local loop = cqueues.new()
  loop:wrap(fn)
  assert(loop:loop())
end
local hand, pool
in_loop(function()
  hand = {}
  for i = 1, c do hand[i] = assert(env:connect(async_options)) end
  pool = env:pool(options({ async = true, waiter = wait, cancel = cancel, size = c,
                            reset = false }))
  local got = {}
  for i = 1, c do got[i] = assert(pool:acquire()) end
  for i = 1, c do pool:release(got[i]) end
end)
local function spread(each)
  local loop = cqueues.new()
  for k = 1, c do
    loop:wrap(function()
      for i = k, n, c do each(k, i) end
    end)
  end
  assert(loop:loop())
end
local async_runs = {
  { "hand", function() spread(function(k, i) query(hand[k], i) end) end },
  { "async pool", function() spread(function(_, i) pool:run(query, i) end) end },
}
if only then
  for _, form in ipairs(async_runs) do
    if form[1] == only then form[2]() end
  end
else
  local async, async_best = measure(async_runs, cqueues.monotime)
  print(("W2 x%d hand-made async %8.0f q/s (wall)"):format(c, async.hand))
  print(("W2 x%d async pool      %8.0f q/s   hand/pool = %.3f (best rounds %.3f)"):format(c,
        async["async pool"], async.hand / async["async pool"],
        async_best.hand / async_best["async pool"]))
end
in_loop(function()
  for i = 1, c do hand[i]:close() end
  pool:close()
end)
