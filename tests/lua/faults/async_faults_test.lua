-- Server faults met by asynchronous connections, inside an event loop (cqueues, else luv):
-- the session killed by an administrator and a statement interrupted by one, the server
-- stopped during a statement, a frozen server with a read timeout. Each time the call fails
-- as its blocking form fails, with nil and its message; the loop goes on meanwhile; a commit
-- that did not reach the server never reads as done.
--
-- The restart needs the private server of tools/dev-server (OSTREL_TEST_SERVER_DIR); against
-- any other server that test is left pending.
local fixtures = require "support.fixtures"
local waiters = require "support.waiters"
local fake = require "support.fake_server"
local settings = fixtures.settings

local unpack = table.unpack or unpack

local loop = waiters.available()[1]
local faults = require "support.faults"
local quote = faults.quote
local server_running, start_server = faults.server_running, faults.start_server
local when_sleeping, wait_for_file, rows = faults.when_sleeping, faults.wait_for_file, faults.rows
local failing_calls = faults.failing_calls

local function temp_name()
  local name = os.tmpname()
  os.remove(name)
  return name
end

-- Runs fn in a coroutine of the loop, with a ticker beside it; returns fn's results and the
-- ticks counted while fn ran.
local function in_loop(fn)
  local spawn, run, now, sleep = waiters.loops[loop]()
  local results, finished, ticks = nil, false, 0
  local deadline = now() + 60  -- should fn fail, the ticker still stops
  spawn(function()
    results = { fn() }
    finished = true
  end)
  spawn(function()
    while not finished and now() < deadline do
      sleep(0.05)
      ticks = ticks + 1
    end
  end)
  run()
  return results, ticks
end

local function async_connect(env, changes)
  local wait, cancel = waiters[loop]()
  local t = { database = settings.database, user = settings.user, password = settings.password,
              host = settings.host, port = settings.port, async = true, waiter = wait,
              cancel = cancel }
  for k, v in pairs(changes or {}) do t[k] = v end
  return env:connect(t)
end

local function check_session_gone(conn)
  for _, case in ipairs(failing_calls) do
    for round = 1, 2 do
      local ok, err = conn[case[1]](conn, unpack(case[2]))
      assert(ok == nil, ("%s (round %d) returned %s"):format(case[1], round, tostring(ok)))
      assert.matches(case[3], err)
    end
  end
end

describe("server faults on asynchronous connections", function()
  if not loop then
    it("needs cqueues or luv", function() pending("neither cqueues nor luv is installed") end)
    return
  end
  before_each(function()
    if settings.server_dir and not server_running() then start_server() end
  end)
  fixtures.guard(before_each, after_each)
  if loop == "luv" then after_each(function() require("luv").run() end) end

  setup(function()
    local conn, env = fixtures.connect()
    assert(conn:execute("DROP TABLE IF EXISTS async_faults_rows"))
    assert(conn:execute("CREATE TABLE async_faults_rows (id INT PRIMARY KEY) ENGINE=InnoDB"))
    conn:close()
    env:close()
  end)

  teardown(function()
    if settings.server_dir and not server_running() then start_server() end
    local conn, env = fixtures.connect()
    conn:execute("DROP TABLE IF EXISTS async_faults_rows")
    conn:close()
    env:close()
  end)

  -- The calls interrupted: each arms the interruption (once the session sleeps, it comes) at
  -- the moment the call that waits is to be made.
  local calls = {
    execute = function(conn, arm)
      arm()
      return conn:execute("SELECT SLEEP(20) FROM seq_1_to_2")
    end,
    stream = function(conn, arm)
      arm()
      local cur, err = conn:stream("SELECT SLEEP(20) FROM seq_1_to_2")
      if not cur then return cur, err end
      local ok, failure = cur:fetch()
      assert.is_true(cur:close())
      return ok, failure
    end,
    ["a streamed fetch"] = function(conn, arm)
      local cur = assert(conn:stream("SELECT SLEEP(IF(seq = 1, 0, 20)), REPEAT('x', 40000) FROM seq_1_to_2"))
      assert.equal("0", cur:fetch())
      arm()
      local ok, err = cur:fetch()
      assert.is_true(cur:close())
      return ok, err
    end,
    ["a statement's execute"] = function(conn, arm)
      local st = assert(conn:prepare("SELECT SLEEP(?) FROM seq_1_to_2"))
      arm()
      local ok, err = st:execute(20)
      assert.is_true(st:close())
      return ok, err
    end,
  }
  local killed_query = "^Ostrel: Error [a-z]+ [a-z]+%. MySQL: Query execution was interrupted$"
  local interruptions = {
    { "KILL QUERY", "execute", "^Ostrel: Error retrieving result%. MySQL: Query execution was interrupted$",
      function(conn) assert.is_true(conn:ping()) end },
    { "KILL", "execute", "^Ostrel: Error [a-z]+ [a-z]+%. MySQL: .", check_session_gone },
    { "KILL QUERY", "stream", killed_query, function(conn) assert.is_true(conn:ping()) end },
    { "KILL QUERY", "a statement's execute", killed_query,
      function(conn) assert.is_true(conn:ping()) end },
    { "KILL", "a streamed fetch", "^Ostrel: Error fetching row%. MySQL: .", check_session_gone },
  }
  for _, case in ipairs(interruptions) do
    local command, call, pattern, check_after = case[1], calls[case[2]], case[3], case[4]
    it("fails " .. case[2] .. " in flight on " .. command .. " while the loop goes on", function()
      local env = fixtures.env()
      local done = temp_name()
      local results, ticks = in_loop(function()
        local conn = assert(async_connect(env))
        local id = fixtures.session_id(conn)
        local ok, err = call(conn, function()
          when_sleeping(id, "CLIENT -e '" .. command .. " " .. id .. "'", done)
        end)
        check_after(conn)
        assert.is_true(conn:close())
        return ok, err
      end)
      wait_for_file(done)
      assert.is_nil(results[1])
      assert.matches(pattern, results[2])
      assert.is_true(ticks >= 2, "ticks: " .. ticks)
      env:close()
    end)
  end

  it("never reports a commit done on a killed session", function()
    local env = fixtures.env()
    local results = in_loop(function()
      local conn = assert(async_connect(env))
      assert.is_true(conn:setautocommit(false))
      assert.equal(1, conn:execute("INSERT INTO async_faults_rows VALUES (1)"))
      fixtures.kill(conn)
      local ok, err = conn:commit()
      assert.is_true(conn:close())
      return ok, err
    end)
    assert.is_nil(results[1])
    assert.matches("^Ostrel: Error committing transaction%. MySQL: .", results[2])
    assert.same({}, rows("SELECT * FROM async_faults_rows"))
    env:close()
  end)

  it("fails a statement and the commit across a server stop, without reconnecting", function()
    if not settings.server_dir then pending("needs the private server of tools/dev-server") return end
    local env = fixtures.env()
    local done = temp_name()
    local conn
    local results = in_loop(function()
      conn = assert(async_connect(env))
      local busy = assert(async_connect(env))
      assert.is_true(conn:setautocommit(false))
      assert.equal(1, conn:execute("INSERT INTO async_faults_rows VALUES (2)"))
      when_sleeping(fixtures.session_id(busy), faults.dev_server .. " stop " .. quote(settings.server_dir), done)
      local ok, err = busy:execute("SELECT SLEEP(20)")
      assert.is_true(busy:close())
      return ok, err
    end)
    wait_for_file(done)
    assert.is_nil(results[1])
    assert.matches("^Ostrel: Error executing query%. MySQL: .", results[2])
    local commit = in_loop(function() return conn:commit() end)
    assert.is_nil(commit[1])
    assert.matches("^Ostrel: Error committing transaction%. MySQL: .", commit[2])
    start_server()
    in_loop(function() check_session_gone(conn) end)
    assert.is_true(conn:close())
    assert.same({}, rows("SELECT * FROM async_faults_rows WHERE id = 2"))
    env:close()
  end)

  for _, case in ipairs({
    { "a statement", "execute", "^Ostrel: Error executing query%. MySQL: ." },
    { "a prepare", "prepare", "^Ostrel: Error preparing statement%. MySQL: ." },
  }) do
    it("ends " .. case[1] .. " to a frozen server after its read timeout while the loop goes on", function()
      local server = fake.start("stall")
      finally(function() fake.stop(server) end)
      local env = fixtures.env()
      local _, _, now = waiters.loops[loop]()
      local elapsed
      local results, ticks = in_loop(function()
        local conn = assert(async_connect(env, { host = server.host, port = server.port,
                                                 user = "u", password = "p", database = "d",
                                                 read_timeout = 1 }))
        local started = now()
        local ok, err = conn[case[2]](conn, "SELECT 1")
        elapsed = now() - started
        local closed = conn:close()
        return ok, err, closed
      end)
      assert.is_nil(results[1])
      assert.matches(case[3], results[2])
      assert.is_true(results[3])
      assert.is_true(elapsed > 0.8 and elapsed < 3, ("took %.3f s"):format(elapsed))
      assert.is_true(ticks >= 10, "ticks: " .. ticks)
      env:close()
    end)
  end

  it("fails a streamed fetch whose row does not come within the read timeout", function()
    local env = fixtures.env()
    local _, _, now = waiters.loops[loop]()
    local elapsed, id
    local results, ticks = in_loop(function()
      local conn = assert(async_connect(env, { read_timeout = 1 }))
      id = fixtures.session_id(conn)
      local cur = assert(conn:stream("SELECT seq, SLEEP(IF(seq = 2, 30, 0)), REPEAT('x', 40000) FROM seq_1_to_2"))
      assert.equal("1", cur:fetch())
      local started = now()
      local ok, err = cur:fetch()
      elapsed = now() - started
      local code = cur:getlasterror()
      assert.is_true(cur:close())
      assert.is_true(conn:close())
      return ok, err, code
    end)
    assert(fixtures.monitor():execute("KILL " .. id))  -- the server side still sleeps
    assert.is_nil(results[1])
    assert.matches("^Ostrel: Error fetching row%. MySQL: .", results[2])
    assert.equal(2013, results[3])
    assert.is_true(elapsed > 0.8 and elapsed < 3, ("took %.3f s"):format(elapsed))
    assert.is_true(ticks >= 10, "ticks: " .. ticks)
    env:close()
  end)
end)
