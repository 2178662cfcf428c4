-- connect with an options table, and the error number and SQLSTATE every object reports.
local ostrel = require "ostrelmysql"
local fixtures = require "support.fixtures"
local settings = fixtures.settings

local function pack(...)
  return { n = select("#", ...), ... }
end

-- The options of the test user over TCP, with changes.
local function options(changes)
  local t = { database = settings.database, user = settings.user, password = settings.password,
              host = settings.host, port = settings.port }
  for k, v in pairs(changes or {}) do t[k] = v end
  return t
end

local connect_failed = "Ostrel: Error connecting to database. MySQL: "

describe("connect with an options table", function()
  fixtures.guard(before_each, after_each)

  -- Nested, so that the environment is closed before the guard checks for open objects.
  describe("", function()
  local env
  before_each(function() env = fixtures.env() end)
  after_each(function() env:close() end)

  it("opens the same connection as the positional form", function()
    local conn = assert(env:connect(options()))
    assert.equal(settings.user, fixtures.scalar(conn, "SELECT SUBSTRING_INDEX(USER(), '@', 1)"))
    assert.equal(settings.database, fixtures.scalar(conn, "SELECT DATABASE()"))
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    conn:close()
  end)

  it("reaches the server by its socket alone", function()
    assert(settings.socket, "OSTREL_TEST_SOCKET is not set")
    local conn = assert(env:connect({ database = settings.database, user = settings.user,
                                      password = settings.password, socket = settings.socket }))
    -- A session over the socket has no TCP peer port.
    assert.equal("localhost", fixtures.scalar(conn, "SELECT SUBSTRING_INDEX(HOST, ':', 1) FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()"))
    conn:close()
    local none, err = env:connect({ database = settings.database, user = settings.user,
                                    password = settings.password, socket = "/nonexistent/socket" })
    assert.is_nil(none)
    assert.equal(connect_failed, err:sub(1, #connect_failed))
    assert.equal(2002, (env:getlasterror()))
  end)

  it("sets the character set before the first exchange", function()
    for _, charset in ipairs({ "latin1", "utf8mb4", "binary" }) do
      local conn = assert(env:connect(options({ charset = charset })))
      assert.same({ charset, charset, charset }, fixtures.rows(conn,
        "SELECT @@character_set_client, @@character_set_connection, @@character_set_results")[1])
      conn:close()
    end
    local none, err = env:connect(options({ charset = "no_such_charset" }))
    assert.is_nil(none)
    assert.equal(connect_failed, err:sub(1, #connect_failed))
  end)

  it("accepts compression and the timeouts", function()
    local conn = assert(env:connect(options({ compress = true, connect_timeout = 5,
                                              read_timeout = 2.5, write_timeout = 5 })))
    assert.equal(("x"):rep(100000), fixtures.scalar(conn, "SELECT REPEAT('x', 100000)"))
    assert.equal("ON", fixtures.rows(conn, "SHOW SESSION STATUS LIKE 'Compression'")[1][2])
    conn:close()
  end)

  it("keeps LOAD DATA LOCAL INFILE refused", function()
    local conn = assert(env:connect(options()))
    assert.equal(0, conn:execute("CREATE TEMPORARY TABLE infile_t (v TEXT)"))
    local path = os.tmpname()
    local file = assert(io.open(path, "w"))
    file:write("from the file\n")
    file:close()
    local res, err = conn:execute("LOAD DATA LOCAL INFILE '" .. conn:escape(path) .. "' INTO TABLE infile_t")
    os.remove(path)
    assert.is_nil(res)
    assert.truthy(err:find("^Ostrel: Error executing query%. MySQL: "), err)
    assert.equal("0", fixtures.scalar(conn, "SELECT COUNT(*) FROM infile_t"))
    conn:close()
  end)

  -- The client library keeps each timeout in milliseconds in an int: 2147483 s is the most it
  -- holds, so the most accepted; each accepted value is honoured as asked. An asynchronous
  -- connect reads the same options.
  local function too_long(name)
    return "Ostrel: option '" .. name .. "': at most 2147483 seconds expected" ..
           " (the most the client library can hold)"
  end
  local function spin(_, events) return events end

  it("honours the largest timeouts whole, blocking and asynchronous", function()
    local conn = assert(env:connect(options({ connect_timeout = 2147483, read_timeout = 2147483,
                                              write_timeout = 2147482.5 })))
    assert.equal("0", fixtures.scalar(conn, "SELECT SLEEP(0.3)"))  -- not cut short
    conn:close()
    -- The waiter is handed what the client library holds: each timeout to the second.
    local handed = {}
    local function recording(fd, events, timeout)
      handed[#handed + 1] = timeout
      return spin(fd, events)
    end
    conn = assert(env:connect(options({ async = true, waiter = recording, connect_timeout = 2147483,
                                        read_timeout = 2147482, write_timeout = 2147481 })))
    local during_connect = handed
    handed = {}
    assert.equal("0", fixtures.scalar(conn, "SELECT SLEEP(0.1)"))
    conn:close()
    assert.truthy(#during_connect > 0 and #handed > 0, "the waiter was never handed a wait")
    for _, timeout in ipairs(during_connect) do
      assert.truthy(timeout > 2147482 and timeout <= 2147483, "connect waited " .. timeout .. " s")
    end
    for _, timeout in ipairs(handed) do
      assert.truthy(timeout > 2147481 and timeout <= 2147482, "execute waited " .. timeout .. " s")
    end
  end)

  -- Misuse: each raises an argument error naming the field, and nothing is opened.
  local misuse = {
    { { databse = "x" }, "unknown option 'databse'" },
    { { [1] = "x" }, "option names must be strings" },
    { { database = 42 }, "option 'database': string expected, got number" },
    { { user = false }, "option 'user': string expected, got boolean" },
    { { password = "a\0b" }, "option 'password': string contains a zero byte" },
    { { host = {} }, "option 'host': string expected, got table" },
    { { socket = "/tmp/x\0y" }, "option 'socket': string contains a zero byte" },
    { { charset = true }, "option 'charset': string expected, got boolean" },
    { { port = "3306" }, "option 'port': number expected, got string" },
    { { port = 65536 }, "option 'port': port must be an integer from 0 to 65535" },
    { { port = 0 / 0 }, "option 'port': port must be an integer from 0 to 65535" },
    { { read_timeout = 0 }, "option 'read_timeout': a number of seconds above 0" },
    { { write_timeout = -1 }, "option 'write_timeout': a number of seconds above 0" },
    { { connect_timeout = 0 / 0 }, "option 'connect_timeout': a number of seconds above 0" },
    { { connect_timeout = "5" }, "option 'connect_timeout': number expected, got string" },
    { { connect_timeout = 2147484 }, too_long("connect_timeout") },
    { { read_timeout = 2147483.5 }, too_long("read_timeout") },
    { { write_timeout = 2 ^ 32 }, too_long("write_timeout") },
    { { read_timeout = math.huge }, too_long("read_timeout") },
    { { async = true, waiter = spin, connect_timeout = 2147484 }, too_long("connect_timeout") },
    { { async = true, waiter = spin, read_timeout = 2147484 }, too_long("read_timeout") },
    { { async = true, waiter = spin, write_timeout = 2147484 }, too_long("write_timeout") },
    { { compress = 1 }, "option 'compress': boolean expected, got number" },
    { { tls = "required" }, "option 'tls': table expected, got string" },
    { { tls = {} }, "option 'tls': 'mode' is missing" },
    { { tls = { mode = "preferred" } }, "option 'tls.mode': 'required', 'verify_ca' or 'verify_identity' expected" },
    { { tls = { mode = "required", ca_file = "x" } }, "unknown option 'tls.ca_file'" },
    { { tls = { mode = "required", ca = 1 } }, "option 'tls.ca': string expected, got number" },
    { { tls = { mode = "verify_ca" } }, "option 'tls.mode': 'verify_ca' needs 'ca' or 'capath'" },
    { { tls = { mode = "verify_identity" } }, "option 'tls.mode': 'verify_identity' needs 'ca' or 'capath'" },
    { { allow_cleartext_password = true }, "option 'allow_cleartext_password': allowed only with 'tls'" },
  }
  for _, case in ipairs(misuse) do
    it("raises for " .. case[2], function()
      local before = fixtures.session_count()
      local closed = fixtures.env()
      closed:close()
      for _, receiver in ipairs({ env, closed }) do
        local ok, err = pcall(receiver.connect, receiver, options(case[1]))
        assert.is_false(ok)
        assert.truthy(tostring(err):find("bad argument #2 to '?' (" .. case[2], 1, true), err)
      end
      assert.equal(before, fixtures.session_count())
    end)
  end

  it("reads the table raw and keeps its strings while it works", function()
    local t = setmetatable(options(), { __index = function() error("read through __index") end })
    local conn = assert(env:connect(t))
    conn:close()
  end)

  it("checks every field before the receiver", function()
    local closed = fixtures.env()
    closed:close()
    local ok, err = pcall(closed.connect, closed, { nonsense = 1 })
    assert.is_false(ok)
    assert.truthy(err:find("unknown option 'nonsense'", 1, true), err)
    ok, err = pcall(closed.connect, closed, options())
    assert.truthy(err:find("environment is closed", 1, true), err)
  end)
  end)
end)

describe("getlasterror", function()
  fixtures.guard(before_each, after_each)

  describe("", function()
    local conn, env
    before_each(function()
      conn, env = fixtures.connect()
      assert.equal(0, conn:execute("CREATE TEMPORARY TABLE codes_t (id INT PRIMARY KEY)"))
      assert.equal(1, conn:execute("INSERT INTO codes_t VALUES (1)"))
    end)
    after_each(function()
      conn:close()
      env:close()
    end)

    it("reads 0 and 00000 on fresh objects and after a success", function()
      assert.same({ n = 2, 0, "00000" }, pack(env:getlasterror()))
      assert.same({ n = 2, 0, "00000" }, pack(conn:getlasterror()))
      local cur = assert(conn:execute("SELECT 1"))
      assert.same({ n = 2, 0, "00000" }, pack(cur:getlasterror()))
      cur:close()
    end)

    local statement_failures = {
      { "a syntax error", "SELEKT 1", 1064, "42000" },
      { "a duplicate key", "INSERT INTO codes_t VALUES (1)", 1062, "23000" },
      { "an unknown table", "SELECT * FROM codes_no_such_table", 1146, "42S02" },
      { "an unknown column", "SELECT no_such_column FROM codes_t", 1054, "42S22" },
      { "a division by zero in strict mode", "INSERT INTO codes_t VALUES (1 DIV 0)", 1365, "22012" },
      { "a NULL for a key", "INSERT INTO codes_t VALUES (NULL)", 1048, "23000" },
    }
    for _, case in ipairs(statement_failures) do
      it(("reads %d %s after %s, and 0 after the next success"):format(case[3], case[4], case[1]), function()
        local res, err = conn:execute(case[2])
        assert.is_nil(res)
        assert.equal("string", type(err))
        assert.same({ n = 2, case[3], case[4] }, pack(conn:getlasterror()))
        assert.equal(1, conn:execute("INSERT INTO codes_t VALUES (2)"))
        assert.same({ n = 2, 0, "00000" }, pack(conn:getlasterror()))
      end)
    end

    it("keeps the code through calls that cannot fail", function()
      assert.is_nil(conn:execute("SELEKT"))
      conn:getlastautoid()
      assert.equal(1064, (conn:getlasterror()))
    end)

    it("gives the client library's code for a killed session", function()
      fixtures.kill(conn)
      assert.is_nil(conn:execute("SELECT 1"))
      local code, state = conn:getlasterror()
      assert.truthy(code == 2006 or code == 2013, "code " .. tostring(code))
      assert.equal("HY000", state)
      assert.is_nil(conn:ping())
      assert.truthy(conn:getlasterror() >= 2000)
    end)

    it("reads 1213 40001 for a deadlock, and the connection goes on after rollback", function()
      assert(settings.socket, "OSTREL_TEST_SOCKET is not set")
      assert.equal(0, conn:execute("CREATE TABLE IF NOT EXISTS codes_deadlock (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"))
      conn:execute("DELETE FROM codes_deadlock")
      assert.equal(20, conn:execute("INSERT INTO codes_deadlock SELECT seq, 0 FROM seq_1_to_20"))
      -- This session holds row 20; the other side, in a client of its own, takes rows 1 to 10
      -- and waits for row 20. Asking for row 1 then closes the cycle, and this session, holding
      -- less, is the one the server rolls back.
      assert.is_true(conn:setautocommit(false))
      assert.equal(1, conn:execute("UPDATE codes_deadlock SET v = 2 WHERE id = 20"))
      local done = os.tmpname()
      -- (A sanitizer runtime preloaded into this process must not reach the client.)
      os.execute(("unset LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; (MYSQL_PWD=%q mariadb --no-defaults -S %q -u %q %q -e %q; touch %q) &"):format(
        settings.password or "", settings.socket, settings.user, settings.database,
        "BEGIN; UPDATE codes_deadlock SET v = 1 WHERE id <= 10; " ..
        "UPDATE codes_deadlock SET v = 1 WHERE id = 20; COMMIT;", done .. ".end"))
      local monitor = fixtures.monitor()
      for _ = 1, 500 do
        if fixtures.scalar(monitor, "SELECT COUNT(*) FROM information_schema.PROCESSLIST " ..
             "WHERE INFO = 'UPDATE codes_deadlock SET v = 1 WHERE id = 20'") == "1" then break end
        fixtures.scalar(monitor, "SELECT SLEEP(0.01)")
      end
      local res, err = conn:execute("UPDATE codes_deadlock SET v = 2 WHERE id = 1")
      assert.is_nil(res)
      assert.truthy(err:find("^Ostrel: Error executing query%. MySQL: Deadlock"), err)
      assert.same({ n = 2, 1213, "40001" }, pack(conn:getlasterror()))
      assert.is_true(conn:rollback())
      assert.is_true(conn:setautocommit(true))
      for _ = 1, 500 do
        local f = io.open(done .. ".end")
        if f then f:close() break end
        fixtures.scalar(monitor, "SELECT SLEEP(0.01)")
      end
      os.remove(done .. ".end")
      os.remove(done)
      assert.equal("10", fixtures.scalar(conn, "SELECT SUM(v) FROM codes_deadlock WHERE id <= 10"))
      assert.equal("1", fixtures.scalar(conn, "SELECT v FROM codes_deadlock WHERE id = 20"))
      assert.equal(0, conn:execute("DROP TABLE codes_deadlock"))
    end)

    it("raises on a closed object, as every method does", function()
      local cur = assert(conn:execute("SELECT 1"))
      cur:close()
      assert.has_error(function() cur:getlasterror() end)
    end)
  end)

  it("answers for connect on the environment", function()
    local env = fixtures.env()
    local cases = {
      { "access denied", options({ password = "wrong" .. tostring(settings.password) }), 1045, "28000" },
      { "an unknown database", options({ database = "codes_no_such_db" }), 1044, "42000" },
      { "a refused TCP connect", options({ host = "127.0.0.1", port = 1 }), { 2002, 2003 }, "HY000" },
    }
    for _, case in ipairs(cases) do
      local conn, err = env:connect(case[2])
      assert.is_nil(conn, case[1])
      assert.equal(connect_failed, err:sub(1, #connect_failed))
      local code, state = env:getlasterror()
      if type(case[3]) == "table" then
        assert.truthy(code == case[3][1] or code == case[3][2], case[1] .. ": " .. code)
      else
        assert.equal(case[3], code, case[1])
      end
      assert.equal(case[4], state, case[1])
    end
    local conn = assert(env:connect(options()))
    assert.same({ n = 2, 0, "00000" }, pack(env:getlasterror()))
    conn:close()
    env:close()
  end)
end)
