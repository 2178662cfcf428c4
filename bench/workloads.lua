-- SPDX-License-Identifier: MIT
-- The Lua side of every workload, run by bench-host-<lua> over either the module or the Lua
-- limit (bench.limit, with the module's interface): the same script for both, so that only
-- the driver differs. Each workload touches every value it gets (its length goes into the byte count)
-- and reports rows, bytes and a check figure through bench.report.
-- The module is loaded in both runs (and the limit made in both), so the heaps match.
local module = require "ostrelmysql"
local driver = bench.driver == "limit" and bench.limit or module

local function setting(name, default)
  local value = os.getenv("OSTREL_TEST_" .. name)
  if value == nil or value == "" then return default end
  return value
end

local env = driver.mysql()
local conn = assert(env:connect(setting("DATABASE", "ostrel_test"), setting("USER", "ostrel"),
                                setting("PASSWORD", nil), setting("HOST", "127.0.0.1"),
                                tonumber(setting("PORT", "3306"))))
local tbl, rows, n = bench.table, bench.rows, bench.n
local point_query = "SELECT * FROM " .. tbl .. " WHERE id = %d"
-- The same text as BENCH_INSERT_STATEMENT in bench_common.h.
local insert_table = bench.insert_table
local insert_statement = "INSERT INTO " .. insert_table .. " (id, name, amount, created, note, flag, ratio, code) VALUES "
                         .. "(%d, 'u%d', %d.%02d, '2024-01-01 12:00:00', 'note %d', %d, %d.5, 'C%07d')"

-- The prepared forms (BENCH_POINT_STATEMENT, BENCH_INSERT_PREPARED) and the values of the i-th
-- row as they are bound (bench_make_row), with what the row counts as in the byte figure.
local point_statement = "SELECT * FROM " .. tbl .. " WHERE id = ?"
local insert_prepared = "INSERT INTO " .. insert_table ..
                        " (id, name, amount, created, note, flag, ratio, code) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
local created = "2024-01-01 12:00:00"
local function insert_values(i)
  local format = string.format
  return i, format("u%d", i * 7 % 100003), format("%d.%02d", i % 100000, i % 100), created,
         format("note %d", i), i % 100, i % 1000 + 0.5, format("C%07d", i)
end
local function row_bytes(_, name, amount, _, note, _, _, code)
  return #name + #amount + #created + #note + #code + 3 * 8
end

local function key(i) return (i * 7919) % rows + 1 end

local workloads = {}

-- W1a: every row as multiple values.
workloads.W1a = function()
  bench.start()
  local cur = assert(conn:execute("SELECT * FROM " .. tbl))
  local count, bytes = 0, 0
  while true do
    local id, name, amount, created, note, flag, ratio, code = cur:fetch()
    if id == nil then break end
    bytes = bytes + #id + #name + #amount + #created + #flag + #ratio + #code
    if note then bytes = bytes + #note end
    count = count + 1
  end
  cur:close()
  bench.stop()
  bench.report(count, bytes)
end

-- W1b: one reused table, by position.
workloads.W1b = function()
  bench.start()
  local cur = assert(conn:execute("SELECT * FROM " .. tbl))
  local count, bytes, row = 0, 0, {}
  while cur:fetch(row) do
    for i = 1, 8 do
      local v = row[i]
      if v then bytes = bytes + #v end
    end
    count = count + 1
  end
  cur:close()
  bench.stop()
  bench.report(count, bytes)
end

-- W1c: one reused table, by name.
workloads.W1c = function()
  bench.start()
  local cur = assert(conn:execute("SELECT * FROM " .. tbl))
  local count, bytes, row = 0, 0, {}
  while cur:fetch(row, "a") do
    bytes = bytes + #row.id + #row.name + #row.amount + #row.created + #row.flag + #row.ratio
            + #row.code
    local note = row.note
    if note then bytes = bytes + #note end
    count = count + 1
  end
  cur:close()
  bench.stop()
  bench.report(count, bytes)
end

-- S1a, S1b, S1c: W1's three ways of fetching over a stream (conn:stream), each row read from
-- the server as fetch asks for it.
local function streamed(fetch_rows)
  return function()
    bench.start()
    local cur = assert(conn:stream("SELECT * FROM " .. tbl))
    local count, bytes = fetch_rows(cur)
    cur:close()
    bench.stop()
    bench.report(count, bytes)
  end
end

workloads.S1a = streamed(function(cur)
  local count, bytes = 0, 0
  while true do
    local id, name, amount, created, note, flag, ratio, code = cur:fetch()
    if id == nil then break end
    bytes = bytes + #id + #name + #amount + #created + #flag + #ratio + #code
    if note then bytes = bytes + #note end
    count = count + 1
  end
  return count, bytes
end)

workloads.S1b = streamed(function(cur)
  local count, bytes, row = 0, 0, {}
  while cur:fetch(row) do
    for i = 1, 8 do
      local v = row[i]
      if v then bytes = bytes + #v end
    end
    count = count + 1
  end
  return count, bytes
end)

workloads.S1c = streamed(function(cur)
  local count, bytes, row = 0, 0, {}
  while cur:fetch(row, "a") do
    bytes = bytes + #row.id + #row.name + #row.amount + #row.created + #row.flag + #row.ratio
            + #row.code
    local note = row.note
    if note then bytes = bytes + #note end
    count = count + 1
  end
  return count, bytes
end)

-- W2: one-row primary-key queries, each read to the end and closed.
workloads.W2 = function()
  local format = string.format
  bench.start()
  local count, bytes = 0, 0
  for i = 0, n - 1 do
    local cur = assert(conn:execute(format(point_query, key(i))))
    while true do
      local id, name, amount, created, note, flag, ratio, code = cur:fetch()
      if id == nil then break end
      bytes = bytes + #id + #name + #amount + #created + #flag + #ratio + #code
      if note then bytes = bytes + #note end
      count = count + 1
    end
    cur:close()
  end
  bench.stop()
  bench.report(count, bytes)
end

-- Makes this process's W3 table and runs body() with autocommit off, then checks the rows.
local function with_insert_table(body)
  assert(conn:execute("DROP TABLE IF EXISTS " .. insert_table))
  assert(conn:execute("CREATE TABLE " .. insert_table .. " LIKE bench_insert"))
  conn:setautocommit(false)
  local count, bytes = body()
  conn:setautocommit(true)
  local cur = assert(conn:execute("SELECT COUNT(*) FROM " .. insert_table))
  local stored = tonumber((cur:fetch()))
  cur:close()
  assert(conn:execute("DROP TABLE " .. insert_table))
  bench.report(count, bytes, stored)
end

-- W3: single-row inserts with autocommit off, then one commit.
workloads.W3 = function()
  with_insert_table(function()
    local format = string.format
    bench.start()
    local count, bytes = 0, 0
    for i = 1, n do
      local sql = format(insert_statement, i, i * 7 % 100003, i % 100000, i % 100, i, i % 100,
                         i % 1000, i)
      count = count + assert(conn:execute(sql))
      bytes = bytes + #sql
    end
    assert(conn:commit() ~= false)
    bench.stop()
    return count, bytes
  end)
end

-- W4: one-row queries whose column names and types are read.
workloads.W4 = function()
  local format = string.format
  bench.start()
  local count, bytes, type_bytes = 0, 0, 0
  for i = 0, n - 1 do
    local cur = assert(conn:execute(format(point_query, key(i))))
    local names, types = cur:getcolnames(), cur:getcoltypes()
    for c = 1, #names do
      bytes = bytes + #names[c]
      type_bytes = type_bytes + #types[c]
    end
    count = count + 1
    cur:close()
  end
  bench.stop()
  bench.report(count, bytes, type_bytes)
end

-- W2p: W2 through a statement prepared once.
workloads.W2p = function()
  bench.start()
  local st = assert(conn:prepare(point_statement))
  local count, bytes = 0, 0
  for i = 0, n - 1 do
    local cur = assert(st:execute(key(i)))
    while true do
      local id, name, amount, created_at, note, flag, ratio, code = cur:fetch()
      if id == nil then break end
      bytes = bytes + #id + #name + #amount + #created_at + #flag + #ratio + #code
      if note then bytes = bytes + #note end
      count = count + 1
    end
    cur:close()
  end
  st:close()
  bench.stop()
  bench.report(count, bytes)
end

-- W3p: W3 through a statement prepared once, its values bound.
workloads.W3p = function()
  with_insert_table(function()
    bench.start()
    local st = assert(conn:prepare(insert_prepared))
    local count, bytes = 0, 0
    for i = 1, n do
      local id, name, amount, created_at, note, flag, ratio, code = insert_values(i)
      count = count + assert(st:execute(id, name, amount, created_at, note, flag, ratio, code))
      bytes = bytes + row_bytes(id, name, amount, created_at, note, flag, ratio, code)
    end
    assert(conn:commit() ~= false)
    st:close()
    bench.stop()
    return count, bytes
  end)
end

-- W3m: the same rows, made before the clock starts, sent by one executemany.
workloads.W3m = function()
  with_insert_table(function()
    local all, bytes = {}, 0
    for i = 1, n do
      -- Written out: under LuaJIT a constructor around a call, { f() }, keeps its values in
      -- the hash part, where a driver reads them slower.
      local id, name, amount, created_at, note, flag, ratio, code = insert_values(i)
      all[i] = { id, name, amount, created_at, note, flag, ratio, code }
      bytes = bytes + row_bytes(id, name, amount, created_at, note, flag, ratio, code)
    end
    bench.start()
    local st = assert(conn:prepare(insert_prepared))
    local count = assert(st:executemany(all))
    assert(conn:commit() ~= false)
    st:close()
    bench.stop()
    return count, bytes
  end)
end

-- W4p: W4 through a statement prepared once.
workloads.W4p = function()
  bench.start()
  local st = assert(conn:prepare(point_statement))
  local count, bytes, type_bytes = 0, 0, 0
  for i = 0, n - 1 do
    local cur = assert(st:execute(key(i)))
    local names, types = cur:getcolnames(), cur:getcoltypes()
    for c = 1, #names do
      bytes = bytes + #names[c]
      type_bytes = type_bytes + #types[c]
    end
    count = count + 1
    cur:close()
  end
  st:close()
  bench.stop()
  bench.report(count, bytes, type_bytes)
end

-- T1: W1b on a typed connection: id, flag and ratio arrive as numbers, which go into the check
-- figure, the rest as text, whose lengths are the byte figure.
workloads.T1 = function()
  local typed = assert(env:connect({ database = setting("DATABASE", "ostrel_test"),
                                     user = setting("USER", "ostrel"), password = setting("PASSWORD", nil),
                                     host = setting("HOST", "127.0.0.1"),
                                     port = tonumber(setting("PORT", "3306")), typed = true }))
  bench.start()
  local cur = assert(typed:execute("SELECT * FROM " .. tbl))
  local count, bytes, check, row = 0, 0, 0, {}
  while cur:fetch(row) do
    check = check + row[1] + row[6] + row[7]
    bytes = bytes + #row[2] + #row[3] + #row[4] + #row[8]
    local note = row[5]
    if note then bytes = bytes + #note end
    count = count + 1
  end
  cur:close()
  bench.stop()
  typed:close()
  bench.report(count, bytes, check)
end

local workload = assert(workloads[bench.workload], "unknown workload " .. bench.workload)
workload()
conn:close()
