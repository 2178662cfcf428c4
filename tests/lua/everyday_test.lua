-- The connection methods users reach for first: escape, getlastautoid, ping and setcharset.
local fixtures = require "support.fixtures"

local unpack = unpack or table.unpack

local ping_failed = "Ostrel: Error pinging server. MySQL: "
local charset_failed = "Ostrel: Error setting character set. MySQL: "
local execute_failed = "Ostrel: Error executing query. MySQL: "

local function hex(s)
  return (s:gsub(".", function(ch) return ("%02X"):format(ch:byte()) end))
end

-- Asserts that err is nil plus a message starting with prefix and carrying the client's text.
local function assert_failure(prefix, ok, err)
  assert.is_nil(ok)
  assert.is_string(err)
  assert.equal(prefix, err:sub(1, #prefix))
  assert.is_true(#err > #prefix, "the client's text is missing: " .. err)
end

-- The character set the server reads this connection's statements in.
local function client_charset(conn)
  return fixtures.scalar(conn, "SELECT @@character_set_client")
end

-- Every byte value alone, all of them in order and in reverse, and strings built to break out
-- of a quoted literal or to be cut short: each must be stored and read back unchanged.
local hostile = {
  "", "'", "''", "\"", "\\", "\\'", "\\\\'", "'\\", "\0", "a\0b", "\0'\0", "\26", "a\26b",
  "\r\n", "\t\b", "%_", "`",
  "' OR '1'='1", "'; DROP TABLE everyday_bytes; -- ", "\\' OR 1=1 -- ", "\" OR \"\"=\"",
  -- Multibyte lures: a lead byte before a quote or a backslash (GBK reads 0xBF 0x5C as one
  -- character), a lone lead byte at the end, UTF-8 forms that a careless reader would join.
  "\191\39", "\191\39 OR 1=1 -- ", "\191\92", "\191\92\39", "\191\92\92\39", "\129", "\254\39",
  "\239\187\191'", "\192\39", "\226\128\168'", "\240\159\152",
}
local values, seen = {}, {}
local function add(value)
  if not seen[value] then
    seen[value] = true
    values[#values + 1] = value
  end
end
local all_bytes, reversed = {}, {}
for b = 0, 255 do
  add(string.char(b))
  all_bytes[#all_bytes + 1] = string.char(b)
  reversed[#reversed + 1] = string.char(255 - b)
end
add(table.concat(all_bytes))
add(table.concat(reversed))
for _, value in ipairs(hostile) do add(value) end

-- Inserts every value through conn:escape in one statement and checks that each comes back
-- unchanged, and that a WHERE clause quoting a hostile value matches its own row only.
local function check_round_trip(conn, label)
  assert.equal(0, conn:execute(
    "CREATE TEMPORARY TABLE everyday_bytes (id INT PRIMARY KEY, b MEDIUMBLOB NOT NULL)"))
  local rows = {}
  for id, value in ipairs(values) do
    -- Concatenation, not string.format: Lua 5.1's "%s" stops at a zero byte.
    rows[id] = "(" .. id .. ", '" .. conn:escape(value) .. "')"
  end
  assert.equal(#values, conn:execute("INSERT INTO everyday_bytes (id, b) VALUES " ..
                                     table.concat(rows, ", ")), label)

  local got = fixtures.rows(conn, "SELECT id, b FROM everyday_bytes ORDER BY id")
  assert.equal(#values, #got, label)
  for id, value in ipairs(values) do
    assert.equal(tostring(id), got[id][1], label)
    if got[id][2] ~= value then
      error(("%s: stored %s as %s"):format(label, hex(value), hex(got[id][2])))
    end
  end

  for _, value in ipairs(hostile) do
    local matched = fixtures.rows(conn, "SELECT b FROM everyday_bytes WHERE b = '" ..
                                        conn:escape(value) .. "'")
    assert.equal(1, #matched, label .. ": rows matching " .. hex(value))
    assert.equal(value, matched[1][1], label)
  end
  assert.equal(0, conn:execute("DROP TEMPORARY TABLE everyday_bytes"))
end

describe("escape", function()
  fixtures.guard(before_each, after_each)

  -- The client escapes by the connection's character set, and with doubled quotes instead of
  -- backslashes when the session's SQL mode turns backslash escapes off.
  local settings = {
    { "utf8mb4" }, { "latin1" }, { "gbk" }, { "binary" },
    { "utf8mb4", "NO_BACKSLASH_ESCAPES" }, { "gbk", "NO_BACKSLASH_ESCAPES" },
  }
  for _, case in ipairs(settings) do
    local charset, mode = case[1], case[2]
    local label = charset .. (mode and " with " .. mode or "")
    it("round-trips every byte value and hostile strings under " .. label, function()
      local conn = fixtures.connect()
      assert.is_true(conn:setcharset(charset))
      if mode then assert.equal(0, conn:execute("SET SESSION sql_mode = '" .. mode .. "'")) end
      check_round_trip(conn, label)
      conn:close()
    end)
  end

  it("follows each change of the connection's character set", function()
    -- 0xBF 0x5C is one character in GBK, so its second byte is no backslash there; in latin1
    -- and utf8mb4 it is one, and must be doubled.
    local conn = fixtures.connect()
    local steps = {
      { "latin1", "\191\92\92" }, { "gbk", "\191\92" }, { "utf8mb4", "\191\92\92" },
      { "gbk", "\191\92" },
    }
    for _, step in ipairs(steps) do
      assert.is_true(conn:setcharset(step[1]))
      assert.equal(hex(step[2]), hex(conn:escape("\191\92")), step[1])
    end
    conn:close()
  end)

  it("keeps GBK text whose second byte looks like a backslash in a GBK column", function()
    local conn = fixtures.connect()
    assert.is_true(conn:setcharset("gbk"))
    assert.equal(0, conn:execute("CREATE TEMPORARY TABLE everyday_gbk " ..
                                 "(id INT PRIMARY KEY, t VARCHAR(40) CHARACTER SET gbk)"))
    -- Valid GBK: 0xBF5C and 0xD6D0 are characters; the quotes are free-standing.
    local texts = { "\191\92", "\214\208\191\92'", "\191\92' OR '1'='1", "\191\92\\\191\92" }
    for id, text in ipairs(texts) do
      assert.equal(1, conn:execute("INSERT INTO everyday_gbk VALUES (" .. id .. ", '" ..
                                   conn:escape(text) .. "')"))
    end
    local got = fixtures.rows(conn, "SELECT t, CHAR_LENGTH(t) FROM everyday_gbk ORDER BY id")
    assert.equal(#texts, #got)
    for id, text in ipairs(texts) do
      assert.equal(hex(text), hex(got[id][1]))
    end
    assert.equal("1", got[1][2])
    conn:close()
  end)

  it("escapes a long string in which every byte needs escaping", function()
    local conn = fixtures.connect()
    local text = ("'\0\\\"\26\n\r"):rep(20000)
    local escaped = conn:escape(text)
    assert.equal(2 * #text, #escaped)
    assert.equal(hex(text:sub(1, 7)),
                 hex(fixtures.scalar(conn, "SELECT LEFT('" .. escaped .. "', 7)")))
    assert.equal(tostring(#text),
                 fixtures.scalar(conn, "SELECT LENGTH('" .. escaped .. "')"))
    assert.equal(hex(text:sub(-7)),
                 hex(fixtures.scalar(conn, "SELECT RIGHT('" .. escaped .. "', 7)")))
    conn:close()
  end)

  it("returns plain text unchanged and takes a number as its text", function()
    local conn = fixtures.connect()
    local cases = { { "", "" }, { "plain text", "plain text" }, { 42, "42" }, { 1.5, "1.5" } }
    for _, case in ipairs(cases) do
      assert.same({ case[2] }, { conn:escape(case[1]) })
    end
    conn:close()
  end)
end)

describe("misuse of the everyday methods", function()
  fixtures.guard(before_each, after_each)

  local open_cases = {
    { "escape", { n = 0 }, "#2", "string expected, got no value" },
    { "escape", { n = 1, nil }, "#2", "string expected, got nil" },
    { "escape", { n = 1, {} }, "#2", "string expected, got table" },
    { "escape", { n = 1, true }, "#2", "string expected, got boolean" },
    { "setcharset", { n = 0 }, "#2", "string expected, got no value" },
    { "setcharset", { n = 1, false }, "#2", "string expected, got boolean" },
    { "setcharset", { n = 1, "latin1\0" }, "#2", "string contains a zero byte" },
    { "setcharset", { n = 1, "utf8\0mb4" }, "#2", "string contains a zero byte" },
  }
  for _, case in ipairs(open_cases) do
    local method, args, position, message = case[1], case[2], case[3], case[4]
    it(("%s raises %s (%s)"):format(method, position, message), function()
      local conn = fixtures.connect()
      local before = client_charset(conn)
      local ok, err = pcall(conn[method], conn, unpack(args, 1, args.n))
      assert.is_false(ok)
      assert.matches(("bad argument %s to '?' (%s)"):format(position, message), err, 1, true)
      -- A refused name changes nothing.
      assert.equal(before, client_charset(conn))
      conn:close()
    end)
  end

  local methods = {
    { "escape", { "x" } }, { "getlastautoid", {} }, { "ping", {} }, { "setcharset", { "latin1" } },
  }
  for _, case in ipairs(methods) do
    local method, args = case[1], case[2]
    it(method .. " checks its receiver", function()
      local conn = fixtures.connect()
      local receivers = {
        { "not a connection", "MySQL connection expected, got string" },
        -- Lua 5.3 and later name the class of a userdata with a metatable __name.
        { fixtures.env(), "MySQL connection expected, got " },
      }
      for _, r in ipairs(receivers) do
        local ok, err = pcall(conn[method], r[1], unpack(args))
        assert.is_false(ok)
        assert.matches("bad argument #1 to '?' (" .. r[2], err, 1, true)
      end
      receivers[2][1]:close()
      conn:close()
      local ok, err = pcall(conn[method], conn, unpack(args))
      assert.is_false(ok)
      assert.matches("bad argument #1 to '?' (connection is closed)", err, 1, true)
    end)
  end
end)

describe("getlastautoid", function()
  fixtures.guard(before_each, after_each)

  it("is 0 before any insert and after inserts into a table without AUTO_INCREMENT", function()
    local conn = fixtures.connect()
    assert.equal(0, conn:getlastautoid())
    assert.equal(0, conn:execute("CREATE TEMPORARY TABLE everyday_plain (id INT PRIMARY KEY)"))
    assert.equal(2, conn:execute("INSERT INTO everyday_plain VALUES (7), (8)"))
    assert.equal(0, conn:getlastautoid())
    conn:close()
  end)

  it("gives the last single insert's id and the first id of a multi-row insert", function()
    local conn = fixtures.connect()
    assert.equal(0, conn:execute("CREATE TEMPORARY TABLE everyday_auto " ..
                                 "(id INT AUTO_INCREMENT PRIMARY KEY, v INT)"))
    local steps = {
      { "INSERT INTO everyday_auto (v) VALUES (1)", 1, 1 },
      { "INSERT INTO everyday_auto (v) VALUES (2)", 1, 2 },
      { "INSERT INTO everyday_auto (v) VALUES (3), (4), (5)", 3, 3 },
      { "INSERT INTO everyday_auto (v) VALUES (6)", 1, 6 },
    }
    for _, step in ipairs(steps) do
      assert.equal(step[2], conn:execute(step[1]))
      assert.same({ step[3] }, { conn:getlastautoid() }, step[1])
    end
    -- Asking again changes nothing.
    assert.equal(6, conn:getlastautoid())
    conn:close()
  end)

  it("gives ids beyond 32 bits exactly", function()
    local conn = fixtures.connect()
    local start = 9007199254740000  -- 2^53 - 992: exact as a double, far above 2^32
    assert.equal(0, conn:execute("CREATE TEMPORARY TABLE everyday_big " ..
                                 "(id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, v INT) " ..
                                 "AUTO_INCREMENT = " .. ("%.0f"):format(start)))
    assert.equal(2, conn:execute("INSERT INTO everyday_big (v) VALUES (1), (2)"))
    local id = conn:getlastautoid()
    assert.equal("number", type(id))
    if math.type then assert.equal("integer", math.type(id)) end
    assert.equal(start, id)
    assert.equal(("%.0f"):format(start), fixtures.scalar(conn, "SELECT MIN(id) FROM everyday_big"))
    conn:close()
  end)

  it("is each connection's own", function()
    local first = fixtures.connect()
    assert.equal(0, first:execute("DROP TABLE IF EXISTS everyday_shared"))
    assert.equal(0, first:execute("CREATE TABLE everyday_shared " ..
                                  "(id INT AUTO_INCREMENT PRIMARY KEY, v INT)"))
    assert.equal(1, first:execute("INSERT INTO everyday_shared (v) VALUES (1)"))
    local second = fixtures.connect()
    assert.equal(0, second:getlastautoid())
    assert.equal(2, second:execute("INSERT INTO everyday_shared (v) VALUES (2), (3)"))
    assert.equal(2, second:getlastautoid())
    assert.equal(1, first:getlastautoid())
    assert.equal(1, first:execute("INSERT INTO everyday_shared (v) VALUES (4)"))
    assert.equal(4, first:getlastautoid())
    assert.equal(2, second:getlastautoid())
    second:close()
    assert.equal(0, first:execute("DROP TABLE everyday_shared"))
    first:close()
  end)
end)

describe("ping", function()
  fixtures.guard(before_each, after_each)

  it("returns true on a live session, which goes on working", function()
    local conn = fixtures.connect()
    local id = fixtures.session_id(conn)
    for _ = 1, 2 do
      assert.same({ true }, { conn:ping() })
    end
    assert.equal(id, fixtures.session_id(conn))
    conn:close()
  end)

  it("reports a killed session and never reconnects", function()
    local before = fixtures.session_count()
    local conn = fixtures.connect()
    fixtures.kill(conn)
    assert.equal(before, fixtures.settled_session_count(before))

    assert_failure(ping_failed, conn:ping())
    -- No new session was opened behind the caller's back: the next calls fail as well.
    assert_failure(ping_failed, conn:ping())
    assert_failure(execute_failed, conn:execute("SELECT 1"))
    assert.equal(before, fixtures.settled_session_count(before))
    assert.is_true(conn:close())
  end)
end)

describe("setcharset", function()
  fixtures.guard(before_each, after_each)

  it("sets the character set of statements, connection and results", function()
    local conn = fixtures.connect()
    for _, name in ipairs { "latin1", "gbk", "utf8mb4" } do
      assert.same({ true }, { conn:setcharset(name) })
      assert.same({ { name, name, name } }, fixtures.rows(conn,
        "SELECT @@character_set_client, @@character_set_connection, @@character_set_results"))
    end
    conn:close()
  end)

  it("makes the server convert text between the connection and a utf8mb4 column", function()
    local conn = fixtures.connect()
    assert.equal(0, conn:execute("CREATE TEMPORARY TABLE everyday_text " ..
                                 "(id INT PRIMARY KEY, t VARCHAR(8) CHARACTER SET utf8mb4)"))
    assert.is_true(conn:setcharset("latin1"))
    assert.equal(1, conn:execute("INSERT INTO everyday_text VALUES (1, '" ..
                                 conn:escape("caf\233") .. "')"))
    assert.equal("636166C3A9", fixtures.scalar(conn, "SELECT HEX(t) FROM everyday_text"))
    assert.equal("caf\233", fixtures.scalar(conn, "SELECT t FROM everyday_text"))
    assert.is_true(conn:setcharset("utf8mb4"))
    assert.equal("caf\195\169", fixtures.scalar(conn, "SELECT t FROM everyday_text"))
    conn:close()
  end)

  it("carries a four-byte character whole under utf8mb4", function()
    local conn = fixtures.connect()
    assert.is_true(conn:setcharset("utf8mb4"))
    assert.equal(0, conn:execute("CREATE TEMPORARY TABLE everyday_emoji " ..
                                 "(id INT PRIMARY KEY, t VARCHAR(4) CHARACTER SET utf8mb4)"))
    local grin = "\240\159\152\128"  -- U+1F600
    assert.equal(1, conn:execute("INSERT INTO everyday_emoji VALUES (1, '" ..
                                 conn:escape("a" .. grin .. "'") .. "')"))
    assert.same({ { "a" .. grin .. "'", "3", "61F09F988027" } }, fixtures.rows(conn,
      "SELECT t, CHAR_LENGTH(t), HEX(t) FROM everyday_emoji"))
    conn:close()
  end)

  it("refuses an unknown name and keeps the character set it had", function()
    local conn = fixtures.connect()
    assert.is_true(conn:setcharset("gbk"))
    for _, name in ipairs { "no_such_charset", "", "utf8mb4 " } do
      assert_failure(charset_failed, conn:setcharset(name))
      assert.equal("gbk", client_charset(conn), name)
      -- escape still reads the text as GBK.
      assert.equal("\191\92", conn:escape("\191\92"), name)
    end
    conn:close()
  end)

  it("reports a killed session", function()
    local before = fixtures.session_count()
    local conn = fixtures.connect()
    fixtures.kill(conn)
    assert.equal(before, fixtures.settled_session_count(before))
    assert_failure(charset_failed, conn:setcharset("latin1"))
    assert.equal(before, fixtures.settled_session_count(before))
    conn:close()
  end)
end)
