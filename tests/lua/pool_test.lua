-- Pools on the single server: the options, the class, reuse and what a release clears, the size
-- limit, release errors, run, transaction (commit, rollback, retry, outcome unknown) and stats.
local fixtures = require "support.fixtures"
local waiters = require "support.waiters"
local settings = fixtures.settings
local unpack = table.unpack or unpack

local made = setmetatable({}, { __mode = "k" })
-- The environment of the pools and the plain connections of this file, not tracked (it stays
-- open); the connections and pools are.
local shared_env = require("ostrelmysql").mysql()

local function plain()
  return (fixtures.connect(shared_env))
end

-- A pool over the test server with changes, tracked: every test must leave it closed.
local function new_pool(changes, env)
  env = env or shared_env
  local options = { database = settings.database, user = settings.user,
                    password = settings.password, host = settings.host, port = settings.port }
  for k, v in pairs(changes or {}) do options[k] = v end
  local pool = env:pool(options)
  made[pool] = true
  return pool, env
end

-- A pool over the stand-in server, tracked.
local function env_pool_over(server, changes)
  local pool = shared_env:pool(require("support.fake_server").login(server, changes))
  made[pool] = true
  return pool
end

-- Stops the process pid (SIGSTOP) and waits until every thread of it has stopped: the signal
-- reaches them one after another, and a thread still running could answer what is sent next.
local function stop_process(pid)
  os.execute("kill -STOP " .. pid)
  for _ = 1, 200 do
    local listing = io.popen("cat /proc/" .. pid .. "/task/*/stat 2>/dev/null")
    local text = listing:read("*a")
    listing:close()
    if text == "" or not text:find("%) [^Tt]") then return end
    os.execute("sleep 0.01")
  end
end

local function thread_id(conn)
  return conn:getinfo().thread_id
end

describe("pools", function()
  fixtures.guard(before_each, after_each)
  after_each(function()
    for pool in pairs(made) do
      assert(tostring(pool):find("(closed)", 1, true), "left open: " .. tostring(pool))
    end
  end)

  it("refuses unknown and ill-typed fields, naming them, before any connect", function()
    local env = shared_env
    local cases = {
      { { size = "3" }, "option 'size': number expected, got string" },
      { { size = 0 }, "option 'size': a whole number from 1 up expected" },
      { { size = 2.5 }, "option 'size': a whole number from 1 up expected" },
      { { idle = -1 }, "option 'idle': a number of seconds from 0 up expected" },
      { { ping_after = {} }, "option 'ping_after': number expected, got table" },
      { { acquire_timeout = 0 }, "option 'acquire_timeout': a number of seconds above 0 expected" },
      { { down_for = 0 / 0 }, "option 'down_for': a number of seconds from 0 up expected" },
      { { balance = "random" }, "option 'balance': 'first' or 'round_robin' expected" },
      { { check = "mysql" }, "option 'check': 'galera' or a function expected, got 'mysql'" },
      { { check = 1 }, "option 'check': 'galera' or a function expected, got number" },
      { { reset = "no" }, "option 'reset': boolean expected, got string" },
      { { hosts = "a" }, "option 'hosts': table expected, got string" },
      { { hosts = {} }, "option 'hosts': a list of at least one node expected" },
      { { hosts = { "a", x = 1 } }, "option 'hosts': a list of at least one node expected" },
      { { hosts = { true } }, "option 'hosts[1]': string or table expected, got boolean" },
      { { hosts = { "a", { port = "1" } } }, "option 'hosts[2].port': number expected, got string" },
      { { hosts = { { port = 70000 } } }, "option 'hosts[1]': port must be an integer from 0 to 65535" },
      { { hosts = { { name = "x" } } }, "option 'hosts[1]': unknown field 'name'" },
      { { colour = "red" }, "unknown option 'colour'" },
      { { port = "x" }, "option 'port': number expected, got string" },
      { { waiter = print }, "option 'waiter': allowed only with 'async'" },
    }
    local before = fixtures.session_count()
    for _, case in ipairs(cases) do
      local options = { user = settings.user, password = settings.password }
      for k, v in pairs(case[1]) do options[k] = v end
      local ok, err = pcall(function() env:pool(options) end)
      assert.is_false(ok)
      assert.equal("bad argument #1 to 'pool' (" .. case[2] .. ")", err:gsub("^[^ ]*:%d+: ", ""))
    end
    local ok, err = pcall(function() env:pool("db") end)
    assert.is_false(ok)
    assert.matches("bad argument #1 to 'pool' %(table expected, got string%)", err)
    assert.equal(before, fixtures.session_count())
  end)

  it("prints as a pool, hides its metatable, and closes once", function()
    local pool = new_pool()
    assert.matches("^MySQL pool %(0?x?%x+%)$", tostring(pool))
    assert.equal("Ostrel: you're not allowed to get this metatable", getmetatable(pool))
    assert.is_true(pool:close())
    assert.is_false(pool:close())
    assert.equal("MySQL pool (closed)", tostring(pool))
    local conn, err = pool:acquire()
    assert.is_nil(conn)
    assert.equal("Ostrel: the pool is closed", err)
    assert.matches("bad argument #1 to 'acquire' %(MySQL pool expected, got table%)",
                   select(2, pcall(function() local _ = pool.acquire({}) end)))
  end)

  it("hands a released connection out again, with nothing of the last session left", function()
    local pool = new_pool({ size = 1 })
    local cases = {
      { "a temporary table", "CREATE TEMPORARY TABLE pool_tmp (x INT)",
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_NAME = 'pool_tmp'" ..
        " AND TABLE_TYPE = 'TEMPORARY'", "0" },
      { "a user variable", "SET @pool_var = 42", "SELECT COALESCE(@pool_var, 'unset')", "unset" },
      { "autocommit = 0", "SET autocommit = 0", "SELECT @@autocommit", "1" },
      { "an open transaction", "START TRANSACTION", "SELECT @@in_transaction", "0" },
      { "a session setting", "SET SESSION sql_mode = 'ANSI_QUOTES'",
        "SELECT @@session.sql_mode = @@global.sql_mode", "1" },
    }
    local id
    for _, case in ipairs(cases) do
      local conn = assert(pool:acquire())
      id = id or thread_id(conn)
      assert.equal(id, thread_id(conn), case[1])  -- the same session each time
      assert(conn:execute(case[2]))
      pool:release(conn)
      conn = assert(pool:acquire())
      assert.equal(case[4], fixtures.scalar(conn, case[3]), case[1])
      pool:release(conn)
    end
    local stats = pool:stats()
    assert.equal(1, stats.created)
    assert.equal(0, stats.closed)
    assert.is_true(pool:close())
  end)

  it("rolls back an open transaction also with reset = false, which keeps the session",
     function()
    local setup = plain()
    assert(setup:execute("CREATE TABLE IF NOT EXISTS pool_rows (id INT PRIMARY KEY)"))
    setup:close()
    local pool = new_pool({ reset = false })
    local conn = assert(pool:acquire())
    assert(conn:execute("DELETE FROM pool_rows"))
    assert(conn:execute("SET @kept = 'yes'"))
    assert.is_true(conn:setautocommit(false))
    assert.equal(1, conn:execute("INSERT INTO pool_rows VALUES (1)"))
    pool:release(conn)
    conn = assert(pool:acquire())
    assert.equal("yes", fixtures.scalar(conn, "SELECT @kept"))
    assert.equal("0", fixtures.scalar(conn, "SELECT COUNT(*) FROM pool_rows"))
    assert(conn:execute("DROP TABLE pool_rows"))
    pool:release(conn)
    assert.is_true(pool:close())
  end)

  it("fails at once when full, and a collected connection frees its slot", function()
    local pool = new_pool({ size = 2 })
    local a, b = assert(pool:acquire()), assert(pool:acquire())
    local c, err = pool:acquire()
    assert.is_nil(c)
    assert.equal("Ostrel: the pool is full: all 2 of its connections are in use", err)
    assert.same({ 2, 0, 2 }, { pool:stats().open, pool:stats().idle, pool:stats().in_use })
    pool:release(a)
    c = assert(pool:acquire())  -- a's session, again
    b = nil
    collectgarbage()
    collectgarbage()
    local d = assert(pool:acquire())
    assert.equal(2, pool:stats().in_use)
    pool:release(c)
    pool:release(d)
    assert.is_true(pool:close())
    assert.same({ 0, 0, 0 }, { pool:stats().open, pool:stats().idle, pool:stats().in_use })
  end)

  it("refuses a connection of another pool, one released twice, and anything else", function()
    local pool, other = new_pool(), new_pool()
    local conn = assert(pool:acquire())
    local outsider = plain()
    local cases = {
      { other, conn, "Ostrel: the connection does not come from this pool" },
      { pool, outsider, "Ostrel: the connection does not come from this pool" },
      { pool, "conn", "MySQL connection expected, got string" },
    }
    for _, case in ipairs(cases) do
      local ok, err = pcall(function() case[1]:release(case[2]) end)
      assert.is_false(ok)
      assert.matches("bad argument #1 to 'release' %(" .. case[3]:gsub("%p", "%%%0") .. "%)$", err)
    end
    pool:release(conn)
    local ok, err = pcall(function() pool:release(conn) end)
    assert.is_false(ok)
    assert.matches("bad argument #1 to 'release' %(Ostrel: the connection was released already%)$",
                   err)
    outsider:close()
    pool:close()
    other:close()
  end)

  it("forgets a connection that was closed, killed or dropped", function()
    local pool = new_pool()
    local conn = assert(pool:acquire())
    local first = thread_id(conn)
    fixtures.kill(conn)
    assert.is_nil(conn:execute("SELECT 1"))  -- a connection-level error
    pool:release(conn)
    assert.equal("MySQL connection (closed)", tostring(conn))
    conn = assert(pool:acquire())
    assert.not_equal(first, thread_id(conn))
    conn:close()
    pool:release(conn)
    local stats = pool:stats()
    assert.same({ 2, 2, 0 }, { stats.created, stats.closed, stats.open })
    assert.is_true(pool:close())
  end)

  it("closes idle connections at close and in-use ones at their release", function()
    local pool = new_pool()
    local a, b = assert(pool:acquire()), assert(pool:acquire())
    pool:release(a)
    assert.is_true(pool:close())
    assert.equal("MySQL connection (closed)", tostring(a))
    assert.is_true(b:ping())
    pool:release(b)
    assert.equal("MySQL connection (closed)", tostring(b))
  end)

  it("closes what it handed out when collected", function()
    local conn = assert(new_pool():acquire())
    collectgarbage()
    collectgarbage()
    assert.equal("MySQL connection (closed)", tostring(conn))
  end)

  it("stays whole when finalizers release, close and collect during its methods", function()
    -- Through the steps that talk to the server (a ping, a reset at each release), and through
    -- the quick ones that keep a settled connection as it is.
    for _, extra in ipairs({ { ping_after = 0 }, { reset = false } }) do
      local pool = new_pool({ size = 4, ping_after = extra.ping_after, reset = extra.reset })
      local held = {}
      local ok, err = pcall(function()
        collectgarbage("setpause", 0)
        collectgarbage("setstepmul", 100000)
        for i = 1, 40 do
          local conn = pool:acquire()
          if conn then held[#held + 1] = conn end
          -- Finalizers that act in the middle of the next pool method.
          local victim = table.remove(held, 1)
          if victim and i % 3 == 0 then
            fixtures.on_collect(function() pcall(pool.release, pool, victim) end)
          elseif victim and i % 3 == 1 then
            fixtures.on_collect(function() victim:close() end)
          elseif victim then
            pool:release(victim)
          end
          if i % 7 == 0 then fixtures.on_collect(function() pool:stats() end) end
          -- Also inside a run's function: a nested run, and a release of the run's own
          -- connection, while the run holds it.
          if i % 5 == 0 then
            fixtures.on_collect(function() pcall(pool.run, pool, function(c) return c:ping() end) end)
          end
          assert(pool:run(function(c)
            if i % 11 == 0 then pool:release(c) end
            return c:ping()
          end) or true)
        end
      end)
      collectgarbage("setpause", 200)
      collectgarbage("setstepmul", 200)
      assert(ok, err)
      collectgarbage()
      collectgarbage()
      for _, conn in ipairs(held) do pool:release(conn) end
      local stats = pool:stats()
      assert.equal(stats.open, stats.idle + stats.in_use)
      assert.equal(0, stats.in_use)
      assert(stats.open <= 4)
      -- Every idle connection it keeps works.
      local got = {}
      for i = 1, stats.idle do
        got[i] = assert(pool:acquire())
        assert.is_true(got[i]:ping())
      end
      for _, conn in ipairs(got) do pool:release(conn) end
      assert.is_true(pool:close())
    end
  end)

  it("runs a function with a connection and releases it, also when it raises", function()
    -- With reset, a release talks to the server; without, a settled connection is kept as is.
    for _, reset in ipairs({ true, false }) do
      local pool = new_pool({ size = 1, reset = reset })
      assert.same({ "1", "x", 3 }, { pool:run(function(conn, a, b)
        return fixtures.scalar(conn, "SELECT 1"), a, b
      end, "x", 3) })
      assert.equal(3, select("#", pool:run(function() return nil, nil, nil end)))
      assert.equal(0, select("#", pool:run(function() end)))
      local ok, err = pcall(pool.run, pool, function(conn)
        assert(conn:execute("SET @left = 1"))
        error("boom", 0)
      end)
      assert.is_false(ok)
      assert.equal("boom", err)
      local raised = {}
      assert.equal(raised, select(2, pcall(pool.run, pool, function() error(raised) end)))
      local stats = pool:stats()
      assert.same({ 0, 1 }, { stats.in_use, stats.idle })
      assert.equal(not reset and "1" or nil,
                   pool:run(function(conn) return fixtures.scalar(conn, "SELECT @left") end))
      -- Many results pass through whole, with room for the release after them (here one that
      -- rolls back); past what a stack can hold, run releases the connection and says so.
      local many = {}
      for i = 1, 250 do many[i] = i end
      local function open_transaction(conn)
        assert(conn:execute("START TRANSACTION"))
        return unpack(many)
      end
      local back = { pool:run(function() return unpack(many) end) }
      assert.equal(250, #back)
      assert.equal(250, back[250])
      back = { pool:run(open_transaction) }  -- (a connection kept as it is, to begin with)
      assert.same(many, back)
      for i = 251, 7995 do many[i] = i end
      pool:run(function() end)
      local ok_many, got = pcall(function() return select("#", pool:run(open_transaction)) end)
      assert(ok_many and got == 7995 or
             tostring(got):find("Ostrel: the function given to run returned too many values", 1,
                                true), tostring(got))
      assert.same({ 0, 1 }, { pool:stats().in_use, pool:stats().idle })
      assert.is_false(pool:run(function(conn) return conn:getinfo().in_transaction end))
      assert.matches("bad argument #1 to 'run' %(function expected, got nil%)",
                     select(2, pcall(function() pool:run() end)))
      assert.matches("bad argument #1 to 'run' %(function expected, got table%)",
                     select(2, pcall(function() pool:run({}) end)))
      assert.is_true(pool:close())
    end
  end)

  it("never retries a COMMIT that timed out: its outcome is unknown", function()
    local fake = require "support.fake_server"
    local server = fake.start("no_commit")
    local pool = env_pool_over(server, { call_timeout = 0.5, reset = false })
    local ran = 0
    local res, err = pool:transaction(function(conn)
      ran = ran + 1
      return conn:execute("SELECT 1")
    end)
    assert.is_nil(res)
    assert.equal("Ostrel: Transaction outcome unknown: the connection failed during COMMIT." ..
                 " MySQL: Call timed out after 0.5 s; the session was closed", err)
    assert.same({ 8007, "08007" }, { pool:getlasterror() })
    assert.equal(1, ran)
    assert.same({ 0, 0 }, { pool:stats().open, pool:stats().retries })
    pool:close()
    local log = fake.stop(server)
    local _, commits = log:gsub("not answering COMMIT", "")
    assert.equal(1, commits)
  end)

  describe("transaction", function()
    local pool
    before_each(function()
      local conn = plain()
      assert(conn:execute("DROP TABLE IF EXISTS pool_counter"))
      assert(conn:execute("CREATE TABLE pool_counter (id INT PRIMARY KEY, n INT) ENGINE=InnoDB"))
      assert(conn:execute("INSERT INTO pool_counter VALUES (1, 0)"))
      conn:close()
      pool = new_pool({ read_timeout = 2 })
    end)
    after_each(function()
      pool:close()
      local conn = plain()
      conn:execute("DROP TABLE IF EXISTS pool_counter")
      conn:close()
    end)
    local function counter()
      return pool:run(function(conn)
        return fixtures.scalar(conn, "SELECT n FROM pool_counter WHERE id = 1")
      end)
    end
    local function bump(conn)
      return conn:execute("UPDATE pool_counter SET n = n + 1 WHERE id = 1")
    end

    it("commits when fn returns true-ish and rolls back otherwise", function()
      assert.same({ 1, "more" }, { pool:transaction(function(conn)
        return bump(conn), "more"
      end) })
      assert.same({ false, "no" }, { pool:transaction(function(conn)
        bump(conn)
        return false, "no"
      end) })
      local ok, err = pcall(pool.transaction, pool, function(conn)
        bump(conn)
        error("raised", 0)
      end)
      assert.same({ false, "raised" }, { ok, err })
      assert.equal("1", counter())
      assert.equal(0, pool:stats().retries)
    end)

    it("retries a conflict, up to retries times", function()
      local calls = 0
      local function conflicting(times)
        return function(conn)
          calls = calls + 1
          assert(bump(conn))
          if calls <= times then
            return conn:execute("SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213," ..
                                " MESSAGE_TEXT = 'Deadlock found'")
          end
          return true
        end
      end
      assert.is_true(pool:transaction(conflicting(2)))
      assert.equal(3, calls)
      assert.equal("1", counter())
      calls = 0
      local ok, err = pool:transaction(conflicting(5), { retries = 1 })
      assert.is_nil(ok)
      assert.equal("Ostrel: Error executing query. MySQL: Deadlock found", err)
      assert.equal(2, calls)
      assert.equal("1", counter())
      assert.equal(3, pool:stats().retries)
      for _, case in ipairs({ { { retries = -1 }, "option 'retries': a whole number from 0 up expected" },
                              { { tries = 1 }, "unknown option 'tries'" },
                              { 3, "table expected, got number" } }) do
        local raised, message = pcall(function() pool:transaction(function() end, case[1]) end)
        assert.is_false(raised)
        assert.matches("bad argument #2 to 'transaction' %(" .. case[2]:gsub("%p", "%%%0") .. "%)",
                       message)
      end
    end)

    it("retries on a fresh connection when the session failed before COMMIT", function()
      local calls = 0
      assert.is_true(pool:transaction(function(conn)
        calls = calls + 1
        assert(bump(conn))
        if calls == 1 then fixtures.kill(conn) end
        return bump(conn)
      end) == 1)
      assert.equal(2, calls)
      assert.equal("2", counter())
      assert.equal(1, pool:stats().retries)
    end)

    it("never retries a COMMIT that got no answer, and says so", function()
      -- The server frozen once the work is done: the COMMIT is sent and its answer never comes.
      local pid = assert(io.open(settings.server_dir .. "/mysqld.pid")):read("*l")
      assert.matches("^%d+$", pid)
      local calls = 0
      local done, ok, err = pcall(pool.transaction, pool, function(conn)
        calls = calls + 1
        assert(bump(conn))
        stop_process(pid)
        return true
      end)
      os.execute("kill -CONT " .. pid)  -- whatever happened: the tests after this one need the server
      assert(done, ok)
      assert.is_nil(ok)
      assert.matches("^Ostrel: Transaction outcome unknown: the connection failed during COMMIT%." ..
                     " MySQL: .", err)
      assert.same({ 8007, "08007" }, { pool:getlasterror() })
      assert.equal(1, calls)
      assert.equal(0, pool:stats().retries)
      -- The COMMIT was in the socket when the server stopped: it runs once the server resumes.
      local conn = plain()
      local n
      for _ = 1, 100 do
        n = fixtures.scalar(conn, "SELECT n FROM pool_counter WHERE id = 1")
        if n == "1" then break end
        fixtures.scalar(conn, "SELECT SLEEP(0.02)")
      end
      assert.equal("1", n)
      conn:close()
    end)
  end)

  -- With reset = false a release that has nothing to undo keeps the connection as it is; the
  -- rules of reuse are the same either way.
  for _, reset in ipairs({ true, false }) do
    it("closes what was idle too long, pings what was idle a while, forgets what a user closed" ..
       " (reset = " .. tostring(reset) .. ")", function()
      local function sleep(seconds) os.execute(("sleep %.2f"):format(seconds)) end
      -- Idle longer than `idle`: closed by the next acquire, which opens another.
      local pool = new_pool({ idle = 0.2, reset = reset })
      local old = assert(pool:acquire())
      local id = thread_id(old)
      pool:release(old)
      local conn = assert(pool:acquire())
      assert.equal(old, conn)  -- right away: the same connection
      pool:release(conn)
      sleep(0.3)
      conn = assert(pool:acquire())
      assert.not_equal(id, thread_id(conn))
      assert.equal("MySQL connection (closed)", tostring(old))
      assert.same({ 2, 1 }, { pool:stats().created, pool:stats().closed })
      pool:release(conn)
      assert.is_true(pool:close())

      -- Idle longer than ping_after: pinged first, and forgotten when its session is gone.
      pool = new_pool({ ping_after = 0.2, reset = reset })
      old = assert(pool:acquire())
      id = thread_id(old)
      pool:release(old)
      assert(fixtures.monitor():execute("KILL " .. id))  -- its session ends while it is idle
      sleep(0.3)
      conn = assert(pool:acquire())
      assert.not_equal(id, thread_id(conn))
      assert.equal("MySQL connection (closed)", tostring(old))
      -- Closed by its user once released: forgotten at the next acquire.
      pool:release(conn)
      conn:close()
      local other = assert(pool:acquire())
      assert.not_equal(conn, other)
      assert.same({ 3, 2, 1 }, { pool:stats().created, pool:stats().closed, pool:stats().open })
      pool:release(other)
      assert.is_true(pool:close())
    end)
  end

  it("takes the nodes in turn with balance = 'round_robin'", function()
    local node = { host = settings.host, port = settings.port }
    local pool = new_pool({ hosts = { node, node }, balance = "round_robin", reset = false })
    local a, b = assert(pool:acquire()), assert(pool:acquire())
    pool:release(a)
    pool:release(b)
    -- Each acquire starts at the next node, and takes the connection idle there.
    for _, expected in ipairs({ { a, 1 }, { b, 2 }, { a, 1 }, { b, 2 } }) do
      local conn = assert(pool:acquire())
      assert.equal(expected[1], conn)
      local nodes = pool:stats().nodes
      assert.equal(0, nodes[expected[2]].idle)
      assert.equal(1, nodes[3 - expected[2]].idle)
      pool:release(conn)
    end
    assert.is_true(pool:close())
  end)

  it("gives its counts and the state of each node", function()
    local env = shared_env
    local pool = new_pool({ hosts = { "127.0.0.1:1", { host = settings.host, port = settings.port } },
                            down_for = 60 }, env)
    local conn = assert(pool:acquire())
    local stats = pool:stats()
    assert.same({ 1, 0, 1, 0, 1, 0 }, { stats.open, stats.idle, stats.in_use, stats.waiting,
                                       stats.created, stats.closed })
    assert.equal("127.0.0.1:1", stats.nodes[1].name)
    assert.equal("down", stats.nodes[1].state)
    assert.is_true(stats.nodes[1].retry_in > 50)
    assert.matches("^Ostrel: Error connecting to database%. MySQL: .", stats.nodes[1].last_error)
    assert.equal("up", stats.nodes[2].state)
    pool:release(conn)
    assert.is_true(pool:close())

    -- Every node down: the message names the last node's failure.
    pool = new_pool({ hosts = { "127.0.0.1:1", "127.0.0.1:2" } }, env)
    local none, err = pool:acquire()
    assert.is_nil(none)
    assert.matches("^Ostrel: no node of the pool could be used; the last failure %(127%.0%.0%.1:2%):" ..
                   " Error connecting to database%. MySQL: .", err)
    assert.equal(2002, (pool:getlasterror()))
    none, err = pool:acquire()  -- both skipped now, the message kept
    assert.matches("%(127%.0%.0%.1:1%): Error connecting", err)
    assert.is_true(pool:close())
  end)

  for _, loop in ipairs(waiters.available()) do
    describe("asynchronous, under " .. loop, function()
      local function async_pool(changes)
        local wait, cancel = waiters[loop]()
        local options = { async = true, waiter = wait, cancel = cancel }
        for k, v in pairs(changes or {}) do options[k] = v end
        return new_pool(options)
      end

      it("hands connections to waiting coroutines in their order of arrival", function()
        local spawn, run, _, sleep = waiters.loops[loop]()
        local pool = async_pool({ size = 1 })
        local arrived, got, most_waiting = {}, {}, 0
        for i = 1, 6 do
          spawn(function()
            arrived[#arrived + 1] = i
            assert.is_true(pool:run(function(conn)
              got[#got + 1] = i
              most_waiting = math.max(most_waiting, pool:stats().waiting)
              assert(conn:execute("SELECT SLEEP(0.05)"))
              return true
            end))
          end)
        end
        run()
        -- The first to come connects; the others wait, and get the connection in turn.
        assert.equal(6, #arrived)
        assert.same(arrived, got)
        assert.equal(5, most_waiting)
        local stats = pool:stats()
        assert.same({ 1, 1, 0, 0 }, { stats.created, stats.idle, stats.in_use, stats.waiting })
        assert.is_true(pool:close())
        run()  -- the loop lets go of the descriptors the close cancelled
      end)

      it("gives up after acquire_timeout, and fails waiters when closed", function()
        local spawn, run, now = waiters.loops[loop]()
        local pool = async_pool({ size = 1, acquire_timeout = 0.3 })
        local held, result, closed
        spawn(function()
          held = assert(pool:acquire())
          local started = now()
          local conn, err = pool:acquire()
          result = { conn, err, now() - started }
          -- A waiter of a pool closed meanwhile.
          spawn(function() closed = { pool:acquire() } end)
          spawn(function() pool:close() end)
        end)
        run()
        assert.is_nil(result[1])
        assert.equal("Ostrel: the pool is full: no connection was released within the" ..
                     " acquire timeout (0.3 s)", result[2])
        assert(result[3] >= 0.29 and result[3] < 10, "waited " .. result[3])
        assert.same({ nil, "Ostrel: the pool is closed" }, closed)
        pool:release(held)
        assert.equal("MySQL connection (closed)", tostring(held))
        run()
      end)

      it("runs transactions with the connection's waiter", function()
        local spawn, run = waiters.loops[loop]()
        local pool = async_pool({ size = 3 })
        local setup = plain()
        assert(setup:execute("CREATE TABLE IF NOT EXISTS pool_async (id INT PRIMARY KEY, n INT)"))
        assert(setup:execute("REPLACE INTO pool_async VALUES (1, 0)"))
        for _ = 1, 6 do
          spawn(function()
            assert.is_true(pool:transaction(function(conn)
              return conn:execute("UPDATE pool_async SET n = n + 1 WHERE id = 1") == 1
            end))
          end)
        end
        run()
        assert.equal("6", fixtures.scalar(setup, "SELECT n FROM pool_async"))
        assert(setup:execute("DROP TABLE pool_async"))
        setup:close()
        assert.is_true(pool:close())
        run()
      end)
    end)
  end
end)
