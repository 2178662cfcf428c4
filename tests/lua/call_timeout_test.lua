-- The connect option call_timeout: a bound on the whole of one call, however the time goes (a
-- server that computes, one that stops answering, rows or results that keep coming). When it
-- passes the call fails with its own message and code, and the session is ended.
local fixtures = require "support.fixtures"
local fake = require "support.fake_server"
local waiters = require "support.waiters"

local abandoned = "Ostrel: Session dropped with an answer left unread; close the connection"

local function timed_out(seconds)
  return "Ostrel: Call timed out after " .. seconds .. " s; the session was closed"
end

-- The time by the server's clock (this machine's), to the microsecond.
local function now()
  return tonumber(fixtures.scalar(fixtures.monitor(), "SELECT UNIX_TIMESTAMP(NOW(6))"))
end

-- Runs fn, asserting it failed with the timeout of seconds, never before that and at most a
-- second after.
local function assert_times_out(seconds, fn)
  local start = now()
  local res, err = fn()
  local took = now() - start
  assert.is_nil(res)
  assert.equal(timed_out(seconds), err)
  assert.is_true(took >= seconds, "the call returned after " .. took .. " s")
  assert.is_true(took <= seconds + 1, "the call took " .. took .. " s")
end

-- Ends what the server still runs for a session whose client left (a SLEEP does not notice).
local function end_on_server(id)
  fixtures.monitor():execute("KILL " .. id)
end

-- The plain lua5.1 and LuaJIT runs take every case; the memory checkers and the other hosts
-- take those that go through the module's own loops, where the time is checked between rows.
local run = os.getenv("OSTREL_TEST_RUN")
local full_run = run == nil or run == "lua5.1" or run == "luajit"
local function it_full(name, fn) if full_run then it(name, fn) end end

local describe_cursor = fixtures.describe_cursor

-- A stream whose second row comes after seconds: the first (wide enough to be sent before the
-- server sleeps) arrives at once.
local function slow_stream(seconds)
  return "SELECT b, SLEEP(s) AS slept FROM (SELECT REPEAT('x', 40000) AS b, 0 AS s" ..
         " UNION ALL SELECT 'y', " .. seconds .. ") AS t"
end

describe("call_timeout", function()
  fixtures.guard(before_each, after_each)

  it("is checked like the other timeouts", function()
    local env = fixtures.env()
    for _, case in ipairs({
      { "soon", "option 'call_timeout': number expected, got string" },
      { 0, "option 'call_timeout': a number of seconds above 0 and at most 2^31 expected" },
      { -1, "option 'call_timeout': a number of seconds above 0 and at most 2^31 expected" },
      { 0 / 0, "option 'call_timeout': a number of seconds above 0 and at most 2^31 expected" },
      { 2147484, "Ostrel: option 'call_timeout': at most 2147483 seconds expected" ..
                 " (the most the client library can hold)" },
    }) do
      local ok, err = pcall(env.connect, env, { database = "x", call_timeout = case[1] })
      assert.is_false(ok)
      assert.truthy(err:find(case[2], 1, true), err)
    end
    env:close()
  end)

  it_full("leaves calls within it as they are, each call with a deadline of its own", function()
    local plain, env = fixtures.connect_with({})
    local bounded = fixtures.connect_with({ call_timeout = 0.5 }, env)
    for _, sql in ipairs({
      "SELECT 1 AS a, NULL AS b, 'text' AS c, 2.5 AS d",
      "SELECT seq, CONCAT('v', seq) AS v FROM seq_1_to_3000",
      "SELECT 1 FROM DUAL WHERE 1 = 0",
      "DO 1",
    }) do
      assert.same(describe_cursor(assert(plain:execute(sql))),
                  describe_cursor(assert(bounded:execute(sql))), sql)
    end
    -- Calls of 0.2 s: together past the bound, each within it.
    for _ = 1, 3 do assert.same({ "0" }, { assert(bounded:execute("SELECT SLEEP(0.2)")):fetch() }) end
    local st = assert(bounded:prepare("SELECT SLEEP(?) AS s"))
    assert.equal("0", (assert(st:execute(0.2)):fetch()))
    assert.equal("0", (assert(st:execute(0.2)):fetch()))
    assert.is_true(bounded:commit())
    assert.is_true(bounded:ping())
    plain:close()
    bounded:close()
    env:close()
  end)

  -- Each case: a call that takes longer than the bound on the real server, blocking; run
  -- returns the call's results and the object whose getlasterror tells.
  local slow_calls = {
    { name = "execute", run = function(conn) return conn, conn:execute("SELECT SLEEP(2)") end },
    { name = "a streamed fetch", run = function(conn)
        local cur = assert(conn:stream(slow_stream(2)))
        assert.equal(40000, #cur:fetch())
        return cur, cur:fetch()
      end },
    { name = "a CALL's later result", options = { multi_statements = true },
      run = function(conn) return conn, conn:execute("SELECT 1; SELECT SLEEP(2)") end },
    { name = "a statement's execute", run = function(conn)
        local st = assert(conn:prepare("SELECT SLEEP(?)"))
        return st, st:execute(2)
      end },
    { name = "executemany", run = function(conn)
        local st = assert(conn:prepare("DO SLEEP(?)"))
        return st, st:executemany({ { 0 }, { 2 } })
      end },
  }
  for _, case in ipairs(slow_calls) do
    it_full("ends " .. case.name .. " that takes longer, and the session with it", function()
      local options = { call_timeout = 0.3 }
      for k, v in pairs(case.options or {}) do options[k] = v end
      local conn, env = fixtures.connect_with(options)
      local id = fixtures.session_id(conn)
      local teller
      assert_times_out(0.3, function()
        local results = { case.run(conn) }
        teller = results[1]
        return results[2], results[3]
      end)
      assert.same({ 3024, "HYT00" }, { teller:getlasterror() })
      local res, err = conn:execute("SELECT 1")
      assert.is_nil(res)
      assert.equal(abandoned, err)
      assert.is_true(conn:close())
      end_on_server(id)
      env:close()
    end)
  end

  it_full("keeps its deadline after other connections' calls ended in errors", function()
    -- Each of these calls raises after it began: what it left must not crowd out a later call.
    local env = fixtures.env()
    local others = {}
    for i = 1, 24 do
      others[i] = fixtures.connect_with({ call_timeout = 30 }, env)
      assert.is_false(pcall(others[i].execute, others[i]))
    end
    local conn = fixtures.connect_with({ call_timeout = 0.3 }, env)
    local id = fixtures.session_id(conn)
    assert_times_out(0.3, function() return conn:execute("SELECT SLEEP(2)") end)
    conn:close()
    end_on_server(id)
    for _, other in ipairs(others) do
      assert.equal("1", (assert(other:execute("SELECT 1")):fetch()))
      other:close()
    end
    env:close()
  end)

  it("takes fractions of a second, rounded up to the millisecond", function()
    local conn, env = fixtures.connect_with({ call_timeout = 0.25 })
    local id = fixtures.session_id(conn)
    assert_times_out(0.25, function() return conn:execute("SELECT SLEEP(2)") end)
    conn:close()
    end_on_server(id)
    env:close()
  end)

  describe("against a server that stops answering or keeps sending", function()
    local env
    before_each(function() env = fixtures.env() end)
    after_each(function() env:close() end)

    local login = fake.login

    it_full("ends a connect that gets no greeting", function()
      local server = fake.start("silent")
      assert_times_out(0.3, function() return env:connect(login(server, { call_timeout = 0.3 })) end)
      assert.same({ 3024, "HYT00" }, { env:getlasterror() })
      fake.stop(server)
    end)

    for _, method in ipairs({ "commit", "ping", "rollback" }) do
      local test = method == "commit" and it or it_full
      test("ends a " .. method .. " that gets no answer", function()
        local server = fake.start("stall")
        local conn = assert(env:connect(login(server, { call_timeout = 0.3 })))
        assert_times_out(0.3, function() return conn[method](conn) end)
        assert.same({ 3024, "HYT00" }, { conn:getlasterror() })
        assert.same({ nil, abandoned }, { conn:ping() })
        conn:close()
        fake.stop(server)
      end)
    end

    it("ends an execute whose rows never end, before they fill the memory", function()
      local server = fake.start("echo")
      local conn = assert(env:connect(login(server, { call_timeout = 0.3 })))
      assert_times_out(0.3, function() return conn:execute("ENDLESS ROWS") end)
      assert.same({ 3024, "HYT00" }, { conn:getlasterror() })
      conn:close()
      fake.stop(server)
    end)

    it("ends the close of a streamed cursor whose rows never end", function()
      local server = fake.start("echo")
      local conn = assert(env:connect(login(server, { call_timeout = 0.3 })))
      local cur = assert(conn:stream("ENDLESS ROWS"))
      assert.is_string(cur:fetch())
      local start = now()
      assert.is_true(cur:close())
      local took = now() - start
      assert.is_true(took >= 0.3 and took <= 1.3, "close took " .. took .. " s")
      assert.same({ nil, abandoned }, { conn:ping() })
      conn:close()
      fake.stop(server)
    end)
  end)

  describe("on an asynchronous connection", function()
    local loops = waiters.available()
    if not full_run then loops = { loops[1] } end
    for _, loop in ipairs(loops) do
      local function run(fn)
        local spawn, go = waiters.loops[loop]()
        spawn(fn)
        go()
      end
      local function options(changes)
        local wait, cancel = waiters[loop]()
        local t = { async = true, waiter = wait, cancel = cancel, call_timeout = 0.3 }
        for k, v in pairs(changes or {}) do t[k] = v end
        return t
      end

      it("is the timeout the waiter gets (" .. loop .. ")", function()
        run(function()
          local conn, env = fixtures.connect_with(options())
          local id = fixtures.session_id(conn)
          assert_times_out(0.3, function() return conn:execute("SELECT SLEEP(2)") end)
          assert.same({ 3024, "HYT00" }, { conn:getlasterror() })
          assert.same({ nil, abandoned }, { conn:execute("SELECT 1") })
          conn:close()
          end_on_server(id)
          env:close()
        end)
      end)

      it_full("bounds each operation on its own: statements, a frozen commit, a connect (" ..
              loop .. ")", function()
        run(function()
          local conn, env = fixtures.connect_with(options())
          local id = fixtures.session_id(conn)
          assert.equal("0", (assert(conn:execute("SELECT SLEEP(0.2)")):fetch()))
          assert.equal("0", (assert(conn:execute("SELECT SLEEP(0.2)")):fetch()))
          local st = assert(conn:prepare("SELECT SLEEP(?)"))
          assert_times_out(0.3, function() return st:execute(2) end)
          conn:close()
          end_on_server(id)

          local server = fake.start("stall")
          conn = assert(env:connect(options(fake.login(server))))
          assert_times_out(0.3, function() return conn:commit() end)
          conn:close()
          fake.stop(server)
          server = fake.start("silent")
          assert_times_out(0.3, function()
            return env:connect(options(fake.login(server)))
          end)
          assert.same({ 3024, "HYT00" }, { env:getlasterror() })
          fake.stop(server)
          env:close()
        end)
      end)
    end
  end)
end)
