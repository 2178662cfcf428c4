-- Server faults: a session killed by an administrator, the server stopped in the middle of a
-- session (and while a statement runs) and started again, a statement interrupted by the
-- server. Afterwards every call on the broken session fails with nil and a message (or raises
-- the misuse error), nothing hangs, close still works, new connections work once the server is
-- back, and a commit that did not happen is never reported as done.
--
-- The restarts need the private server of tools/dev-server (OSTREL_TEST_SERVER_DIR); against
-- any other server those tests are left pending.
local fixtures = require "support.fixtures"
local settings = fixtures.settings

local unpack = table.unpack or unpack

local server_dir = settings.server_dir
local faults = require "support.faults"
local quote, pause = faults.quote, faults.pause
local server_running, start_server, stop_server = faults.server_running, faults.start_server,
                                                 faults.stop_server
local when_sleeping, wait_for_file, rows = faults.when_sleeping, faults.wait_for_file, faults.rows
local failing_calls = faults.failing_calls

-- Waits (bounded) until the server no longer lists the session id.
local function wait_session_gone(id)
  for _ = 1, 200 do
    local listed = fixtures.scalar(fixtures.monitor(),
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " .. id)
    if listed == "0" then return end
    pause()
  end
  error("session " .. id .. " is still listed")
end

-- Every method of conn, whose session is gone: the server-bound ones fail with nil and their
-- message (twice: the client knows the session is gone the second time), the client-side ones
-- still answer, and misuse still raises.
local function check_session_gone(conn)
  for _, case in ipairs(failing_calls) do
    local method, args, pattern = case[1], case[2], case[3]
    for round = 1, 2 do
      local ok, err = conn[method](conn, unpack(args))
      assert(ok == nil, ("%s (round %d) returned %s"):format(method, round, tostring(ok)))
      assert.matches(pattern, err)
    end
  end
  assert.equal("it\\'s", conn:escape("it's"))
  assert.is_number(conn:getlastautoid())
  assert.error_matches(function() conn:execute() end, "string expected, got no value", 1, true)
end

-- The rest of a stored result (rows first..last of seq_1_to_<last>) stays readable: it lives
-- on the client side.
local function check_stored_rows(cur, first, last)
  assert.equal(last, cur:numrows())
  for n = first, last do assert.equal(tostring(n), cur:fetch()) end
  assert.is_nil(cur:fetch())
  assert.same({ "seq" }, cur:getcolnames())
  assert.is_true(cur:close())
end

describe("server faults", function()
  -- Before the leak check's own before_each, which needs the server.
  before_each(function()
    if server_dir and not server_running() then start_server() end
  end)
  fixtures.guard(before_each, after_each)

  setup(function()
    local conn, env = fixtures.connect()
    assert(conn:execute("DROP TABLE IF EXISTS faults_rows"))
    assert(conn:execute("CREATE TABLE faults_rows (id INT PRIMARY KEY, note VARCHAR(20))" ..
                        " ENGINE=InnoDB"))
    conn:close()
    env:close()
  end)

  teardown(function()
    -- Whatever happened above, leave the server running for the files after this one.
    if server_dir and not server_running() then start_server() end
    local conn, env = fixtures.connect()
    conn:execute("DROP TABLE IF EXISTS faults_rows")
    conn:close()
    env:close()
  end)

  it("fails every call on a session killed by an administrator and keeps its commit undone",
     function()
    local conn, env = fixtures.connect()
    assert.is_true(conn:setautocommit(false))
    assert.equal(1, conn:execute("INSERT INTO faults_rows VALUES (1, 'killed')"))
    local cur = assert(conn:execute("SELECT seq FROM seq_1_to_3"))
    assert.equal("1", cur:fetch())
    local id = fixtures.session_id(conn)

    fixtures.kill(conn)
    wait_session_gone(id)
    local ok, err = conn:commit()
    assert.is_nil(ok)
    assert.matches("^Ostrel: Error committing transaction%. MySQL: .", err)
    check_session_gone(conn)
    check_stored_rows(cur, 2, 3)
    assert.is_true(conn:close())
    assert.is_false(conn:close())
    assert.error_matches(function() conn:ping() end, "(connection is closed)", 1, true)

    -- The environment still connects, and the row never arrived.
    local again = assert(env:connect(settings.database, settings.user, settings.password,
                                     settings.host, settings.port))
    assert.same({}, fixtures.rows(again, "SELECT * FROM faults_rows WHERE id = 1"))
    again:close()
    env:close()
  end)

  it("survives a large write into a session the server has closed", function()
    -- The first write after the kill meets a socket closed at the other end: it must come
    -- back as an error, not as a signal that ends the process.
    local conn, env = fixtures.connect()
    local id = fixtures.session_id(conn)
    fixtures.kill(conn)
    wait_session_gone(id)
    local ok, err = conn:execute("SELECT '" .. ("x"):rep(4 * 1024 * 1024) .. "'")
    assert.is_nil(ok)
    assert.matches("^Ostrel: Error executing query%. MySQL: .", err)
    ok, err = conn:execute("SELECT '" .. ("x"):rep(4 * 1024 * 1024) .. "'")
    assert.is_nil(ok)
    assert.matches("^Ostrel: Error executing query%. MySQL: .", err)
    assert.is_true(conn:close())
    env:close()
  end)

  -- A running statement ended by an administrator: KILL QUERY ends only the statement (the
  -- server has sent the result's columns when it cuts the rows short), KILL the whole session
  -- (whose socket closes with or without those columns sent).
  local interruptions = {
    { "KILL QUERY",
      { "^Ostrel: Error retrieving result%. MySQL: Query execution was interrupted$" },
      function(conn, id)
        assert.equal(id, fixtures.session_id(conn))
        assert.is_true(conn:ping())
      end },
    { "KILL",
      { "^Ostrel: Error executing query%. MySQL: .",
        "^Ostrel: Error retrieving result%. MySQL: ." },
      function(conn) check_session_gone(conn) end },
  }
  for _, case in ipairs(interruptions) do
    local command, patterns, check_after = case[1], case[2], case[3]
    it("ends a running statement with a failure on " .. command, function()
      local conn, env = fixtures.connect()
      local id = fixtures.session_id(conn)
      local done = os.tmpname()
      os.remove(done)
      when_sleeping(id, "CLIENT -e '" .. command .. " " .. id .. "'", done)
      local ok, err = conn:execute("SELECT SLEEP(20) FROM seq_1_to_2")
      wait_for_file(done)
      assert.is_nil(ok)
      local expected = false
      for _, pattern in ipairs(patterns) do
        expected = expected or (type(err) == "string" and err:find(pattern) ~= nil)
      end
      assert(expected, "unexpected failure: " .. tostring(err))
      check_after(conn, id)
      assert.is_true(conn:close())
      env:close()
    end)
  end

  it("fails a session across a server restart, without reconnecting or losing a commit",
     function()
    if not server_dir then pending("needs the private server of tools/dev-server") return end
    local env = fixtures.env()
    local conn = fixtures.connect(env)
    local busy = fixtures.connect(env)
    assert.is_true(conn:setautocommit(false))
    assert.equal(1, conn:execute("INSERT INTO faults_rows VALUES (2, 'stopped')"))
    local cur = assert(conn:execute("SELECT seq FROM seq_1_to_3"))
    assert.equal("1", cur:fetch())

    -- The server goes down while busy runs a statement, and stays down until the stop is done.
    local done = os.tmpname()
    os.remove(done)
    when_sleeping(fixtures.session_id(busy),
                  faults.dev_server .. " stop " .. quote(server_dir), done)
    local ok, err = busy:execute("SELECT SLEEP(20)")
    assert.is_nil(ok)
    assert.matches("^Ostrel: Error executing query%. MySQL: .", err)
    wait_for_file(done)
    assert.is_false(server_running())

    ok, err = conn:commit()
    assert.is_nil(ok)
    assert.matches("^Ostrel: Error committing transaction%. MySQL: .", err)
    check_session_gone(conn)
    local refused, message = env:connect(settings.database, settings.user, settings.password,
                                         settings.host, settings.port)
    assert.is_nil(refused)
    assert.matches("^Ostrel: Error connecting to database%. MySQL: .", message)

    start_server()
    -- The old sessions stay gone: the driver never reconnects behind the user's back.
    check_session_gone(conn)
    check_session_gone(busy)
    check_stored_rows(cur, 2, 3)
    assert.is_true(conn:close())
    assert.is_true(busy:close())
    assert.same({}, rows("SELECT * FROM faults_rows WHERE id = 2"))
    local fresh = fixtures.connect(env)
    assert.equal(1, fresh:execute("INSERT INTO faults_rows VALUES (3, 'after')"))
    assert.same({ { "3", "after" } }, fixtures.rows(fresh, "SELECT * FROM faults_rows"))
    fresh:close()
    env:close()
  end)
end)
