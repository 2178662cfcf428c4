-- Connecting, and the connection object: closing, transactions, autocommit, and its ties to
-- its environment.
local ostrel = require "ostrelmysql"
local fixtures = require "support.fixtures"
local settings = fixtures.settings

local unpack = unpack or table.unpack

local connect_failed = "Ostrel: Error connecting to database. MySQL: "

-- Calls env.connect(receiver, ...) under pcall; returns the error, or fails when none is raised.
local function connect_error(receiver, args)
  local ok, err = pcall(ostrel.mysql().connect, receiver, unpack(args, 1, args.n))
  assert(not ok, "no error raised")
  return err
end

local function closed_env()
  local env = fixtures.env()
  env:close()
  return env
end

describe("connect", function()
  fixtures.guard(before_each, after_each)

  local db, user, password, host = "somedb", "someone", "secret", "127.0.0.1"

  -- Misuse raises at the first bad position in the order 2, 3, 4, 5, 6, and only then is the
  -- receiver looked at: so each case raises the same error whatever the receiver is.
  local misuse = {
    { { n = 0 }, "#2", "string expected, got no value" },
    { { n = 1, true }, "#2", "string expected, got boolean" },  -- a table is the options form
    { { n = 1, "a\0b" }, "#2", "string contains a zero byte" },
    { { n = 2, db, false }, "#3", "string expected, got boolean" },
    { { n = 2, db, "a\0b" }, "#3", "string contains a zero byte" },
    { { n = 3, db, user, false }, "#4", "string expected, got boolean" },
    { { n = 3, db, user, "secret\0more" }, "#4", "string contains a zero byte" },
    { { n = 4, db, user, password, false }, "#5", "string expected, got boolean" },
    { { n = 4, db, user, password, "127.0.0.1\0evil" }, "#5", "string contains a zero byte" },
    { { n = 5, db, user, password, host, false }, "#6", "number expected, got boolean" },
    { { n = 5, db, user, password, host, "port" }, "#6", "number expected, got string" },
    -- The client library would cut a port to 16 bits (123891 reaching 58355), and NaN or 1e20
    -- would become 0, the default port.
    { { n = 5, db, user, password, host, -1 }, "#6", "port must be an integer from 0 to 65535" },
    { { n = 5, db, user, password, host, 65536 }, "#6", "port must be an integer from 0 to 65535" },
    { { n = 5, db, user, password, host, 123891 }, "#6", "port must be an integer from 0 to 65535" },
    { { n = 5, db, user, password, host, 3306.5 }, "#6", "port must be an integer from 0 to 65535" },
    { { n = 5, db, user, password, host, 0 / 0 }, "#6", "port must be an integer from 0 to 65535" },
    { { n = 5, db, user, password, host, 1e20 }, "#6", "port must be an integer from 0 to 65535" },
    { { n = 5, db, user, password, host, -1 / 0 }, "#6", "port must be an integer from 0 to 65535" },
    { { n = 5, db, user, password, host, "70000" }, "#6", "port must be an integer from 0 to 65535" },
    -- The earlier position wins.
    { { n = 3, db, "a\0b", false }, "#3", "string contains a zero byte" },
    { { n = 3, db, false, "a\0b" }, "#3", "string expected, got boolean" },
    { { n = 5, "a\0b", user, password, host, false }, "#2", "string contains a zero byte" },
  }
  for _, case in ipairs(misuse) do
    local args, position, message = case[1], case[2], case[3]
    it(("raises %s (%s) before looking at the receiver"):format(position, message), function()
      local expected = ("bad argument %s to '?' (%s)"):format(position, message)
      local open_env = fixtures.env()
      for _, receiver in ipairs { open_env, closed_env(), "not an environment" } do
        assert.matches(expected, connect_error(receiver, args), 1, true)
      end
      open_env:close()
    end)
  end

  -- Accepted arguments reach the receiver check; a closed environment makes that visible
  -- without connecting anywhere.
  local accepted = {
    { "only a database name", { n = 1, db } },
    { "nil for user, password, host and port", { n = 5, db, nil, nil, nil, nil } },
    { "a number as database name", { n = 1, 42 } },
    { "a port given as a numeric string", { n = 5, db, user, password, host, "3306" } },
    { "port 0 (the default port)", { n = 5, db, user, password, host, 0 } },
    { "port 65535", { n = 5, db, user, password, host, 65535 } },
    { "a port with an integer value held as a float", { n = 5, db, user, password, host, 3306.0 } },
    { "a seventh argument of any kind", { n = 6, db, user, password, host, 3306, false } },
  }
  for _, case in ipairs(accepted) do
    it("accepts " .. case[1], function()
      assert.matches("bad argument #1 to '?' (environment is closed)",
                     connect_error(closed_env(), case[2]), 1, true)
    end)
  end

  it("names the expected class for a receiver that is no environment", function()
    local conn = fixtures.connect()
    assert.matches("bad argument #1 to '?' (MySQL environment expected, got ",
                   connect_error(conn, { n = 1, db }), 1, true)
    conn:close()
  end)

  it("returns one value, an open connection, and ignores arguments after the port", function()
    local env = fixtures.env()
    local results = { env:connect(settings.database, settings.user, settings.password,
                                  settings.host, settings.port, false) }
    assert.equal(1, #results)
    local conn = results[1]
    assert.matches("^MySQL connection %(.+%)$", tostring(conn))
    assert.equal(settings.database, fixtures.scalar(conn, "SELECT DATABASE()"))
    assert.is_true(conn:close())
    env:close()
  end)

  it("fails with nil and the server's refusal for a wrong password", function()
    local before = fixtures.session_count()
    local env = fixtures.env()
    local function attempt(...)
      return select("#", ...), ...
    end
    local count, conn, err = attempt(env:connect(settings.database, settings.user,
                                                 "wrong" .. (settings.password or ""),
                                                 settings.host, settings.port))
    assert.equal(2, count)
    assert.is_nil(conn)
    assert.equal(connect_failed, err:sub(1, #connect_failed))
    assert.matches("Access denied for user '" .. settings.user .. "'@", err, #connect_failed, true)
    -- (the refused session may still be counted under the user's name for a moment)
    assert.equal(before, fixtures.settled_session_count(before))
    env:close()
  end)

  it("cuts the client's error text after its 99th byte", function()
    -- No resolver knows this name; the client's text quotes it whole, well over 99 bytes.
    local unknown = ("h"):rep(60) .. "." .. ("k"):rep(60) .. ".invalid"
    local env = fixtures.env()
    local conn, err = env:connect(settings.database, settings.user, settings.password, unknown,
                                  settings.port)
    assert.is_nil(conn)
    assert.equal(#connect_failed + 99, #err)
    assert.equal(connect_failed .. ("Unknown server host '" .. unknown):sub(1, 99), err)
    env:close()
  end)
end)

describe("connection", function()
  fixtures.guard(before_each, after_each)

  it("closes once: true, then false", function()
    local conn = fixtures.connect()
    assert.is_true(conn:close())
    assert.is_false(conn:close())
    assert.equal("MySQL connection (closed)", tostring(conn))
  end)

  it("raises 'connection is closed' from every method once closed", function()
    local conn = fixtures.connect()
    conn:close()
    local calls = {
      { "execute", n = 0 }, { "execute", n = 1, "SELECT 1" },
      { "commit", n = 0 }, { "rollback", n = 0 },
      { "setautocommit", n = 0 }, { "setautocommit", n = 1, true },
      { "escape", n = 0 }, { "escape", n = 1, "x" },
      { "getlastautoid", n = 0 }, { "ping", n = 0 },
      { "setcharset", n = 0 }, { "setcharset", n = 1, "utf8mb4" },
      { "stream", n = 0 }, { "stream", n = 1, "SELECT 1" },
    }
    for _, call in ipairs(calls) do
      local ok, err = pcall(conn[call[1]], conn, unpack(call, 1, call.n))
      assert.is_false(ok, call[1])
      assert.matches("bad argument #1 to '?' (connection is closed)", err, 1, true)
    end
    -- The colon syntax words it differently per host; the message stays.
    local ok, err = pcall(function() return conn:commit() end)
    assert.is_false(ok)
    assert.matches("connection is closed", err, 1, true)
  end)

  it("commits and rolls back what a second connection then sees", function()
    local writer, reader = fixtures.connect(), fixtures.connect()
    assert.equal(0, writer:execute("DROP TABLE IF EXISTS connection_tx"))
    assert.equal(0, writer:execute("CREATE TABLE connection_tx (id INT PRIMARY KEY) ENGINE=InnoDB"))
    local function seen()
      return fixtures.scalar(reader, "SELECT COUNT(*) FROM connection_tx")
    end

    assert.is_true(writer:setautocommit(false))
    assert.equal(1, writer:execute("INSERT INTO connection_tx VALUES (1)"))
    assert.equal("0", seen())
    local results = { writer:commit() }
    assert.same({ true }, results)
    assert.equal("1", seen())

    assert.equal(1, writer:execute("INSERT INTO connection_tx VALUES (2)"))
    results = { writer:rollback() }
    assert.same({ true }, results)
    assert.equal("1", seen())
    assert.equal("1", fixtures.scalar(writer, "SELECT COUNT(*) FROM connection_tx"))

    assert.equal(0, writer:execute("DROP TABLE connection_tx"))
    writer:close()
    reader:close()
  end)

  -- Only nil, false and an absent flag switch autocommit off.
  local flags = {
    { "no flag", { n = 0 }, "0" },
    { "nil", { n = 1, nil }, "0" },
    { "false", { n = 1, false }, "0" },
    { "true", { n = 1, true }, "1" },
    { "the number 0", { n = 1, 0 }, "1" },
    { "the empty string", { n = 1, "" }, "1" },
    { "a table", { n = 1, {} }, "1" },
  }
  it("reads the autocommit flag for its truth", function()
    local conn = fixtures.connect()
    for _, case in ipairs(flags) do
      local name, args, expected = case[1], case[2], case[3]
      -- Start from the other state, so the call has to change it.
      assert.equal(0, conn:execute("SET autocommit = " .. (expected == "1" and "0" or "1")))
      assert.same({ true }, { conn:setautocommit(unpack(args, 1, args.n)) }, name)
      assert.equal(expected, fixtures.scalar(conn, "SELECT @@autocommit"), name)
    end
    conn:close()
  end)

  -- After the server ended the session, the transaction calls report it.
  local after_kill = {
    { "commit", {}, "Ostrel: Error committing transaction. MySQL: " },
    { "rollback", {}, "Ostrel: Error rolling back transaction. MySQL: " },
    { "setautocommit", { true }, "Ostrel: Error setting autocommit. MySQL: " },
    { "setautocommit", { false }, "Ostrel: Error setting autocommit. MySQL: " },
  }
  for _, case in ipairs(after_kill) do
    local method, args, prefix = case[1], case[2], case[3]
    it(("returns nil and the failure from %s(%s) on a killed session")
         :format(method, tostring(args[1] or "")), function()
      local keeper = fixtures.connect()
      keeper:execute("DROP TABLE IF EXISTS connection_killed")
      keeper:execute("CREATE TABLE connection_killed (id INT PRIMARY KEY) ENGINE=InnoDB")
      local before = fixtures.session_count()

      local conn = fixtures.connect()
      assert.is_true(conn:setautocommit(false))
      assert.equal(1, conn:execute("INSERT INTO connection_killed VALUES (1)"))
      fixtures.kill(conn)
      assert.equal(before, fixtures.settled_session_count(before))

      local ok, err = conn[method](conn, unpack(args))
      assert.is_nil(ok)
      assert.equal(prefix, err:sub(1, #prefix))
      assert.is_true(#err > #prefix, "the client's text is missing")
      -- Nothing the session held was stored.
      assert.equal("0", fixtures.scalar(keeper, "SELECT COUNT(*) FROM connection_killed"))
      assert.is_true(conn:close())

      keeper:execute("DROP TABLE connection_killed")
      keeper:close()
    end)
  end

  it("keeps working after its environment is closed", function()
    local conn, env = fixtures.connect()
    assert.is_true(env:close())
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    assert.is_true(conn:commit())
    assert.is_true(conn:close())
    assert.equal("MySQL environment (closed)", tostring(env))
  end)

  it("closing leaves its environment open", function()
    local conn, env = fixtures.connect()
    assert.is_true(conn:close())
    assert.is_not.matches("(closed)", tostring(env), 1, true)
    local other = fixtures.connect(env)
    other:close()
    env:close()
  end)

  it("keeps its environment from being collected while open", function()
    local weak = setmetatable({}, { __mode = "v" })
    local conn
    conn, weak.env = fixtures.connect()
    collectgarbage()
    collectgarbage()
    assert.is_not_nil(weak.env)
    assert.is_not.matches("(closed)", tostring(weak.env), 1, true)
    assert.is_true(conn:close())
    collectgarbage()
    collectgarbage()
    assert.is_nil(weak.env)
  end)
end)
