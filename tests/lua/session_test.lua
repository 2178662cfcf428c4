-- What a connection tells about its session (getinfo, getwarnings), the found_rows and
-- multi_statements options, the session's reset, and every result of a text (results).
local fixtures = require "support.fixtures"
local settings = fixtures.settings

-- A connection whose waiter never suspends (every event reported ready), with changes.
local function async_connect(changes)
  local options = { async = true, waiter = function(_, events) return events end }
  for k, v in pairs(changes or {}) do options[k] = v end
  return fixtures.connect_with(options)
end

-- The server's count of statements this session sent, as SHOW SESSION STATUS has it (the
-- status query itself counted).
local function questions(conn)
  local cur = assert(conn:execute("SHOW SESSION STATUS LIKE 'Questions'"))
  local _, value = cur:fetch()
  cur:close()
  return tonumber(value)
end

local unpack = unpack or table.unpack

-- Every result results(...) iterates over (conn:results, stmt:results): a count, a cursor's
-- rows (by position), an OUT cursor's row marked { out = names, values... }; and the error
-- raised after them, if any.
local function gather(results, ...)
  local got, args = {}, { n = select("#", ...), ... }
  local ok, err = pcall(function()
    for i, res in results(unpack(args, 1, args.n)) do
      assert.equal(#got + 1, i)
      if type(res) == "number" then
        got[i] = res
      elseif res:isoutparams() then
        assert.equal(1, res:numrows())
        got[i] = { out = table.concat(res:getcolnames(), ","), res:fetch() }
        assert.is_nil(res:fetch())
        res:close()
      else
        local rows = {}
        for row in res:rows() do rows[#rows + 1] = row[1] end
        res:close()
        got[i] = rows
      end
    end
  end)
  return got, not ok and err or nil
end

-- Every result of conn:results(sql), as gather gives them.
local function all_results(conn, sql)
  return gather(function() return conn:results(sql) end)
end

local busy = "Ostrel: Connection busy with a streamed result; read it to the end or close its cursor first"

describe("conn:getinfo", function()
  fixtures.guard(before_each, after_each)

  it("describes the session without a round trip", function()
    local conn = fixtures.connect()
    local info = conn:getinfo()
    assert.equal(fixtures.scalar(conn, "SELECT VERSION()"), info.server_version)
    local major, minor, patch = info.server_version:match("^(%d+)%.(%d+)%.(%d+)")
    assert.equal(major * 10000 + minor * 100 + patch, info.server_version_number)
    assert.equal(tonumber(fixtures.session_id(conn)), info.thread_id)
    assert.equal(10, info.protocol)
    assert.equal("string", type(info.host_info))
    assert.is_nil(info.tls_cipher)
    assert.equal(fixtures.scalar(conn, "SELECT @@character_set_client"), info.charset)
    assert.is_false(info.in_transaction)
    assert.is_true(info.autocommit)
    assert.is_false(info.affected_rows_found)
    local before = questions(conn)
    conn:getinfo()
    assert.equal(before + 1, questions(conn))
    conn:close()
  end)

  it("follows the transaction, the info line and the warnings of the last statement", function()
    local conn = fixtures.connect()
    assert(conn:execute("CREATE TEMPORARY TABLE info_t (id INT PRIMARY KEY, v INT)"))
    assert.equal(3, conn:execute("INSERT INTO info_t VALUES (1, 0), (2, 0), (3, 5)"))
    assert.equal("Records: 3  Duplicates: 0  Warnings: 0", conn:getinfo().info)
    assert.equal(2, conn:execute("UPDATE info_t SET v = 5"))
    assert.equal("Rows matched: 3  Changed: 2  Warnings: 0", conn:getinfo().info)
    local cur = assert(conn:execute("SELECT 1"))
    assert.is_nil(conn:getinfo().info)
    cur:close()
    assert(conn:setautocommit(false))
    assert.is_false(conn:getinfo().autocommit)
    assert(conn:execute("UPDATE info_t SET v = 6 WHERE id = 1"))
    assert.is_true(conn:getinfo().in_transaction)
    assert(conn:rollback())
    assert.is_false(conn:getinfo().in_transaction)
    assert(conn:execute("SET SESSION sql_mode = ''"))
    assert(conn:execute("INSERT INTO info_t VALUES (4, 'x'), (5, 'y')"))
    assert.equal(2, conn:getinfo().warnings)
    conn:close()
    assert.has_error(function() conn:getinfo() end)
  end)

  it("gives the id that KILL QUERY takes from another session", function()
    local killer = fixtures.connect()
    local armed, killed = false, false
    local conn, env
    conn, env = async_connect({ waiter = function(_, events)
      if armed and not killed then
        killed = true
        assert(killer:execute("KILL QUERY " .. conn:getinfo().thread_id))
      end
      return events
    end })
    local started = os.time()
    armed = true
    local cur, err = conn:execute("SELECT SLEEP(60)")
    assert.is_true(killed)
    assert.is_true(os.time() - started < 30, "the sleep was not stopped")
    if cur then
      assert.equal("1", cur:fetch())  -- an interrupted SLEEP answers 1
      cur:close()
    else
      assert.matches("interrupted", err)
    end
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    conn:close()
    env:close()
    killer:close()
  end)
end)

describe("the found_rows option", function()
  fixtures.guard(before_each, after_each)

  it("counts the rows an UPDATE matched instead of those it changed", function()
    for _, case in ipairs { { false, 1 }, { true, 3 } } do
      local conn = fixtures.connect_with { found_rows = case[1] }
      assert(conn:execute("CREATE TEMPORARY TABLE found_t (v INT)"))
      assert(conn:execute("INSERT INTO found_t VALUES (1), (1), (2)"))
      assert.equal(case[2], conn:execute("UPDATE found_t SET v = 1"))
      assert.equal(case[1], conn:getinfo().affected_rows_found)
      conn:close()
    end
    local conn = async_connect { found_rows = true }
    assert.is_true(conn:getinfo().affected_rows_found)
    conn:close()
  end)

  it("is a boolean", function()
    local env = fixtures.env()
    for _, name in ipairs { "found_rows", "multi_statements" } do
      local ok, err = pcall(env.connect, env, { [name] = 1 })
      assert.is_false(ok)
      assert.matches(("option '%s': boolean expected, got number"):format(name), err, 1, true)
    end
    env:close()
  end)
end)

describe("conn:getwarnings", function()
  fixtures.guard(before_each, after_each)

  local function warned(conn)
    assert(conn:execute("SET SESSION sql_mode = ''"))
    assert(conn:execute("CREATE TEMPORARY TABLE warn_t (id INT AUTO_INCREMENT PRIMARY KEY, n INT)"))
    assert.equal(1, conn:execute("INSERT INTO warn_t (n) VALUES ('x')"))
  end

  for _, case in ipairs { { "a blocking connection", fixtures.connect },
                          { "an asynchronous connection", async_connect } } do
    it("lists the warnings of the last statement on " .. case[1], function()
      local conn = case[2]()
      warned(conn)
      local warnings = assert(conn:getwarnings())
      assert.equal(1, #warnings)
      assert.equal("Warning", warnings[1].level)
      assert.equal(1366, warnings[1].code)
      assert.matches("Incorrect integer value: 'x' for column", warnings[1].message, 1, true)
      assert.equal(1, conn:getlastautoid())
      -- SHOW WARNINGS is the last statement now: the server counts no warnings of its own.
      assert.equal(0, conn:getinfo().warnings)
      assert.same({}, conn:getwarnings())
      assert.same({ 0, "00000" }, { conn:getlasterror() })
      -- None: an empty list, without asking the server.
      assert(conn:execute("DO 1"))
      local before = questions(conn)
      assert.same({}, conn:getwarnings())
      assert.equal(before + 1, questions(conn))
      conn:close()
    end)
  end

  it("lists the error of a failed statement, which the client counts no warning for", function()
    local conn = fixtures.connect()
    assert.is_nil(conn:execute("SELEKT 1"))
    assert.equal(0, conn:getinfo().warnings)
    local warnings = assert(conn:getwarnings())
    assert.equal(1, #warnings)
    assert.equal("Error", warnings[1].level)
    assert.equal(1064, warnings[1].code)
    assert.matches("You have an error in your SQL syntax", warnings[1].message, 1, true)
    conn:close()
  end)

  it("refuses a connection busy with a stream, and a closed one", function()
    local conn = fixtures.connect()
    warned(conn)
    local cur = assert(conn:stream("SELECT seq FROM seq_1_to_100"))
    assert.same({ nil, busy }, { conn:getwarnings() })
    cur:close()
    assert.equal(0, #conn:getwarnings())  -- the stream was the last statement
    conn:close()
    assert.matches("connection is closed", select(2, pcall(conn.getwarnings, conn)))
  end)
end)

describe("conn:reset", function()
  fixtures.guard(before_each, after_each)

  local reset_message = "Ostrel: the statement's session was reset; prepare it again"

  for _, case in ipairs { { "a blocking connection", fixtures.connect },
                          { "an asynchronous connection", async_connect } } do
    it("gives " .. case[1] .. " a new session's state, its login kept", function()
      local conn = case[2]()
      local watcher = fixtures.connect()
      assert(watcher:execute("CREATE TABLE IF NOT EXISTS reset_t (id INT PRIMARY KEY)"))
      assert(watcher:execute("DELETE FROM reset_t"))
      local id = conn:getinfo().thread_id
      assert(conn:execute("CREATE TEMPORARY TABLE reset_tmp (n INT)"))
      assert(conn:execute("SET @kept = 42"))
      assert(conn:execute("SET autocommit = 0"))
      assert(conn:execute("INSERT INTO reset_t VALUES (1)"))
      local st = assert(conn:prepare("SELECT ?"))
      assert.is_true(conn:reset())
      assert.same({ 0, "00000" }, { conn:getlasterror() })
      assert.equal(id, conn:getinfo().thread_id)
      assert.equal("0", fixtures.scalar(watcher, "SELECT COUNT(*) FROM reset_t"))  -- rolled back
      assert.is_nil(fixtures.scalar(conn, "SELECT @kept"))
      assert.equal("1", fixtures.scalar(conn, "SELECT @@autocommit"))
      assert.is_true(conn:getinfo().autocommit)
      assert.is_nil(conn:execute("SELECT * FROM reset_tmp"))
      assert.equal(1146, (conn:getlasterror()))
      -- The statement prepared before is void; one prepared after works.
      assert.same({ nil, reset_message }, { st:execute(1) })
      assert.same({ 2056, "HY000" }, { st:getlasterror() })
      assert.same({ nil, reset_message }, { st:executemany({ { 1 }, { 2 } }) })
      assert.is_true(st:close())
      st = assert(conn:prepare("SELECT ?"))
      assert.equal("7", assert(st:execute(7)):fetch())
      st:close()
      assert(watcher:execute("DROP TABLE reset_t"))
      watcher:close()
      conn:close()
    end)
  end

  it("is refused while a stream is open, and on a closed connection", function()
    local conn = fixtures.connect()
    assert(conn:execute("SET @kept = 1"))
    local cur = assert(conn:stream("SELECT seq FROM seq_1_to_100"))
    assert.same({ nil, busy }, { conn:reset() })
    assert.equal("1", cur:fetch())
    cur:close()
    assert.equal("1", fixtures.scalar(conn, "SELECT @kept"))
    conn:close()
    assert.matches("connection is closed", select(2, pcall(conn.reset, conn)))
  end)
end)

describe("the multi_statements option and conn:results", function()
  fixtures.guard(before_each, after_each)

  local text = "SELECT 1; SELECT 2 UNION ALL SELECT 3; UPDATE results_t SET v = v + 1; SELECT 4"

  local function with_table(conn)
    assert(conn:execute("CREATE TEMPORARY TABLE results_t (v INT)"))
    assert(conn:execute("INSERT INTO results_t VALUES (1), (2)"))
    return conn
  end

  it("keeps a second statement a syntax error unless asked for", function()
    local conn = with_table(fixtures.connect())
    local none, err = conn:execute(text)
    assert.is_nil(none)
    assert.matches("^Ostrel: Error executing query%. MySQL: You have an error in your SQL syntax", err)
    local got, raised = all_results(conn, text)
    assert.same({}, got)
    assert.equal(err, raised)
    assert.equal(1064, (conn:getlasterror()))
    conn:close()
  end)

  for _, case in ipairs { { "a blocking connection", fixtures.connect_with },
                          { "an asynchronous connection", async_connect } } do
    it("answers every statement in order on " .. case[1], function()
      local conn = with_table(case[2] { multi_statements = true })
      assert.same({ { "1" }, { "2", "3" }, 2, { "4" } }, (all_results(conn, text)))
      assert.equal("3", fixtures.scalar(conn, "SELECT MAX(v) FROM results_t"))
      -- execute answers the first and drains the rest, as for a CALL.
      local cur = assert(conn:execute(text))
      assert.equal("1", cur:fetch())
      cur:close()
      assert.equal("4", fixtures.scalar(conn, "SELECT MAX(v) FROM results_t"))
      conn:close()
    end)
  end

  it("waits for the results through the waiter of an asynchronous connection", function()
    local waits = 0
    local conn = async_connect { multi_statements = true,
                                 waiter = function(_, events) waits = waits + 1 return events end }
    local before = waits
    local got, err = all_results(conn, "SELECT 1; SELECT SLEEP(0.05); SELEKT 3")
    assert.same({ { "1" }, { "0" } }, got)
    assert.matches("^Ostrel: Error executing query%. MySQL: You have an error", err)
    assert.same({ 1064, "42000" }, { conn:getlasterror() })
    assert.is_true(waits > before)
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    conn:close()
  end)

  it("raises a failed statement after the results before it, and stays usable", function()
    local conn = with_table(fixtures.connect_with { multi_statements = true })
    local got, err = all_results(conn, "SELECT 1; UPDATE results_t SET v = 0; SELEKT 3; SELECT 4")
    assert.same({ { "1" }, 2 }, got)
    assert.matches("^Ostrel: Error executing query%. MySQL: You have an error in your SQL syntax", err)
    assert.same({ 1064, "42000" }, { conn:getlasterror() })
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    -- A later failure through execute is its failure, as for a CALL.
    local none, message = conn:execute("SELECT 1; SELEKT 2")
    assert.is_nil(none)
    assert.matches("You have an error", message)
    assert.equal("5", fixtures.scalar(conn, "SELECT 5"))
    conn:close()
  end)

  it("answers a CALL without the option: its result sets, then its final count", function()
    local conn = with_table(fixtures.connect())
    assert(conn:execute("DROP PROCEDURE IF EXISTS results_proc"))
    assert(conn:execute([[CREATE PROCEDURE results_proc(IN a INT, OUT b INT)
      BEGIN SELECT a; SELECT a + 1 UNION ALL SELECT a + 2; UPDATE results_t SET v = a;
      SET b = a * 10; END]]))
    assert.same({ { "5" }, { "6", "7" }, 2 }, (all_results(conn, "CALL results_proc(5, @b)")))
    assert.equal("50", fixtures.scalar(conn, "SELECT @b"))
    assert(conn:execute("DROP PROCEDURE results_proc"))
    conn:close()
  end)

  it("keeps each cursor readable after the loop, and is ready at once after a break", function()
    local conn = fixtures.connect_with { multi_statements = true }
    assert(conn:execute("DROP PROCEDURE IF EXISTS results_many"))
    assert(conn:execute([[CREATE PROCEDURE results_many()
      BEGIN DECLARE i INT DEFAULT 0; WHILE i < 10000 DO SELECT i; SET i = i + 1; END WHILE; END]]))
    for _, res in conn:results("CALL results_many()") do
      assert.equal("0", res:fetch())
      break
    end
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    local kept = {}
    for i, res in conn:results("SELECT 'a'; SELECT 'b'") do kept[i] = res end
    assert.equal("b", kept[2]:fetch())
    assert.equal("a", kept[1]:fetch())
    kept[1]:close()
    kept[2]:close()
    assert(conn:execute("DROP PROCEDURE results_many"))
    conn:close()
  end)

  it("raises at once on a connection that cannot take the text", function()
    local conn = fixtures.connect()
    local cur = assert(conn:stream("SELECT seq FROM seq_1_to_100"))
    assert.has_error(function() conn:results("SELECT 1") end, busy)
    cur:close()
    assert.has_error(function() conn:results() end)
    conn:close()
    assert.matches("connection is closed", select(2, pcall(conn.results, conn, "SELECT 1")))
  end)
end)

describe("a stream of a text of several statements", function()
  fixtures.guard(before_each, after_each)

  it("streams the first and reads the others at its end, as for a CALL", function()
    local conn = fixtures.connect_with { multi_statements = true }
    local cur = assert(conn:stream("SELECT seq FROM seq_1_to_3; SELECT 'second'; DO 1"))
    local seen = {}
    for row in cur:rows() do seen[#seen + 1] = row[1] end
    assert.same({ "1", "2", "3" }, seen)
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    cur = assert(conn:stream("SELECT 1; SELEKT 2"))
    assert.equal("1", cur:fetch())
    local none, err = cur:fetch()
    assert.is_nil(none)
    assert.matches("^Ostrel: Error fetching row%. MySQL: You have an error", err)
    cur:close()
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    conn:close()
  end)
end)

describe("stmt:results and cur:isoutparams", function()
  fixtures.guard(before_each, after_each)

  local reset_message = "Ostrel: the statement's session was reset; prepare it again"

  -- Every result of stmt:results(...), as gather gives them.
  local function statement_results(st, ...)
    return gather(function(...) return st:results(...) end, ...)
  end

  local function with_procedure(conn)
    assert(conn:execute("CREATE TEMPORARY TABLE sr_t (v INT)"))
    assert(conn:execute("INSERT INTO sr_t VALUES (1), (2)"))
    assert(conn:execute("DROP PROCEDURE IF EXISTS sr_proc"))
    assert(conn:execute([[CREATE PROCEDURE sr_proc(IN a INT, OUT b INT, INOUT c VARCHAR(10))
      BEGIN SELECT a; SELECT a + 1 UNION ALL SELECT a + 2; UPDATE sr_t SET v = a;
      SET b = a * 10, c = CONCAT(c, '!'); END]]))
    return conn
  end

  for _, case in ipairs { { "a blocking connection", fixtures.connect },
                          { "an asynchronous connection", async_connect } } do
    it("answers a CALL's result sets, its OUT parameters and its final count on " .. case[1],
       function()
      local conn = with_procedure(case[2]())
      local st = assert(conn:prepare("CALL sr_proc(?, ?, ?)"))
      local got, err = statement_results(st, 5, nil, "hi")
      assert.is_nil(err)
      assert.same({ { "5" }, { "6", "7" }, { out = "b,c", "50", "hi!" }, 2 }, got)
      assert.same({ 0, "00000" }, { st:getlasterror() })
      assert.equal("5", fixtures.scalar(conn, "SELECT MAX(v) FROM sr_t"))
      for _, res in st:results(1, nil, "x") do  -- as the README reads them
        if type(res) ~= "number" then
          if res:isoutparams() then assert.same({ b = "10", c = "x!" }, res:fetch({}, "a")) end
          res:close()
        end
      end
      -- A statement with one result: its cursor, or its count; then the statement works on.
      local one = assert(conn:prepare("SELECT ? UNION ALL SELECT ?"))
      assert.same({ { "a", "b" } }, (statement_results(one, "a", "b")))
      local update = assert(conn:prepare("UPDATE sr_t SET v = ?"))
      assert.same({ 2 }, (statement_results(update, 9)))
      assert.equal("x", assert(one:execute("x", "y")):fetch())
      assert.same({ { "6" }, { "7", "8" }, { out = "b,c", "60", "!" }, 2 },
                  (statement_results(st, 6, nil, "")))
      one:close()
      update:close()
      st:close()
      assert(conn:execute("DROP PROCEDURE sr_proc"))
      conn:close()
    end)
  end

  it("waits for the results through the waiter of an asynchronous connection", function()
    local waits, on_wait = 0, nil
    local conn = async_connect { waiter = function(_, events)
      waits = waits + 1
      if on_wait then on_wait() end
      return events
    end }
    assert(conn:execute("DROP PROCEDURE IF EXISTS sr_slow"))
    assert(conn:execute([[CREATE PROCEDURE sr_slow(OUT b INT)
      BEGIN SELECT 1; SELECT SLEEP(0.05); SET b = 3; IF b > 2 THEN
      SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sr slow broke'; END IF; END]]))
    local st = assert(conn:prepare("CALL sr_slow(?)"))
    local before = waits
    local got, err = statement_results(st, nil)
    assert.same({ { "1" }, { "0" } }, got)
    assert.equal("Ostrel: Error executing statement. MySQL: sr slow broke", err)
    assert.same({ 1644, "45000" }, { st:getlasterror() })
    assert.is_true(waits > before)
    -- Closed while its results come: they are read, then the call raises; the connection goes on.
    on_wait = function() on_wait = nil st:close() end
    assert.error_matches(function() st:results(nil) end, "Ostrel: statement is closed", 1, true)
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    assert(conn:execute("DROP PROCEDURE sr_slow"))
    conn:close()
  end)

  it("raises a failure after the results before it, with getlasterror set; stays usable", function()
    local conn = fixtures.connect()
    assert(conn:execute("DROP PROCEDURE IF EXISTS sr_fail"))
    assert(conn:execute([[CREATE PROCEDURE sr_fail(OUT b INT)
      BEGIN SELECT 1; SET b = 2; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sr broke'; END]]))
    local st = assert(conn:prepare("CALL sr_fail(?)"))
    local got, err = statement_results(st, nil)
    assert.same({ { "1" } }, got)
    assert.equal("Ostrel: Error executing statement. MySQL: sr broke", err)
    assert.same({ 1644, "45000" }, { st:getlasterror() })
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    -- The step after the last result raises again, and sets getlasterror again.
    local step = st:results(nil)
    assert.equal(1, (step(nil, 0)))
    assert(conn:prepare("SELECT 1")):close()
    for _ = 1, 2 do
      assert.has_error(function() step(nil, 1) end, "Ostrel: Error executing statement. MySQL: sr broke")
    end
    assert.same({ 1644, "45000" }, { st:getlasterror() })
    st:close()
    assert(conn:execute("DROP PROCEDURE sr_fail"))
    conn:close()
  end)

  it("keeps each cursor readable after the loop, and is ready at once after a break", function()
    local conn = fixtures.connect()
    assert(conn:execute("DROP PROCEDURE IF EXISTS sr_many"))
    assert(conn:execute([[CREATE PROCEDURE sr_many(IN n INT)
      BEGIN DECLARE i INT DEFAULT 0; WHILE i < n DO SELECT i; SET i = i + 1; END WHILE; END]]))
    local st = assert(conn:prepare("CALL sr_many(?)"))
    for _, res in st:results(10000) do
      assert.equal("0", res:fetch())
      break
    end
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    local kept = {}
    for i, res in st:results(2) do kept[i] = res end
    st:close()
    assert.equal(0, kept[3])
    assert.equal("1", kept[2]:fetch())
    assert.equal("0", kept[1]:fetch())
    assert.is_false(kept[1]:isoutparams())
    kept[1]:close()
    kept[2]:close()
    assert(conn:execute("DROP PROCEDURE sr_many"))
    conn:close()
  end)

  it("raises at once when the statement cannot run", function()
    local conn = fixtures.connect()
    local st = assert(conn:prepare("SELECT ?"))
    for _, args in ipairs { {}, { 1, 2 }, { {} } } do
      local ok, err = pcall(st.results, st, unpack(args))
      assert.is_false(ok)
      assert.matches("Ostrel: ", err, 1, true)
    end
    local cur = assert(conn:stream("SELECT seq FROM seq_1_to_100"))
    assert.has_error(function() st:results(1) end, busy)
    cur:close()
    assert(conn:reset())
    assert.has_error(function() st:results(1) end, reset_message)
    assert.same({ 2056, "HY000" }, { st:getlasterror() })
    st:close()
    assert.matches("statement is closed", select(2, pcall(st.results, st, 1)))
    st = assert(conn:prepare("SELECT ?"))
    conn:close()
    assert.matches("Ostrel: the statement cannot run: its connection was closed",
                   select(2, pcall(st.results, st, 1)), 1, true)
  end)

  it("gives OUT parameters as numbers on a typed connection", function()
    local conn = with_procedure(fixtures.connect_with { typed = true })
    local st = assert(conn:prepare("CALL sr_proc(?, ?, ?)"))
    local seen = {}
    for _, res in st:results(4, nil, "t") do
      if type(res) ~= "number" then
        seen[#seen + 1] = { res:isoutparams(), res:fetch() }
        res:close()
      end
    end
    assert.same({ { false, 4 }, { false, 5 }, { true, 40, "t!" } }, seen)
    st:close()
    assert(conn:execute("DROP PROCEDURE sr_proc"))
    conn:close()
  end)

  it("tells no other cursor for one of OUT parameters", function()
    local conn = fixtures.connect_with { multi_statements = true }
    local aconn = async_connect()
    local st = assert(conn:prepare("SELECT ?"))
    local cursors = { assert(conn:execute("SELECT 1")), assert(st:execute(1)),
                      assert(aconn:execute("SELECT 1")) }
    for _, res in conn:results("SELECT 1") do cursors[#cursors + 1] = res end
    for _, res in st:results(1) do cursors[#cursors + 1] = res end
    cursors[#cursors + 1] = assert(conn:stream("SELECT 1"))
    cursors[#cursors + 1] = assert(aconn:stream("SELECT 1"))
    for i, cur in ipairs(cursors) do
      assert.is_false(cur:isoutparams(), "cursor " .. i)
      cur:close()
      assert.has_error(function() cur:isoutparams() end)
    end
    st:close()
    aconn:close()
    conn:close()
  end)
end)
