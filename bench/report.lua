-- SPDX-License-Identifier: MIT
-- Reads the result lines of bench/run and prints one table per Lua host: medians of the
-- counted rounds, the spread (lowest and highest round), and the module's ratios to the
-- floor and to the Lua limit, with the spread of the per-round ratios (each round pairs the
-- three programs run one after another). Checks every round's row and byte counts first and
-- exits 1 when one is wrong. Runs under Lua 5.1 or LuaJIT.
--   lua5.1 bench/report.lua [--charts DIR] RESULTS-FILE [MORE-RESULTS-FILES ...]
-- The tables are the first file's; the files after it are checked as well and serve the
-- charts. With --charts, writes into DIR one gnuplot script per chart, its data inline, and
-- renders each as SVG when gnuplot is installed (bench/charts.lua).
local charts_dir
local paths = {}
do
  local i = 1
  while arg[i] do
    if arg[i] == "--charts" then
      charts_dir = assert(arg[i + 1], "usage: report.lua [--charts DIR] RESULTS-FILE ...")
      i = i + 2
    else
      paths[#paths + 1] = arg[i]
      i = i + 1
    end
  end
end
assert(paths[1], "usage: report.lua [--charts DIR] RESULTS-FILE ...")

-- One results file: its INFO lines, its expected counts, its RESULT lines and its ASYNC lines
-- (bench/run --async: host, form, coroutines in flight, blocking and asynchronous queries/s, and
-- in later runs the best round's ratio and the client CPU a query of each, in µs).
local function load(path)
  local info, expected, results, async = {}, {}, {}, {}
  for line in io.lines(path) do
    local fields = {}
    for word in line:gmatch("%S+") do fields[#fields + 1] = word end
    local kind = fields[1]
    if kind == "INFO" then
      info[#info + 1] = line:sub(6)
    elseif kind == "EXPECT" then
      expected[fields[2]] = { rows = tonumber(fields[3]), bytes = tonumber(fields[4]),
                              check = tonumber(fields[5]) }
    elseif kind == "RESULT" then
      results[#results + 1] = {
        round = tonumber(fields[2]), block = fields[3], workload = fields[4], impl = fields[5],
        wall = tonumber(fields[7]), cpu = tonumber(fields[8]), rss = tonumber(fields[9]),
        rows = tonumber(fields[10]), bytes = tonumber(fields[11]), check = tonumber(fields[12]),
      }
    elseif kind == "ASYNC" and tonumber(fields[4]) then
      async[#async + 1] = { host = fields[2], form = fields[3], c = tonumber(fields[4]),
                            blocking = tonumber(fields[5]), async = tonumber(fields[6]),
                            best = tonumber(fields[8]), blocking_cpu = tonumber(fields[9]),
                            async_cpu = tonumber(fields[10]) }
    end
  end
  return { path = path, info = info, expected = expected, results = results, async = async }
end

local files = {}
for i, path in ipairs(paths) do files[i] = load(path) end
local info, expected, results = files[1].info, files[1].expected, files[1].results
-- The counts: every round of every program must see what the server says it holds.
local failures, checked = {}, 0
local function check_counts(expected, results, prefix)
  local function fail(r, what, got, want)
    failures[#failures + 1] = string.format("%s%s %s %s round %d: %s %s, expected %s", prefix,
                                            r.block, r.workload, r.impl, r.round, what,
                                            tostring(got), tostring(want))
  end
  local by_key = {}
  for _, r in ipairs(results) do
    by_key[table.concat({ r.block, r.workload, r.impl, r.round }, " ")] = r
  end
  -- The floor reads the rows of W1 (and of S1, streamed) once for the three ways of fetching them.
  expected.W1 = expected.W1 or expected.W1a
  expected.S1 = expected.S1 or expected.S1a
  for _, r in ipairs(results) do
    local want = expected[r.workload]
    if want == nil then
      fail(r, "workload", r.workload, "one with expected counts")
    else
      if r.rows ~= want.rows then fail(r, "rows", r.rows, want.rows) end
      if want.bytes >= 0 and r.bytes ~= want.bytes then fail(r, "bytes", r.bytes, want.bytes) end
      if want.check >= 0 and r.check ~= want.check then fail(r, "check", r.check, want.check) end
      -- Figures the server cannot tell: the same for every program of the round.
      local floor = by_key[table.concat({ r.block, r.workload, "floor", r.round }, " ")]
      if want.bytes < 0 and floor and r.bytes ~= floor.bytes then
        fail(r, "bytes", r.bytes, floor.bytes .. " (the floor's)")
      end
      local limit = by_key[table.concat({ r.block, r.workload, "limit", r.round }, " ")]
      if want.check < 0 and r.impl == "module" and limit and r.check ~= limit.check then
        fail(r, "check", r.check, limit.check .. " (the limit's)")
      end
    end
  end
  checked = checked + #results
end
for i, file in ipairs(files) do
  check_counts(file.expected, file.results, i > 1 and (file.path .. ": ") or "")
end

local function median(list)
  local copy = {}
  for i, v in ipairs(list) do copy[i] = v end
  table.sort(copy)
  local n = #copy
  if n == 0 then return nil end
  if n % 2 == 1 then return copy[(n + 1) / 2] end
  return (copy[n / 2] + copy[n / 2 + 1]) / 2
end

local function extremes(list)
  local lo, hi = math.huge, -math.huge
  for _, v in ipairs(list) do
    if v < lo then lo = v end
    if v > hi then hi = v end
  end
  return lo, hi
end

local function rate(x)
  if x >= 1e6 then return string.format("%.2fM", x / 1e6) end
  if x >= 1e3 then return string.format("%.1fk", x / 1e3) end
  return string.format("%.0f", x)
end

-- Counted rounds only (round 0 is the warm-up).
local function rounds_of(block, workload, impl)
  local list = {}
  for _, r in ipairs(results) do
    if r.block == block and r.workload == workload and r.impl == impl and r.round >= 1 then
      list[#list + 1] = r
    end
  end
  return list
end

local function column(list, field)
  local values = {}
  for i, r in ipairs(list) do values[i] = r[field] end
  return values
end

-- Median and spread of a per-round ratio between two programs of the same rounds.
local function ratio(a, b, field)
  local by_round, values = {}, {}
  for _, r in ipairs(b) do by_round[r.round] = r[field] end
  for _, r in ipairs(a) do
    local other = by_round[r.round]
    if other and other > 0 then values[#values + 1] = r[field] / other end
  end
  if #values == 0 then return nil end
  local lo, hi = extremes(values)
  return median(values), lo, hi
end

local function ratio_text(m, lo, hi)
  if m == nil then return "-" end
  if lo == hi then return string.format("%.3f", m) end
  return string.format("%.3f [%.2f-%.2f]", m, lo, hi)
end

local workload_order = { "W1a", "W1b", "W1c", "T1", "S1a", "S1b", "S1c", "W2", "W3", "W4", "W2p", "W3p",
                         "W4p", "W3m" }
local unit = { W1a = "rows/s", W1b = "rows/s", W1c = "rows/s", T1 = "rows/s", S1a = "rows/s", S1b = "rows/s",
               S1c = "rows/s", W2 = "queries/s", W3 = "inserts/s", W4 = "queries/s",
               W2p = "queries/s", W3p = "inserts/s", W4p = "queries/s", W3m = "inserts/s" }
local blocks, seen = {}, {}
for _, r in ipairs(results) do
  if not seen[r.block] then
    seen[r.block] = true
    blocks[#blocks + 1] = r.block
  end
end

for _, line in ipairs(info) do print("# " .. line) end
local misses, chart_ratios = {}, {}
for _, block in ipairs(blocks) do
  print()
  print(string.format("Host %s: medians of the counted rounds [lowest-highest]", block))
  print(string.format("%-5s %-7s %-22s %-22s %-12s %-9s", "work", "program", "wall s", "client CPU s",
                      "rate", "peak RSS MiB"))
  local ratio_lines = {}
  for _, workload in ipairs(workload_order) do
    local floor_name = workload:match("^[WS]1") and workload:sub(1, 2) or workload
    local programs = {
      floor = rounds_of(block, floor_name, "floor"),
      limit = rounds_of(block, workload, "limit"),
      module = rounds_of(block, workload, "module"),
    }
    if #programs.module > 0 then
      for _, impl in ipairs({ "floor", "limit", "module" }) do
        local list = programs[impl]
        if #list > 0 then
          local walls, cpus = column(list, "wall"), column(list, "cpu")
          local wlo, whi = extremes(walls)
          local clo, chi = extremes(cpus)
          local wall = median(walls)
          print(string.format("%-5s %-7s %-22s %-22s %-12s %-9.1f",
                              impl == "floor" and workload or "", impl,
                              string.format("%.4f [%.4f-%.4f]", wall, wlo, whi),
                              string.format("%.4f [%.4f-%.4f]", median(cpus), clo, chi),
                              rate(list[1].rows / wall) .. " " .. unit[workload]:gsub("/s", ""),
                              median(column(list, "rss")) / 1024))
        end
      end
      local wf = { ratio(programs.module, programs.floor, "wall") }
      local wl = { ratio(programs.module, programs.limit, "wall") }
      local cl = { ratio(programs.module, programs.limit, "cpu") }
      local rl = { ratio(programs.module, programs.limit, "rss") }
      local lf = { ratio(programs.limit, programs.floor, "wall") }
      local verdict = {}
      local function target(name, value, bound)
        if value and value > bound then
          verdict[#verdict + 1] = string.format("%s %.3f > %.2f", name, value, bound)
        end
      end
      if workload:match("^W1") or workload == "T1" then
        target("wall/limit", wl[1], 1.05)
        target("cpu/limit", cl[1], 1.05)
        target("rss/limit", rl[1], 1.05)
      elseif workload == "W3m" then
        target("wall/floor", wf[1], 1.10)  -- against the floor's array binding
      elseif workload:match("p$") then
        target("wall/floor", wf[1], 1.05)  -- against the floor's prepared statement
      elseif workload:match("^S1") then
        target("wall/limit", wl[1], 1.05)
        target("cpu/limit", cl[1], 1.10)
        target("rss/limit", rl[1], 1.05)
      else
        target("wall/floor", wf[1], 1.10)
        target("cpu/limit", cl[1], 1.25)
      end
      local status = #verdict == 0 and "met" or ("missed: " .. table.concat(verdict, ", "))
      if #verdict > 0 then misses[#misses + 1] = block .. " " .. workload .. " " .. status end
      chart_ratios[block] = chart_ratios[block] or {}
      table.insert(chart_ratios[block], { workload = workload, floor = wf[1], limit = wl[1] })
      ratio_lines[#ratio_lines + 1] = string.format("%-5s %-22s %-22s %-22s %-22s %-22s %s",
        workload, ratio_text(unpack(wf)), ratio_text(unpack(wl)), ratio_text(unpack(cl)),
        ratio_text(unpack(rl)), ratio_text(unpack(lf)), status)
    end
  end
  print()
  print(string.format("Host %s: module ratios, median [lowest-highest round]", block))
  print(string.format("%-5s %-22s %-22s %-22s %-22s %-22s %s", "work", "wall/floor", "wall/limit",
                      "CPU/limit", "RSS/limit", "(limit wall/floor)", "target"))
  for _, line in ipairs(ratio_lines) do print(line) end

  -- Streaming against storing: the module's S1 rounds over its W1 rounds of the same number.
  local stream_lines = {}
  for _, form in ipairs({ "a", "b", "c" }) do
    local streamed = rounds_of(block, "S1" .. form, "module")
    local stored = rounds_of(block, "W1" .. form, "module")
    if #streamed > 0 and #stored > 0 then
      local wall = { ratio(streamed, stored, "wall") }
      local cpu = { ratio(streamed, stored, "cpu") }
      local rss = { ratio(streamed, stored, "rss") }
      local status = "met"
      if wall[1] and wall[1] >= 1 then
        status = string.format("missed: wall %.3f >= 1", wall[1])
        misses[#misses + 1] = block .. " S1" .. form .. " " .. status
      end
      stream_lines[#stream_lines + 1] = string.format("%-5s %-22s %-22s %-22s %-12s %-12s %s",
        "S1" .. form, ratio_text(unpack(wall)), ratio_text(unpack(cpu)), ratio_text(unpack(rss)),
        string.format("%.1f", median(column(streamed, "rss")) / 1024),
        string.format("%.1f", median(column(stored, "rss")) / 1024), status)
    end
  end
  if #stream_lines > 0 then
    print()
    print(string.format("Host %s: the module streaming (S1) against storing (W1), median [lowest-highest round]",
                        block))
    print(string.format("%-5s %-22s %-22s %-22s %-12s %-12s %s", "work", "wall S1/W1", "CPU S1/W1",
                        "RSS S1/W1", "S1 RSS MiB", "W1 RSS MiB", "target (wall below W1)"))
    for _, line in ipairs(stream_lines) do print(line) end
  end

  -- What typed values cost: T1 (a typed connection) over W1b (the same rows as text), for the
  -- module and for the Lua limit that reads the same columns as numbers.
  local typed_lines = {}
  for _, impl in ipairs({ "module", "limit" }) do
    local typed, text = rounds_of(block, "T1", impl), rounds_of(block, "W1b", impl)
    if #typed > 0 and #text > 0 then
      typed_lines[#typed_lines + 1] = string.format("%-7s %-22s %-22s %-22s", impl,
        ratio_text(ratio(typed, text, "wall")), ratio_text(ratio(typed, text, "cpu")),
        ratio_text(ratio(typed, text, "rss")))
    end
  end
  if #typed_lines > 0 then
    print()
    print(string.format("Host %s: typed values (T1) against text (W1b), median [lowest-highest round]",
                        block))
    print(string.format("%-7s %-22s %-22s %-22s", "program", "wall T1/W1b", "CPU T1/W1b", "RSS T1/W1b"))
    for _, line in ipairs(typed_lines) do print(line) end
  end
end

-- The asynchronous runs (bench/run --async) of every file, as bench/async.lua printed them.
local async_lines = {}
for _, file in ipairs(files) do
  for _, a in ipairs(file.async) do async_lines[#async_lines + 1] = a end
end
if #async_lines > 0 then
  print()
  print(string.format("%-7s %-5s %-4s %14s %11s %16s %6s %12s %9s", "host", "form", "C", "blocking q/s",
                      "async q/s", "async/blocking", "best", "blocking µs", "async µs"))
  for _, a in ipairs(async_lines) do
    local line = string.format("%-7s %-5s %-4d %14.0f %11.0f %16.3f", a.host, a.form, a.c, a.blocking, a.async,
                               a.async / a.blocking)
    if a.async_cpu then  -- (CPU a query: client user and system time, median of the rounds)
      line = line .. string.format(" %6.3f %12.2f %9.2f", a.best, a.blocking_cpu, a.async_cpu)
    end
    print(line)
  end
end

if charts_dir then
  -- Peak memory against the row count: the module's median peak RSS over the counted rounds of
  -- W1a-c (stored) and S1a-c (streamed), one point per host and file.
  local memory = {}
  for _, file in ipairs(files) do
    local groups = {}
    for _, r in ipairs(file.results) do
      local way = r.workload:match("^W1[abc]$") and "stored" or r.workload:match("^S1[abc]$") and "streamed"
      if way and r.impl == "module" and r.round >= 1 then
        local key = r.block .. " " .. way
        groups[key] = groups[key] or { host = r.block, way = way, rows = r.rows, rss = {} }
        table.insert(groups[key].rss, r.rss)
      end
    end
    for _, g in pairs(groups) do
      memory[#memory + 1] = { host = g.host, way = g.way, rows = g.rows, mib = median(g.rss) / 1024 }
    end
  end
  local here = (arg[0]:match("^(.*)/[^/]*$") or ".") .. "/"
  local charts = dofile(here .. "charts.lua")
  local written = charts.write(charts_dir, { ratios = chart_ratios, memory = memory, async = async_lines,
                                             info = info })
  for _, line in ipairs(written) do io.stderr:write("bench: ", line, "\n") end
end

print()
if checked == 0 and #async_lines > 0 then os.exit(0) end  -- an asynchronous run alone
if #failures > 0 then
  io.stdout:flush()
  for _, f in ipairs(failures) do io.stderr:write("bench: WRONG COUNT: ", f, "\n") end
  io.stderr:write(string.format("bench: %d wrong counts\n", #failures))
  os.exit(1)
end
print(string.format("Counts: every round of every program returned the expected rows and bytes (%d rounds checked).",
                    checked))
if #misses > 0 then
  print("Targets missed: " .. table.concat(misses, "; "))
else
  print("Targets: all met.")
end
