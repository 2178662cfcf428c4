-- The first allocation of a method can run a finalizer that closes the method's objects or
-- begins a stream on its connection. Each case sets such damage to run exactly there and checks
-- that the method gives a whole answer or a clear refusal, that nothing it had to send or read
-- is lost, and (under the sanitized and valgrind runs) that no freed memory is read.
local fixtures = require "support.fixtures"


local function pack(...)
  return { n = select("#", ...), ... }
end

local in_call = false

-- Lua 5.1 and LuaJIT run a finalizer in the step of the allocation that ends its cycle; later
-- hosts run it at a later step, so there the damage cannot be aimed at the first allocation.
local aimed = _VERSION == "Lua 5.1"

-- Calls call() with damage() run by the first allocation inside it (or, with skip, by the one
-- skip allocations later): a finalizer that re-arms itself until its turn, with the collector
-- ending a whole cycle at every allocation. Returns pcall's results (four at most), packed.
local function at_first_allocation(damage, call, skip)
  local armed, hit, passed = true, false, 0
  local function finalizer()
    if not armed then return end
    if in_call then
      if passed >= (skip or 0) then
        armed, hit = false, true
        damage()
        return
      end
      passed = passed + 1
    end
    fixtures.on_collect(finalizer)
  end
  if not aimed then pending("finalizers run a step after the allocation on " .. _VERSION) end
  collectgarbage("setpause", 0)
  collectgarbage("setstepmul", 100000)
  collectgarbage()  -- (which sets the next collection's start by the pause)
  fixtures.on_collect(finalizer)
  in_call = true
  local ok, a, b, c = pcall(call)  -- (no allocation of its own after the call)
  in_call, armed = false, false
  local results = { n = 4, ok, a, b, c }
  collectgarbage("setpause", 200)
  collectgarbage("setstepmul", 200)
  if not skip then assert.is_true(hit, "the damage never ran during the call") end
  return results, hit
end

local function failed_with(results, text)
  local message = results[1] and results[3] or results[2]
  return (results[1] and results[2] == nil or not results[1]) and
         tostring(message):find(text, 1, true) ~= nil
end

-- Checks what a call that makes a cursor of the rows "a", "b" gave with a close of its
-- connection or a stream begun at one of its allocations (hit: the damage ran): "connection is
-- closed" raised, the busy-stream refusal, or (closed_after: a close that came once the cursor
-- was made) a cursor closed with its connection, else the whole cursor; then the stream the
-- damage began (cur), whole. True when the connection is still there to use.
local function check_damaged_cursor(results, hit, cur, closed_after)
  local result = results[2]
  local usable = true
  if not results[1] then
    assert.truthy(tostring(result):find("connection is closed", 1, true), tostring(result))
  elseif type(result) ~= "userdata" then
    assert.is_true(hit)
    assert.is_true(failed_with(results, "Ostrel: Connection busy with a streamed result"),
                   tostring(results[2]) .. " " .. tostring(results[3]))
  elseif closed_after then
    assert.is_false(result:close())  -- closed with its connection once the call ended
    usable = false
  else
    assert.same({ "a", "b" }, { result:fetch(), result:fetch() })
    assert.is_nil(result:fetch())
    result:close()
  end
  if cur then
    assert.equal("1", cur:fetch())
    cur:close()
  end
  return usable
end

describe("damage at the first allocation of a method", function()
  fixtures.guard(before_each, after_each)

  -- Nested, so that the environment is closed before the guard checks for open objects.
  describe("", function()
  local env
  before_each(function() env = fixtures.env() end)
  after_each(function() env:close() end)

  it("executemany of a connection closed or a statement closed there", function()
    for _, case in ipairs({
      { "conn", { { 1, "a" }, { 2, "b" }, { 3, "c" } } },
      { "st", { { 1, "a" } } },
      { "st", { { 1, "a" }, { 2, "b" } } },
    }) do
      local conn = fixtures.connect(env)
      assert(conn:execute("CREATE TEMPORARY TABLE t (a INT, b TEXT)"))
      local st = assert(conn:prepare("INSERT INTO t VALUES (?, ?)"))
      local victim = case[1] == "conn" and conn or st
      local results = at_first_allocation(function() victim:close() end,
        function() return st:executemany(case[2]) end)
      assert.is_false(results[1])
      assert.truthy(tostring(results[2]):find(case[1] == "conn" and
                                              "Ostrel: the statement cannot run: its connection was closed" or
                                              "Ostrel: statement is closed", 1, true), tostring(results[2]))
      if case[1] == "st" then
        assert.equal("0", fixtures.scalar(conn, "SELECT COUNT(*) FROM t"))  -- nothing was sent
      end
      st:close()
      conn:close()
    end
  end)

  it("a statement's results of a connection closed or a statement closed there", function()
    for _, victim in ipairs { "conn", "st" } do
      local conn = fixtures.connect(env)
      local st = assert(conn:prepare("SELECT ? UNION ALL SELECT 2"))
      local results = at_first_allocation(function() (victim == "conn" and conn or st):close() end,
        function() return st:results(1) end)
      assert.is_false(results[1])
      assert.truthy(tostring(results[2]):find(victim == "conn" and
                                              "Ostrel: the statement cannot run: its connection was closed" or
                                              "Ostrel: statement is closed", 1, true), tostring(results[2]))
      if victim == "st" then
        assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
        st = assert(conn:prepare("SELECT ?"))
        for _, res in st:results(7) do assert.equal("7", res:fetch()) end
        st:close()
      end
      conn:close()
    end
  end)

  it("a streamed row handed over whole after its connection and a statement were closed", function()
    local conn = fixtures.connect(env)
    local st = assert(conn:prepare("SELECT 1"))
    local cur = assert(conn:stream("SELECT REPEAT('a', 100) UNION ALL SELECT REPEAT('b', 300000)" ..
                                   " UNION ALL SELECT REPEAT('c', 10)"))
    local results = at_first_allocation(function()
      conn:close()
      st:close()
    end, function() return cur:fetch() end)
    assert.is_true(results[1], tostring(results[2]))
    assert.equal(("a"):rep(100), results[2])
    assert.error_matches(function() cur:fetch() end, "cursor is closed", 1, true)
    assert.error_matches(function() st:execute() end, "statement is closed", 1, true)
  end)

  -- A statement's cursor pushes a row from the statement's buffers: a finalizer that executes
  -- the statement again, closes it or its connection, resets the connection or fetches from the
  -- same cursor, at any value of that row, leaves the row whole and the rows after it in place.
  it("a statement's row handed over whole while its statement or connection is taken from it",
     function()
    local long_b = ("b"):rep(200)
    local rows = { { "1", "a", long_b }, { "2", "c", nil }, { "3", ("d"):rep(100), "e" }, { "4", "f", "g" } }
    for _, damage in ipairs({ "execute", "close statement", "close connection", "reset", "fetch" }) do
      for _, skip in ipairs({ false, 1, 2, 4 }) do
        local conn = fixtures.connect(env)
        local st = assert(conn:prepare("SELECT 1 AS n, 'a', REPEAT('b', 200) UNION ALL SELECT 2, 'c', NULL" ..
                                       " UNION ALL SELECT 3, REPEAT('d', 100), 'e' UNION ALL SELECT 4, ?, 'g'"))
        local cur = assert(st:execute("f"))
        local nested, again, again_row
        local into = {}
        local results, hit = at_first_allocation(function()
          if damage == "execute" then
            again = st:execute("h")
            again_row = { again:fetch() }
          elseif damage == "close statement" then
            st:close()
          elseif damage == "close connection" then
            conn:close()
          elseif damage == "reset" then
            assert(conn:reset())
          else
            nested = { cur:fetch() }
          end
        end, function() return cur:fetch(into) end, skip or nil)
        local where = damage .. " at allocation " .. tostring(skip or 0)
        assert.is_true(results[1], tostring(results[2]))
        assert.same(rows[1], results[2], where)
        local expected = { rows[2], rows[3], rows[4] }
        if nested then
          assert.same(rows[2], nested, where)
          table.remove(expected, 1)
        end
        for _, row in ipairs(expected) do assert.same(row, { cur:fetch() }, where) end
        assert.is_nil(cur:fetch(), where)
        assert.equal(4, cur:numrows(), where)
        if again then
          assert.same({ "1", "a", long_b }, again_row, where)
          assert.same({ "2", "c" }, { again:fetch() }, where)
          again:close()
        end
        assert.is_true(hit or skip ~= false, where)
        cur:close()
        st:close()
        conn:close()
      end
    end
  end)

  -- A stream begun by a finalizer while a method is about to send its command: the method is
  -- refused as the connection's other methods are, and the stream keeps all its rows.
  it("a stream begun there refuses the method and keeps its rows", function()
    for _, case in ipairs({
      { "prepare", function(conn) return conn:prepare("SELECT 1") end },
      { "execute", function(conn) return conn:execute("SELECT 1") end },
      { "a statement's execute", function(conn, st) return st:execute(5) end },
      { "executemany", function(conn, st) return st:executemany({ { 1 }, { 2 } }) end },
      { "results", function(conn) return conn:results("SELECT 1") end, raises = true },
      { "a statement's results", function(conn, st) return st:results(5) end, raises = true },
    }) do
      local conn = fixtures.connect(env)
      local st = assert(conn:prepare("SELECT ?"))
      local cur
      local results = at_first_allocation(function()
        cur = assert(conn:stream("SELECT seq FROM seq_1_to_3"))
      end, function() return case[2](conn, st) end)
      if cur then  -- (a method that allocates nothing before its command is not hit)
        assert.equal(not case.raises, results[1], tostring(results[2]))
        assert.is_true(failed_with(results, "Ostrel: Connection busy with a streamed result"),
                       case[1] .. ": " .. tostring(results[2]) .. " " .. tostring(results[3]))
        for want = 1, 3 do assert.equal(tostring(want), cur:fetch()) end
        assert.is_nil(cur:fetch())
        assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
      end
      st:close()
      conn:close()
    end
  end)

  -- The same on an asynchronous connection (a waiter that never suspends), whose methods run
  -- in steps: the step whose allocations began the stream hands the call to the blocking
  -- method, which refuses.
  it("a stream begun there refuses an asynchronous method and keeps its rows", function()
    local s = fixtures.settings
    for _, case in ipairs({
      { "execute", function(conn) return conn:execute("SELECT 1") end },
      { "prepare", function(conn) return conn:prepare("SELECT 1") end },
      { "a statement's execute", function(conn, st) return st:execute(5) end },
    }) do
      local conn = assert(env:connect({ database = s.database, user = s.user,
        password = s.password, host = s.host, port = s.port, async = true,
        waiter = function(_, events) return events end }))
      local st = assert(conn:prepare("SELECT ?"))
      local cur
      local results = at_first_allocation(function()
        cur = assert(conn:stream("SELECT seq FROM seq_1_to_3"))
      end, function() return case[2](conn, st) end)
      assert.truthy(cur, case[1] .. ": the stream was not begun")
      if cur then
        assert.is_true(results[1], tostring(results[2]))
        assert.is_true(failed_with(results, "Ostrel: Connection busy with a streamed result"),
                       case[1] .. ": " .. tostring(results[2]) .. " " .. tostring(results[3]))
        for want = 1, 3 do assert.equal(tostring(want), cur:fetch()) end
        assert.is_nil(cur:fetch())
        local check = assert(conn:execute("SELECT 1"))
        assert.equal("1", check:fetch())
        check:close()
      end
      st:close()
      conn:close()
    end
  end)

  -- An asynchronous stream makes its cursor, its holder block, its anchors and the cursor's
  -- slot for the connection before the statement goes out, the connection's last stream closed
  -- first (its spare anchor reused): a stream begun at any of them gives the refusal before
  -- sending; a close, "connection is closed", or after sending a cursor closed with its
  -- connection when the call ends; damage past the last allocation, a whole cursor.
  it("an asynchronous stream, its connection closed or a stream begun there", function()
    local s = fixtures.settings
    for _, damage in ipairs({ "close", "stream" }) do
      local hit, skip = true, 0
      while hit do
        local conn = assert(env:connect({ database = s.database, user = s.user,
          password = s.password, host = s.host, port = s.port, async = true,
          waiter = function(_, events) return events end }))
        assert(conn:stream("SELECT 0")):close()
        local cur, results
        results, hit = at_first_allocation(function()
          if damage == "close" then conn:close() else cur = conn:stream("SELECT 1") end
        end, function() return conn:stream("SELECT 'a' AS v UNION ALL SELECT 'b'") end, skip)
        skip = skip + 1
        if not check_damaged_cursor(results, hit, cur, damage == "close" and hit) then conn = nil end
        if results[1] and conn then assert.equal("1", fixtures.scalar(conn, "SELECT 1")) end
        if conn then conn:close() end
      end
    end
  end)

  -- execute on a connection with max_result_bytes (or call_timeout, which reads its rows the
  -- same way under a deadline) allocates its cursor and its row buffer before the statement goes
  -- out, and its rows block once the answer is read: a close at any of them gives the refusal
  -- before sending, or a whole cursor after.
  it("an execute bounded by max_result_bytes or call_timeout, its connection closed or a stream" ..
     " begun there", function()
    for _, options in ipairs({ { max_result_bytes = 1000 }, { call_timeout = 30 } }) do
      for skip = 0, 4 do
        for _, damage in ipairs({ "close", "stream" }) do
          local conn = fixtures.connect_with(options, env)
          local cur
          local results, hit = at_first_allocation(function()
            if damage == "close" then conn:close() else cur = conn:stream("SELECT 1") end
          end, function() return conn:execute("SELECT 'a' AS v UNION ALL SELECT 'b'") end, skip)
          check_damaged_cursor(results, hit, cur, false)
          conn:close()
        end
      end
    end
  end)

  -- At each of a statement's execute's allocations in turn, blocking and asynchronous: a
  -- finalizer's reset of the connection, which detaches the statement's handle from the session.
  -- Before the statement is sent the reset is done and the execute refused; while its answer is
  -- handed over the reset is refused and the cursor whole. (Asynchronous: a call of a finalizer
  -- run while the step's own operation is in flight closes the connection.)
  it("a statement's execute with its connection reset there", function()
    local s = fixtures.settings
    for _, async in ipairs({ false, true }) do
      local hit, skip = true, 0
      while hit do
        local conn = async and assert(env:connect({ database = s.database, user = s.user,
          password = s.password, host = s.host, port = s.port, async = true,
          waiter = function(_, events) return events end })) or fixtures.connect(env)
        local st = assert(conn:prepare("SELECT ? AS v"))
        local reset
        local results
        results, hit = at_first_allocation(function() reset = { pcall(conn.reset, conn) } end,
                                           function() return st:execute(7) end, skip)
        local where = (async and "asynchronous" or "blocking") .. " at allocation " .. skip
        skip = skip + 1
        if async and not results[1] then
          assert.truthy(tostring(results[2]):find("connection is closed", 1, true), where)
        else
          assert.is_true(results[1], tostring(results[2]))
          local cur = results[2]
          if cur then
            assert.equal("7", cur:fetch(), where)
            cur:close()
          else
            assert.equal("Ostrel: the statement's session was reset; prepare it again", results[3],
                         where)
            assert.is_true(reset[2], where)
          end
          assert.equal("1", fixtures.scalar(conn, "SELECT 1"), where)
        end
        st:close()
        conn:close()
      end
    end
  end)

  -- At each of execute's allocations in turn, on a connection whose last cursor was closed (so
  -- that the next cursor takes over its block): a finalizer's execute, whose cursor it reads and
  -- closes, and the outer execute each read their own rows.
  it("an execute of a finalizer in the middle of an execute", function()
    local conn = fixtures.connect(env)
    local hit, skip = true, 0
    while hit do
      assert(conn:execute("SELECT 0")):close()
      local inner, results
      results, hit = at_first_allocation(function()
        local cur = assert(conn:execute("SELECT 'inner'"))
        inner = cur:fetch()
        cur:close()
      end, function()
        local cur = assert(conn:execute("SELECT 'outer'"))
        local value = cur:fetch()
        cur:close()
        return value
      end, skip)
      skip = skip + 1
      assert.is_true(results[1], tostring(results[2]))
      assert.equal("outer", results[2])
      if hit then assert.equal("inner", inner) end
      assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    end
    assert.is_true(skip > 2, "the damage never ran")
    conn:close()
  end)

  -- At each allocation of a statement's execute in turn, on a statement whose last cursor is
  -- still open (unread) or was read and closed (its rows header then serves the next cursor):
  -- a finalizer that executes the statement, closes it, its connection or its last cursor
  -- leaves an answer that is whole or a clear refusal, and every cursor reads its own row.
  it("damage at each allocation of a statement's execute, its last cursor open or closed", function()
    for _, damage in ipairs({ "execute", "close statement", "close connection", "close cursor" }) do
      for _, closed in ipairs({ false, true }) do
        local hit, skip = true, 0
        while hit do
          local where = damage .. (closed and ", last cursor closed" or "") .. ", allocation " .. skip
          local conn = fixtures.connect(env)
          local st = assert(conn:prepare("SELECT ? AS v, 'w' AS w"))
          local old = assert(st:execute(0))
          if closed then
            assert.same({ "0", "w" }, { old:fetch() }, where)
            assert.is_true(old:close(), where)
          end
          local nested
          local results
          results, hit = at_first_allocation(function()
            if damage == "execute" then
              nested = pack(st:execute(9))
            elseif damage == "close statement" then
              st:close()
            elseif damage == "close connection" then
              conn:close()
            else
              old:close()
            end
          end, function() return st:execute(1) end, skip)
          if results[1] and results[2] then
            assert.same({ "1", "w" }, { results[2]:fetch() }, where)
            assert.is_nil(results[2]:fetch(), where)
            assert.same({ "v", "w" }, results[2]:getcolnames(), where)
            assert.is_true(results[2]:close(), where)
          elseif results[1] then
            assert.truthy(tostring(results[3]):find("^Ostrel: "), where .. ": " .. tostring(results[3]))
          else
            local message = tostring(results[2])
            assert.truthy(message:find("statement is closed", 1, true) or
                          message:find("its connection was closed", 1, true) or
                          message:find("executed again", 1, true), where .. ": " .. message)
          end
          if nested and nested[1] then
            assert.same({ "9", "w" }, { nested[1]:fetch() }, where)
            nested[1]:close()
          end
          if not closed and not (damage == "close cursor" and hit) then
            assert.same({ "0", "w" }, { old:fetch() }, where)
            assert.is_nil(old:fetch(), where)
          end
          old:close()
          if hit and damage ~= "close connection" and damage ~= "close statement" then
            assert.equal("1", fixtures.scalar(conn, "SELECT 1"), where)
          end
          st:close()
          conn:close()
          skip = skip + 1
        end
        assert.is_true(skip > 1, damage .. ": the damage never ran")
      end
    end
  end)

  -- An asynchronous execute (a waiter that never suspends) takes the result holder its
  -- connection's last closed cursor left only once its own allocation is behind it: there, a
  -- finalizer that closes another cursor of the connection or runs an execute of its own leaves
  -- each execute its own rows; one that closes the connection, the refusal.
  it("an asynchronous execute whose connection keeps a holder, a cursor closed, an execute run" ..
     " or the connection closed there", function()
    local s = fixtures.settings
    for _, damage in ipairs({ "cursor", "execute", "close" }) do
      local conn = assert(env:connect({ database = s.database, user = s.user,
        password = s.password, host = s.host, port = s.port, async = true,
        waiter = function(_, events) return events end }))
      local open = assert(conn:execute("SELECT 'open'"))
      assert(conn:execute("SELECT 0")):close()  -- (which leaves its holder to the connection)
      local inner
      local results = at_first_allocation(function()
        if damage == "cursor" then
          open:close()
        elseif damage == "execute" then
          local cur = assert(conn:execute("SELECT 'inner'"))
          inner = cur:fetch()
          cur:close()
        else
          conn:close()
        end
      end, function()
        local cur = assert(conn:execute("SELECT 'outer'"))
        local value = cur:fetch()
        cur:close()
        return value
      end)
      if damage == "close" then
        assert.is_false(results[1])
        assert.truthy(tostring(results[2]):find("connection is closed", 1, true), tostring(results[2]))
      else
        assert.is_true(results[1], damage .. ": " .. tostring(results[2]))
        assert.equal("outer", results[2])
        if damage == "execute" then assert.equal("inner", inner) end
        for _ = 1, 2 do assert.equal("1", fixtures.scalar(conn, "SELECT 1")) end
        if damage == "execute" then assert.equal("open", open:fetch()) end
      end
      open:close()
      conn:close()
    end
  end)

  -- At each of a statement's allocations in turn, the later ones while the CALL's further
  -- results are still to come: the finalizer's command is refused or runs whole, the statement's
  -- answer is whole, and the session goes on.
  it("a command of a finalizer while a CALL's later results are to come", function()
    local conn = fixtures.connect(env)
    assert(conn:execute("DROP PROCEDURE IF EXISTS first_alloc_proc"))
    assert(conn:execute("CREATE PROCEDURE first_alloc_proc() BEGIN " ..
                        "SELECT REPEAT('x', 5000); SELECT 'second'; END"))
    local st = assert(conn:prepare("CALL first_alloc_proc()"))
    local refused, hit, skip = 0, true, 0
    while hit do
      local inner, results
      results, hit = at_first_allocation(function() inner = pack(conn:execute("SELECT 1")) end,
        function()
          local cur = st:execute()
          return cur and cur:fetch()
        end, skip)
      skip = skip + 1
      assert.is_true(results[1], tostring(results[2]))
      assert.equal(("x"):rep(5000), results[2])
      if inner and inner[1] == nil then
        assert.truthy(tostring(inner[2]):find("Ostrel: Connection busy with the answer of", 1, true), tostring(inner[2]))
        refused = refused + 1
      elseif inner then
        inner[1]:close()
      end
      assert.equal("1", fixtures.scalar(conn, "SELECT 1"))  -- the session was not dropped
    end
    assert.is_true(refused > 0, "no command came during the answer")
    st:close()
    assert(conn:execute("DROP PROCEDURE first_alloc_proc"))
    conn:close()
  end)
  end)
end)

describe("a statement collected while its connection streams", function()
  fixtures.guard(before_each, after_each)

  it("leaves the stream whole, and its handle is closed once the stream ends", function()
    local env = fixtures.env()
    local conn = fixtures.connect(env)
    for _ = 1, 3 do
      do local st = assert(conn:prepare("SELECT 1")); st = nil end
      local cur = assert(conn:stream("SELECT seq FROM seq_1_to_3"))
      collectgarbage()
      collectgarbage()
      for want = 1, 3 do assert.equal(tostring(want), cur:fetch()) end
      assert.is_nil(cur:fetch())
      cur:close()
    end
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    conn:close()
    env:close()
  end)
end)
