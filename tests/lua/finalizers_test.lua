-- A finalizer can run at any allocation, and it can close the very object whose method is
-- running. Each case plants such a finalizer, makes the collector work constantly and calls the
-- method: the call must return a whole answer or raise "... is closed", never read freed
-- memory (the sanitized and valgrind runs see that), and every case must really have closed
-- the object during the call at least once.
local fixtures = require "support.fixtures"

local unpack = table.unpack or unpack

local plant_finalizer = fixtures.on_collect

local function pack(...)
  return { n = select("#", ...), ... }
end

-- Calls call(obj, extra) for fresh objects from make() with the collector running constantly,
-- while a chain of finalizers waits for the call: a finalizer that runs outside a call plants
-- its successor, one that runs inside closes obj. check(ok, results, obj) judges each outcome.
-- Goes on until the finalizer has closed the object during a call a few times, or the time is
-- up. A call that allocates a lot is always hit; one with a short window (a few small
-- allocations) is hit on most runs, and under the sanitized runs each hit is checked.
local function close_during(make, call, check, short_window)
  local current, in_call, hits, done = nil, false, 0, false
  local function finalizer()
    if done then return end
    if in_call then
      hits = hits + 1
      current:close()
    end
    plant_finalizer(finalizer)
  end
  collectgarbage("setpause", 0)
  collectgarbage("setstepmul", 1000)
  collectgarbage()
  plant_finalizer(finalizer)
  local started = os.clock()
  for _ = 1, 20000 do
    if os.clock() - started > 2 then break end
    local extra
    current, extra = make()
    local before = hits
    in_call = true
    local results = pack(pcall(call, current, extra))
    in_call = false
    check(results[1], results, current)
    if hits > before and hits >= 3 then break end
  end
  in_call, done = false, true
  current:close()
  collectgarbage("setpause", 200)
  collectgarbage("setstepmul", 200)
  collectgarbage()
  if not short_window then assert.is_true(hits > 0, "the finalizer never ran during the call") end
end

local function is_closed_error(results, what)
  return tostring(results[2]):find(what .. " is closed", 1, true) ~= nil
end

local function wide(n, value)
  local cols = {}
  for i = 1, n do cols[i] = value:format(i) .. " AS c" .. i end
  return "SELECT " .. table.concat(cols, ", ")
end

describe("a finalizer that closes the object in the middle of its method", function()
  fixtures.guard(before_each, after_each)

  -- Nested, so that the connection is closed before the guard checks for open objects.
  describe("", function()
  local conn, env
  before_each(function() conn, env = fixtures.connect() end)
  after_each(function()
    collectgarbage("setpause", 200)
    collectgarbage("setstepmul", 200)
    conn:close()
    env:close()
  end)

  local big_row = wide(200, "REPEAT('v', 2000)")
  local function open_cursor() return assert(conn:execute(big_row)) end

  -- A check that the row of 200 columns comes back whole (value i equal to want(i)), or that the
  -- call says the cursor is closed.
  local function whole_row_of(want)
    return function(ok, results)
      if not ok then
        assert.is_true(is_closed_error(results, "cursor"), tostring(results[2]))
        return
      end
      local row = results[2]
      if type(row) ~= "table" then row = { unpack(results, 2, results.n) } end
      assert.equal(200, #row)
      for i = 1, 200 do assert.equal(want(i), row[i]) end
    end
  end
  local whole_row = whole_row_of(function() return ("v"):rep(2000) end)

  for _, case in ipairs({
    { "fetch()", function(cur) return cur:fetch() end },
    { "fetch(t, 'n')", function(cur) return cur:fetch({}, "n") end },
    { "fetch(t, 'na')", function(cur) return cur:fetch({}, "na") end },
  }) do
    it("closes the cursor during " .. case[1], function()
      close_during(open_cursor, case[2], whole_row)
    end)
  end

  it("closes the cursor during a named fetch that builds the column tables", function()
    close_during(open_cursor, function(cur) return cur:fetch({}, "a") end, function(ok, results)
      if not ok then
        assert.is_true(is_closed_error(results, "cursor"), tostring(results[2]))
        return
      end
      assert.equal(("v"):rep(2000), results[2].c1)
      assert.equal(("v"):rep(2000), results[2].c200)
    end)
  end)

  it("closes the cursor while getcolnames builds 2000 columns", function()
    local sql = wide(2000, "%d")
    close_during(function() return assert(conn:execute(sql)) end,
      function(cur) return cur:getcolnames(), cur:getcoltypes() end,
      function(ok, results)
        if not ok then
          assert.is_true(is_closed_error(results, "cursor"), tostring(results[2]))
          return
        end
        assert.equal(2000, #results[2])
        assert.equal("c2000", results[2][2000])
        assert.equal(2000, #results[3])
      end)
  end)

  it("fetches from the cursor again while a fetch pushes its row", function()
    local cur = assert(conn:execute("SELECT REPEAT('a', seq * 10) AS v, seq FROM seq_1_to_400"))
    collectgarbage("setpause", 0)
    collectgarbage("setstepmul", 1000)
    collectgarbage()
    local nested, done = 0, false
    for _ = 1, 50 do
      plant_finalizer(function()
        if not done and cur:fetch() then nested = nested + 1 end
      end)
      local ok, v, seq = pcall(cur.fetch, cur)
      if ok then
        if v == nil then break end
        -- Whatever row came back is one row, its parts consistent with each other.
        assert.equal(#v, tonumber(seq) * 10)
      else
        assert.truthy(tostring(v):find("moved to another row", 1, true), tostring(v))
      end
    end
    done = true
    collectgarbage("setpause", 200)
    collectgarbage("setstepmul", 200)
    cur:close()
  end)

  -- A streamed cursor's row lives in the connection's network buffer while fetch pushes it, so
  -- a close meanwhile must leave the rest of the stream to the fetch, and a nested fetch must
  -- raise rather than read. Each stream is closed before the next one starts on the connection.
  local open_stream
  do
    local previous
    function open_stream(sql)
      return function()
        if previous then previous:close() end
        previous = assert(conn:stream(sql or big_row))
        return previous
      end
    end
  end

  for _, case in ipairs({
    { "fetch()", function(cur) return cur:fetch() end },
    { "fetch(t, 'n')", function(cur) return cur:fetch({}, "n") end },
    { "fetch(t, 'na')", function(cur) return cur:fetch({}, "na") end },
  }) do
    it("closes a streamed cursor during " .. case[1], function()
      close_during(open_stream(), case[2], whole_row)
      assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    end)
  end

  it("closes a streamed cursor while getcolnames builds 2000 columns", function()
    close_during(open_stream(wide(2000, "%d")),
      function(cur) return cur:getcolnames(), cur:getcoltypes() end,
      function(ok, results)
        if not ok then
          assert.is_true(is_closed_error(results, "cursor"), tostring(results[2]))
          return
        end
        assert.equal(2000, #results[2])
        assert.equal(2000, #results[3])
      end)
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
  end)

  it("closes the connection while a streamed fetch pushes its row", function()
    local last
    close_during(function()
      if last and not tostring(last):find("closed") then last:close() end
      last = fixtures.connect(env)
      return last, assert(last:stream(big_row))
    end, function(_, cur) return cur:fetch() end, function(ok, results, c)
      whole_row(ok, results)
      if tostring(c):find("closed") then
        -- The cursor went with its connection; the handle was closed once the row was out.
        assert.error_matches(function() c:ping() end, "connection is closed", 1, true)
      end
    end)
  end)

  -- A statement's close ends the connection's stream first (its cursor reads as closed, the rest
  -- of its rows are read). While a fetch of the stream hands over a row, which lives in the
  -- handle's buffer, nothing may be read: the statement's handle waits until that fetch has
  -- handed its row over and read the rest, and the connection goes on.
  it("closes a statement while a streamed fetch of its connection pushes its row", function()
    -- The finalizer lets a few of its runs inside the fetch pass (a different number each
    -- round), so that the close comes at some point of the pushes, not always at the first
    -- allocation of the call.
    local waited, in_call, done, st, pass = 0, false, false, nil, 0
    local function finalizer()
      if done then return end
      if in_call and st then
        if pass == 0 then st:close() else pass = pass - 1 end
      end
      plant_finalizer(finalizer)
    end
    collectgarbage("setpause", 0)
    collectgarbage("setstepmul", 1000)
    plant_finalizer(finalizer)
    for round = 1, 60 do
      local conn = fixtures.connect(env)
      st = assert(conn:prepare("SELECT 1"))
      local cur, row = assert(conn:stream(big_row .. " UNION ALL " .. big_row)), {}
      pass = round % 8
      in_call = true
      local results = pack(pcall(cur.fetch, cur, row))
      in_call = false
      whole_row(results[1], results)
      if results[1] and tostring(st):find("closed") then
        waited = waited + 1
        assert.truthy(tostring(cur):find("closed"))  -- the close ended the stream
      end
      if tostring(st):find("closed") then assert.equal("1", fixtures.scalar(conn, "SELECT 1")) end
      st = nil
      conn:close()
      if waited >= 2 then break end
    end
    done = true
    collectgarbage("setpause", 200)
    collectgarbage("setstepmul", 200)
    assert.is_true(waited > 0, "no close met a fetch handing over its row")
  end)

  it("refuses a fetch nested in a streamed fetch, which goes on with the next row", function()
    -- Rows of 200 values, each the letter of its row 2000 times: most allocation is in the pushes.
    local columns = {}
    for i = 1, 200 do columns[i] = "REPEAT(CHAR(97 + seq % 26), 2000)" end
    local sql = "SELECT seq, " .. table.concat(columns, ", ") .. " FROM seq_1_to_20"
    local cur, last_seq, seen
    -- Each row whole and taken once, to the fetch or to a finaliser; the fetch's in order.
    local function check_row(results, first, in_order)
      local seq = tonumber(results[first])
      local expected = string.char(97 + seq % 26):rep(2000)
      -- Compared without assert: its every call allocates, and the collector works constantly.
      for i = first + 1, first + 200 do
        if results[i] ~= expected then error(("row %d, value %d differs"):format(seq, i - first)) end
      end
      assert.is_nil(seen[seq], "row " .. seq .. " came twice")
      seen[seq] = true
      if in_order then
        assert.is_true(seq > last_seq)
        last_seq = seq
      end
    end
    local function is_refusal(err)
      return tostring(err):find("asked for a row while it was fetching one", 1, true) ~= nil
    end
    local refused, done = 0, false
    local function nested(protected)
      return function()
        if done then return end
        -- The connection serves the stream alone, inside the fetch or not, until its end.
        local r, err = conn:execute("SELECT 1")
        if r then
          r:close()
        else
          assert(err:find("busy with a streamed result", 1, true), err)
        end
        if cur == nil then return end
        if not protected then
          cur:fetch()  -- raises through the fetch it interrupts (or warns, under Lua 5.4)
          return
        end
        local results = pack(pcall(cur.fetch, cur))
        if not results[1] then
          assert(is_refusal(results[2]), tostring(results[2]))
          refused = refused + 1
        elseif results[2] ~= nil then  -- a row taken between two fetches
          check_row(results, 2, false)
        end
      end
    end
    finally(function() done = true end)  -- finalisers left over stay quiet, whatever happens
    collectgarbage("setpause", 0)
    collectgarbage("setstepmul", 1000)
    collectgarbage()
    local started, i = os.clock(), 0
    while refused < 3 and os.clock() - started < 2 do
      if cur == nil then
        cur, last_seq, seen = assert(conn:stream(sql)), 0, {}
      end
      i = i + 1
      plant_finalizer(nested(i % 2 == 0))
      local results = pack(pcall(cur.fetch, cur))
      if not results[1] then
        assert.is_true(is_refusal(results[2]), tostring(results[2]))
        refused = refused + 1
      elseif results[2] == nil then
        cur:close()
        cur = nil
      else
        check_row(results, 2, true)
      end
    end
    done = true
    collectgarbage("setpause", 200)
    collectgarbage("setstepmul", 200)
    assert.is_true(refused > 0, "no nested fetch met a fetch that was pushing")
    if cur then cur:close() end
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
  end)

  -- A typed cursor makes its column kinds at its first fetch and reads them while the row is
  -- pushed: a close at either moment must leave both to the fetch. (Its strings are as many
  -- bytes in all as big_row's, so that the collector runs as often during the call.)
  local typed_row
  do
    local cols = {}
    for i = 1, 200 do
      local value = i % 2 == 1 and "REPEAT('v', 4000)" or i % 4 == 2 and tostring(i) or i .. "e0"
      cols[i] = value .. " AS c" .. i
    end
    typed_row = "SELECT " .. table.concat(cols, ", ")
  end
  local typed_whole_row = whole_row_of(function(i) return i % 2 == 1 and ("v"):rep(4000) or i end)

  for _, case in ipairs({
    { "fetch()", "execute", function(cur) return cur:fetch() end },
    { "fetch(t, 'na')", "execute", function(cur) return cur:fetch({}, "na") end },
    { "fetch()", "stream", function(cur) return cur:fetch() end },
    { "fetch(t, 'n')", "prepare", function(cur) return cur:fetch({}, "n") end },
  }) do
    it("closes a typed cursor during its first " .. case[1] .. " through " .. case[2], function()
      local typed = fixtures.connect_with({ typed = true }, env)
      local st = case[2] == "prepare" and assert(typed:prepare(typed_row))
      local previous
      close_during(function()
        if previous then previous:close() end  -- one stream at a time
        if st then previous = assert(st:execute()) else previous = assert(typed[case[2]](typed, typed_row)) end
        return previous
      end, case[3], typed_whole_row)
      typed:close()
    end)
  end

  -- The connection's side: each call allocates before it uses the handle, or its failure text.
  -- One connection serves until a finalizer closes it.
  local shared
  local function open_connection()
    if shared == nil or tostring(shared):find("closed") then shared = fixtures.connect(env) end
    return shared
  end

  it("closes the connection while execute makes the cursor block", function()
    close_during(open_connection, function(c) return c:execute("SELECT 1") end,
      function(ok, results)
        if not ok then
          assert.is_true(is_closed_error(results, "connection"), tostring(results[2]))
        else
          local cur = results[2]
          assert.equal("1", cur:fetch())
          cur:close()
        end
      end, "short window")
  end)

  it("closes the connection while a failure message is made", function()
    local sql = "SELEKT " .. ("x"):rep(100)
    close_during(open_connection, function(c) return c:execute(sql) end,
      function(ok, results)
        if not ok then
          assert.is_true(is_closed_error(results, "connection"), tostring(results[2]))
          return
        end
        assert.is_nil(results[2])
        assert.truthy(results[3]:find("^Ostrel: Error executing query%. MySQL: You have an error"),
                      results[3])
        assert.truthy(results[3]:find(("x"):rep(60), 1, true), results[3])
      end, "short window")
  end)

  -- Statements: execute allocates a few times only, before it runs the statement (the cursor's
  -- block) and after (the blocks its rows are read through and copied into): a short window.
  -- Each call runs it many times and the check outside reads little, so that a finalizer
  -- strikes inside on most runs.
  local function close_shared()
    if shared ~= nil then shared:close() end
    shared = nil
  end
  after_each(close_shared)

  local statement_sql = "SELECT ? AS c1, REPEAT('v', 100) AS c2, 3 AS c3"
  local function open_statement() return assert(open_connection():prepare(statement_sql)) end

  local function execute_many(st)
    local cursors = {}
    for i = 1, 50 do cursors[i] = st:execute("first") end
    return cursors
  end

  -- Whole cursors, the first and the last one's row checked; or the error a close during
  -- execute gives.
  local function whole_cursors(what)
    return function(ok, results)
      if not ok then
        assert.truthy(tostring(results[2]):find(what, 1, true), tostring(results[2]))
        return
      end
      local cursors = results[2]
      for i, cur in ipairs(cursors) do
        assert.equal(1, cur:numrows())
        if i == 1 or i == #cursors then
          assert.same({ "first", ("v"):rep(100), "3" }, { cur:fetch() })
        end
        cur:close()
      end
    end
  end

  it("closes the statement while execute reads its rows", function()
    close_during(open_statement, execute_many, whole_cursors("Ostrel: statement is closed"),
      "short window")
  end)

  it("closes the connection while a statement's execute reads its rows", function()
    close_during(function()
      local st = open_statement()
      return shared, st
    end, function(_, st) return execute_many(st) end,
      whole_cursors("Ostrel: the statement cannot run: its connection was closed"), "short window")
  end)

  it("closes the statement while a CALL's further results are still to come", function()
    local c = open_connection()
    assert(c:execute("DROP PROCEDURE IF EXISTS finalizers_proc"))
    assert(c:execute("CREATE PROCEDURE finalizers_proc(IN x TEXT) BEGIN " ..
                     statement_sql:gsub("%?", "x") .. "; SELECT 'second'; END"))
    close_during(function() return assert(open_connection():prepare("CALL finalizers_proc(?)")) end,
      execute_many, function(ok, results)
        whole_cursors("Ostrel: statement is closed")(ok, results)
        assert.equal("1", fixtures.scalar(shared, "SELECT 1"))  -- nothing was left unread
      end, "short window")
    assert(open_connection():execute("DROP PROCEDURE finalizers_proc"))
  end)

  it("closes the statement while executemany makes its batch", function()
    local rows = {}
    for i = 1, 20 do rows[i] = { i, ("r"):rep(i) } end
    close_during(function() return assert(open_connection():prepare("SELECT ?, ?")) end,
      function(st)
        for _ = 1, 20 do assert(st:executemany(rows) == 0) end
      end,
      function(ok, results)
        if not ok then
          assert.truthy(tostring(results[2]):find("Ostrel: statement is closed", 1, true),
                        tostring(results[2]))
        end
      end, "short window")
  end)

  for _, case in ipairs({
    { "fetch()", function(cur) return cur:fetch() end },
    { "fetch(t, 'a')", function(cur) return cur:fetch({}, "a") end },
  }) do
    it("closes a statement's cursor during " .. case[1], function()
      local st = assert(open_connection():prepare(big_row))
      close_during(function() return assert(st:execute()) end, case[2], function(ok, results)
        if ok and type(results[2]) == "table" and results[2].c1 then
          assert.equal(("v"):rep(2000), results[2].c200)
          return
        end
        whole_row(ok, results)
      end)
      st:close()
    end)
  end

  it("fetches from a statement's cursor again while a fetch pushes its row", function()
    local st = assert(open_connection():prepare(
      "SELECT REPEAT('a', seq * 10) AS v, seq FROM seq_1_to_400"))
    local cur = assert(st:execute())
    st:close()
    collectgarbage("setpause", 0)
    collectgarbage("setstepmul", 1000)
    collectgarbage()
    local seen, done = {}, false
    for _ = 1, 50 do
      plant_finalizer(function()
        if not done then
          local _, seq = cur:fetch()
          if seq then seen[#seen + 1] = tonumber(seq) end
        end
      end)
      local ok, v, seq = pcall(cur.fetch, cur)
      assert.is_true(ok, tostring(v))
      if v == nil then break end
      assert.equal(#v, tonumber(seq) * 10)  -- one row, whole, whatever the finalizer took
      seen[#seen + 1] = tonumber(seq)
    end
    done = true
    collectgarbage("setpause", 200)
    collectgarbage("setstepmul", 200)
    table.sort(seen)
    for i = 2, #seen do assert.is_true(seen[i] > seen[i - 1], "a row taken twice") end
    cur:close()
  end)

  -- An asynchronous connection (its waiter never suspends): the finalizer may close it while
  -- an operation is in flight, between the steps the Lua layer takes.
  local async_shared
  local function open_async_connection()
    if async_shared == nil or tostring(async_shared):find("closed") then
      local s = fixtures.settings
      async_shared = assert(env:connect({ database = s.database, user = s.user,
        password = s.password, host = s.host, port = s.port, async = true,
        waiter = function(_, events) return events end }))
    end
    return async_shared
  end

  for _, case in ipairs({
    { "execute", function(c) return c:execute("SELECT 1 AS a, REPEAT('v', 3000) AS b") end,
      function(results) assert.equal("1", results[2]:fetch()) results[2]:close() end },
    { "execute of a failing statement", function(c) return c:execute("SELEKT " .. ("x"):rep(100)) end,
      function(results)
        assert.is_nil(results[2])
        assert.truthy(results[3]:find("^Ostrel: Error executing query%. MySQL: You have an error"))
      end },
    { "ping", function(c) return c:ping() end, function(results) assert.is_true(results[2]) end },
    -- A close during the fetch closes the stream's cursor too.
    { "a stream and its fetch", function(c)
      local cur = assert(c:stream("SELECT seq, REPEAT('v', 3000) FROM seq_1_to_3"))
      local seq = cur:fetch()
      cur:close()
      return seq
    end, function(results) assert.equal("1", results[2]) end, "cursor is closed" },
    { "results", function(c)
      local out = {}
      for i, res in c:results("SELECT 1 AS a, REPEAT('v', 3000) AS b") do out[i] = res end
      return out
    end, function(results) assert.equal("1", results[2][1]:fetch()) results[2][1]:close() end },
    -- Closed between the prepare and the execute: the statement cannot run.
    { "a prepare and its statement's execute", function(c)
      local st = assert(c:prepare("SELECT ?, REPEAT('v', 3000) AS b"))
      return st:execute(7)
    end, function(results) assert.equal("7", results[2]:fetch()) results[2]:close() end,
      "Ostrel: the statement cannot run: its connection was closed" },
  }) do
    it("closes an asynchronous connection during " .. case[1], function()
      close_during(open_async_connection, case[2], function(ok, results)
        if not ok then
          assert.is_true(is_closed_error(results, "connection") or
                         (case[4] ~= nil and tostring(results[2]):find(case[4], 1, true) ~= nil),
                         tostring(results[2]))
        else
          case[3](results)
        end
      end, "short window")
    end)
  end

  -- The session's methods: each makes its table (or its cursors) before it uses the handle, and
  -- reads the handle again only once it knows the connection is still open. (reset allocates
  -- nothing, so no finalizer runs inside it.)
  for _, case in ipairs({
    { "getinfo", function(c)
      local info
      for _ = 1, 20 do info = c:getinfo() end
      return info
    end,
      function(results) assert.equal("number", type(results[2].thread_id)) end },
    { "getwarnings", function(c)
      assert(c:execute("DO CAST('1x' AS SIGNED), CAST('2y' AS SIGNED)"))
      return c:getwarnings()
    end, function(results)
      assert.equal(2, #results[2])
      assert.equal(1292, results[2][2].code)
    end },
    { "results", function(c)
      local out = {}
      for i, res in c:results("CALL finalizers_results()") do out[i] = res end
      return out
    end, function(results, c)
      local out = results[2]
      assert.equal(4, #out)
      for i = 1, 3 do
        assert.equal(("v"):rep(100 * i), out[i]:fetch())
        out[i]:close()
      end
      assert.equal(0, out[4])
      if not tostring(c):find("closed") then  -- nothing was left unread
        assert.equal("1", fixtures.scalar(c, "SELECT 1"))
      end
    end },
  }) do
    it("closes the connection during " .. case[1], function()
      local c = open_connection()
      assert(c:execute("DROP PROCEDURE IF EXISTS finalizers_results"))
      assert(c:execute("CREATE PROCEDURE finalizers_results() BEGIN " ..
                       "SELECT REPEAT('v', 100); SELECT REPEAT('v', 200); SELECT REPEAT('v', 300); END"))
      close_during(open_connection, case[2], function(ok, results, obj)
        if not ok then
          assert.is_true(is_closed_error(results, "connection"), tostring(results[2]))
        else
          case[3](results, obj)
        end
      end, "short window")
      assert(open_connection():execute("DROP PROCEDURE finalizers_results"))
    end)
  end

  it("closes the connection while escape makes its scratch space", function()
    local text = ("it's "):rep(20000)
    close_during(open_connection, function(c) return c:escape(text) end,
      function(ok, results)
        if not ok then
          assert.is_true(is_closed_error(results, "connection"), tostring(results[2]))
        else
          assert.equal(("it\\'s "):rep(20000), results[2])
        end
      end, "short window")
  end)
  end)
end)

describe("the registry", function()
  fixtures.guard(before_each, after_each)

  local function registry_size()
    local n = 0
    for _ in pairs(debug.getregistry()) do n = n + 1 end
    return n
  end

  it("stays flat over many cursors closed after named fetches", function()
    local conn, env = fixtures.connect()
    local function round()
      for _ = 1, 200 do
        local cur = assert(conn:execute("SELECT 1 AS a, 2 AS b"))
        assert.equal("1", cur:fetch({}, "a").a)
        cur:getcoltypes()
        cur:close()
      end
      collectgarbage()
      collectgarbage()
    end
    round()
    local before = registry_size()
    round()
    round()
    assert.is_true(registry_size() <= before + 2,
                   ("registry grew from %d to %d entries"):format(before, registry_size()))
    conn:close()
    env:close()
  end)
end)
