-- Asynchronous connections (connect{ async = true, waiter = ..., cancel = ... }), under each
-- event loop installed (cqueues, luv): the results equal the blocking forms', coroutines that
-- wait on the server at once finish together while the loop goes on (connect too), one
-- operation runs at a time per connection, and every way of abandoning an operation (close,
-- an error of the waiter, a coroutine that never comes back, collection) closes the connection
-- without waiting for the server.
local ostrel = require "ostrelmysql"
local fixtures = require "support.fixtures"
local waiters = require "support.waiters"
local fake = require "support.fake_server"
local settings = fixtures.settings

local unpack = table.unpack or unpack

local function pack(...)
  return { n = select("#", ...), ... }
end

-- The options of the test user over TCP, asynchronous with wait and cancel, with changes.
local function options(wait, cancel, changes)
  local t = { database = settings.database, user = settings.user, password = settings.password,
              host = settings.host, port = settings.port, async = true, waiter = wait,
              cancel = cancel }
  for k, v in pairs(changes or {}) do t[k] = v end
  return t
end

-- A cancel that counts its calls and remembers the descriptors, then calls through.
local function counting(cancel)
  local seen = { count = 0 }
  return function(fd)
    seen.count = seen.count + 1
    seen[#seen + 1] = fd
    if cancel then cancel(fd) end
  end, seen
end

-- Runs fn(...) in a coroutine of the loop and the loop to its end; returns fn's results.
local function in_loop(loop, fn, ...)
  local spawn, run = waiters.loops[loop]()
  local args, results = pack(...), nil
  spawn(function() results = pack(fn(unpack(args, 1, args.n))) end)
  run()
  return unpack(results, 1, results.n)
end

local function is_closed(obj)
  return tostring(obj):find("(closed)", 1, true) ~= nil
end

-- An outcome as plain values: a cursor becomes its rows, names, types and count (and is closed).
local function plain(results)
  local out = { n = results.n }
  for i = 1, results.n do
    local v = results[i]
    if type(v) == "userdata" and tostring(v):find("^MySQL cursor") then
      local rows = {}
      for row in v:rows("n") do rows[#rows + 1] = row end
      v = { rows = rows, names = v:getcolnames(), types = v:getcoltypes(), count = v:numrows() }
    end
    out[i] = v
  end
  return out
end

local steps = {
  { "execute", "SELECT 1 AS a, NULL AS b, 'x\0y' AS c UNION ALL SELECT 2, 'n', ''" },
  { "execute", "CREATE TEMPORARY TABLE async_t (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT)" },
  { "execute", "INSERT INTO async_t (v) VALUES ('a'), ('b')" },
  { "getlastautoid" },
  { "setautocommit", false },
  { "execute", "INSERT INTO async_t (v) VALUES ('undone')" },
  { "rollback" },
  { "execute", "SELECT id, v FROM async_t ORDER BY id" },
  { "setautocommit", true },
  { "commit" },
  { "ping" },
  { "setcharset", "latin1" },
  { "execute", "SELECT @@character_set_client" },
  { "setcharset", "no_such_charset" },
  { "escape", "it's \0" },
  { "execute", "SELEKT 1" },
  { "execute", "SELECT * FROM async_no_such_table" },
  { "execute", "CALL async_two_results()" },
  { "execute", "CALL async_later_fails()" },
  { "execute", "SELECT seq, REPEAT('v', seq * 50) FROM seq_1_to_300" },
  { "execute", "DO 1" },
}

-- Every step's outcome and error code on conn.
local function run_steps(conn)
  local outcomes = {}
  for i, step in ipairs(steps) do
    outcomes[i] = { plain(pack(conn[step[1]](conn, unpack(step, 2)))), pack(conn:getlasterror()) }
  end
  return outcomes
end

describe("asynchronous connections", function()
  fixtures.guard(before_each, after_each)

  setup(function()
    local conn, env = fixtures.connect()
    assert(conn:execute("DROP PROCEDURE IF EXISTS async_two_results"))
    assert(conn:execute("DROP PROCEDURE IF EXISTS async_later_fails"))
    assert(conn:execute("CREATE PROCEDURE async_two_results() BEGIN SELECT 1 AS a; SELECT 2 AS b; END"))
    assert(conn:execute("CREATE PROCEDURE async_later_fails() BEGIN SELECT 1 AS a; SELECT * FROM async_no_such_table; END"))
    conn:close()
    env:close()
  end)

  teardown(function()
    local conn, env = fixtures.connect()
    conn:execute("DROP PROCEDURE IF EXISTS async_two_results")
    conn:execute("DROP PROCEDURE IF EXISTS async_later_fails")
    conn:close()
    env:close()
  end)

  -- Misuse of the options: an argument error naming the field, and nothing opened.
  local misuse = {
    { { async = 1 }, "option 'async': boolean expected, got number" },
    { { async = true }, "option 'async': 'waiter' is missing" },
    { { async = true, waiter = "poll" }, "option 'waiter': function expected, got string" },
    { { async = true, waiter = print, cancel = {} }, "option 'cancel': function expected, got table" },
    { { waiter = print }, "option 'waiter': allowed only with 'async'" },
    { { async = false, cancel = print }, "option 'cancel': allowed only with 'async'" },
  }
  for _, case in ipairs(misuse) do
    it("raises for " .. case[2], function()
      local env = fixtures.env()
      local before = fixtures.session_count()
      local t = options()
      t.async, t.waiter, t.cancel = nil, nil, nil
      for k, v in pairs(case[1]) do t[k] = v end
      local ok, err = pcall(env.connect, env, t)
      assert.is_false(ok)
      assert.truthy(err:find("bad argument #2 to '?' (" .. case[2], 1, true), err)
      ok, err = pcall(function() local c = env:connect(t) return c end)
      assert.truthy(err:find("bad argument #1 to 'connect' (" .. case[2], 1, true), err)
      assert.equal(before, fixtures.session_count())
      env:close()
    end)
  end

  it("gives what the blocking forms give, with a waiter that never suspends", function()
    local env = fixtures.env()
    local blocking = fixtures.connect(env)
    local expected = run_steps(blocking)
    blocking:close()
    local conn = assert(env:connect(options(waiters.spin())))
    assert.same(expected, run_steps(conn))
    assert.is_true(conn:close())
    assert.is_false(conn:close())
    env:close()
  end)

  for _, loop in ipairs(waiters.available()) do
    describe("under " .. loop, function()
      local wait, cancel = waiters[loop]()
      -- luv closes a handle on its next round: a round for those cancel closed after the loop.
      if loop == "luv" then after_each(function() require("luv").run() end) end

      it("gives what the blocking forms give", function()
        local env = fixtures.env()
        local blocking = fixtures.connect(env)
        local expected = run_steps(blocking)
        blocking:close()
        local got = in_loop(loop, function()
          local conn = assert(env:connect(options(wait, cancel)))
          assert.equal("MySQL connection", tostring(conn):match("^(.-) %("))
          local outcomes = run_steps(conn)
          assert.is_true(conn:close())
          return outcomes
        end)
        assert.same(expected, got)
        env:close()
      end)

      it("runs the statements of 8 coroutines at once while the loop goes on", function()
        local env = fixtures.env()
        local spawn, run, now, sleep = waiters.loops[loop]()
        local count, done, ticks = 8, 0, 0
        local first_start, last_end, answers = math.huge, 0, {}
        for i = 1, count do
          spawn(function()
            local conn = assert(env:connect(options(wait, cancel)))
            first_start = math.min(first_start, now())
            local cur = assert(conn:execute("SELECT SLEEP(0.2), " .. i))
            last_end = math.max(last_end, now())
            answers[i] = { cur:fetch() }
            cur:close()
            assert.is_true(conn:close())
            done = done + 1
          end)
        end
        local ticks_while_waiting = 0
        local deadline = now() + 20  -- should a coroutine fail, the ticker still stops
        spawn(function()
          while done < count and now() < deadline do
            sleep(0.02)
            ticks = ticks + 1
            if first_start < math.huge and done == 0 then ticks_while_waiting = ticks_while_waiting + 1 end
          end
        end)
        run()
        for i = 1, count do assert.same({ "0", tostring(i) }, answers[i]) end
        -- Together about 0.2 s; one after another they would take 1.6 s.
        assert.is_true(last_end - first_start < 0.8, ("took %.3f s"):format(last_end - first_start))
        assert.is_true(ticks_while_waiting >= 3, "ticks while the statements ran: " .. ticks_while_waiting)
        env:close()
      end)

      -- A second or so each: under the first loop only.
      local it_first = loop == waiters.available()[1] and it or function() end
      it_first("waits in connect too, and cancels the descriptor of a failed connect", function()
        local server = fake.start("silent")
        finally(function() fake.stop(server) end)
        local env = fixtures.env()
        local spawn, run, now, sleep = waiters.loops[loop]()
        local counted, seen = counting(cancel)
        local result, ticks, finished = nil, 0, false
        local started = now()
        spawn(function()
          result = pack(env:connect(options(wait, counted, { host = server.host, port = server.port,
                                                             connect_timeout = 1 })))
          finished = true
        end)
        spawn(function()
          while not finished and now() - started < 20 do sleep(0.05) ticks = ticks + 1 end
        end)
        run()
        local elapsed = now() - started
        assert.is_nil(result[1])
        assert.matches("^Ostrel: Error connecting to database%. MySQL: ", result[2])
        assert.is_true(elapsed > 0.8 and elapsed < 3, ("took %.3f s"):format(elapsed))
        assert.is_true(ticks >= 10, "ticks while connecting: " .. ticks)
        assert.is_true(seen.count >= 1, "cancel was not called")
        assert.is_true(env:getlasterror() >= 2000)
        env:close()
      end)

      it("runs one operation at a time on a connection", function()
        local env = fixtures.env()
        local blocking = fixtures.connect(env)
        local spawn, run, _, sleep = waiters.loops[loop]()
        local conn
        local refusals = {}
        spawn(function()
          conn = assert(env:connect(options(wait, cancel)))
          assert.same({ "0" }, { assert(conn:execute("SELECT SLEEP(0.3)")):fetch() })
        end)
        spawn(function()
          sleep(0.1)
          for _, call in ipairs({
            function() return conn:ping() end,
            function() return conn:execute("SELECT 1") end,
            function() return conn:setcharset("utf8mb4") end,
            function() return blocking.ping(conn) end,  -- the blocking class's method
          }) do
            refusals[#refusals + 1] = select(2, pcall(call))
          end
          assert.equal("it\\'s", conn:escape("it's"))  -- asks nothing of the server
          assert.same({ n = 2, 0, "00000" }, pack(conn:getlasterror()))
        end)
        run()
        assert.equal(4, #refusals)
        for _, err in ipairs(refusals) do
          assert.truthy(tostring(err):find("connection is busy", 1, true), tostring(err))
        end
        assert.is_true(in_loop(loop, function() return conn:ping() end))
        assert.is_true(conn:close())
        blocking:close()
        env:close()
      end)

      it("ends an operation in flight when another coroutine closes the connection", function()
        local env = fixtures.env()
        local spawn, run, now, sleep = waiters.loops[loop]()
        local counted, seen = counting(cancel)
        local conn, closed_by_other
        local started = now()
        spawn(function()
          conn = assert(env:connect(options(wait, counted)))
          conn:execute("SELECT SLEEP(0.3)")
        end)
        spawn(function()
          sleep(0.1)
          closed_by_other = conn:close()
        end)
        local ok, err = pcall(run)
        assert.is_false(ok)
        assert.truthy(tostring(err):find("connection is closed", 1, true), tostring(err))
        assert.is_true(closed_by_other)
        assert.is_true(now() - started < 0.28, "the close waited for the statement")
        assert.equal(1, seen.count)
        env:close()
      end)

      it("closes the connection when the waiter raises, and passes the error on", function()
        local env = fixtures.env()
        local failing_now = false
        local function failing(fd, events, timeout)
          if failing_now then error({ "a cancelled task" }) end
          return wait(fd, events, timeout)
        end
        local conn
        local ok, err = pcall(in_loop, loop, function()
          conn = assert(env:connect(options(failing, cancel)))
          failing_now = true
          conn:execute("SELECT SLEEP(0.3)")
        end)
        assert.is_false(ok)
        assert.same({ "a cancelled task" }, err)
        -- Its session was in the middle of an answer: whatever call comes next finds it closed.
        local ok2, err2 = pcall(conn.ping, conn)
        assert.is_false(ok2)
        assert.truthy(err2:find("connection is closed", 1, true), err2)
        assert.is_true(is_closed(conn))
        env:close()
      end)
    end)
  end

  it("closes the connection when its waiter cannot yield", function()
    local env = fixtures.env()
    local yielding = false
    local function wait(fd, events)
      if yielding then return coroutine.yield(fd, events) end
      return events
    end
    local conn = assert(env:connect(options(wait)))
    yielding = true
    -- A waiter that yields where no yield can go: inside a C call (as outside a coroutine).
    local ok, err = pcall(table.sort, { 1, 2 }, function() conn:execute("SELECT SLEEP(0.1)") return false end)
    assert.is_false(ok)
    assert.truthy(tostring(err):find("yield", 1, true), tostring(err))
    ok, err = pcall(conn.ping, conn)
    assert.is_false(ok)
    assert.truthy(err:find("connection is closed", 1, true), err)
    env:close()
  end)

  -- A coroutine suspended in its waiter that nobody resumes: the connection with it (both
  -- dropped), or the coroutine alone (the connection kept, and used again).
  for _, keep_connection in ipairs({ false, true }) do
    it(("releases %s whose coroutine never comes back"):format(
         keep_connection and "a connection" or "everything of a connection"), function()
      local env = fixtures.env()
      local before = fixtures.session_count()
      local counted, seen = counting()
      local spin = waiters.spin()
      local suspend = false
      local function wait(fd, events)
        if suspend then return coroutine.yield(fd, events) end
        return spin(fd, events)
      end
      local weak = setmetatable({}, { __mode = "v" })
      local kept
      do
        local conn = assert(env:connect(options(wait, counted)))
        suspend = true
        local co = coroutine.create(function() return conn:execute("SELECT SLEEP(0.3)") end)
        assert.is_true((coroutine.resume(co)))
        assert.equal("suspended", coroutine.status(co))
        weak.conn, weak.co = conn, co
        if keep_connection then kept = conn end
      end
      collectgarbage()
      collectgarbage()
      assert.is_nil(weak.co)
      if keep_connection then
        local ok, err = pcall(kept.ping, kept)
        assert.is_false(ok)
        assert.truthy(err:find("connection is closed", 1, true), err)
      else
        assert.is_nil(weak.conn)
      end
      assert.equal(1, seen.count)
      assert.equal(before, fixtures.settled_session_count(before))
      env:close()
    end)
  end
end)
