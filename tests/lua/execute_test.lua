-- Running statements: affected-row counts, cursors over stored results, failures, and the
-- cursor's own life (closing, its row count, its hold on the connection).
local fixtures = require "support.fixtures"

local execute_failed = "Ostrel: Error executing query. MySQL: "

local function pack(...)
  return { n = select("#", ...), ... }
end

-- Asserts that results are exactly nil and an execute failure whose client text contains
-- fragment (plain text), and returns the message.
local function assert_execute_failure(fragment, ...)
  local results = pack(...)
  assert.equal(2, results.n)
  local result, err = results[1], results[2]
  assert.is_nil(result)
  assert.equal(execute_failed, err:sub(1, #execute_failed))
  assert.matches(fragment, err, #execute_failed, true)
  return err
end

-- A connection with the temporary table execute_t holding the rows 1..n (v = "v<id>").
local function connection_with_rows(n)
  local conn = fixtures.connect()
  assert.equal(0, conn:execute(
    "CREATE TEMPORARY TABLE execute_t (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB"))
  for id = 1, n do
    assert.equal(1, conn:execute(("INSERT INTO execute_t VALUES (%d, 'v%d')"):format(id, id)))
  end
  return conn
end

describe("execute", function()
  fixtures.guard(before_each, after_each)

  it("returns the affected-row count of a statement without a result", function()
    local conn = connection_with_rows(0)
    local steps = {
      { "INSERT INTO execute_t VALUES (1, 'a'), (2, 'b'), (3, 'c')", 3 },
      { "UPDATE execute_t SET v = 'x' WHERE id >= 2", 2 },
      { "UPDATE execute_t SET v = 'x' WHERE id >= 2", 0 },  -- matched, but changes nothing
      { "DELETE FROM execute_t WHERE id > 100", 0 },
      { "DELETE FROM execute_t WHERE id = 1", 1 },
      { "SET @execute_var = 1", 0 },
      { "DELETE FROM execute_t", 2 },
    }
    for _, step in ipairs(steps) do
      local results = pack(conn:execute(step[1]))
      assert.equal(1, results.n, step[1])
      assert.equal("number", type(results[1]), step[1])
      assert.equal(step[2], results[1], step[1])
    end
    conn:close()
  end)

  it("gives a cursor with no rows for an empty result", function()
    local conn = connection_with_rows(2)
    local cur = conn:execute("SELECT id, v FROM execute_t WHERE id > 100")
    assert.matches("^MySQL cursor %(.+%)$", tostring(cur))
    assert.equal(0, cur:numrows())
    assert.is_nil(cur:fetch())
    assert.equal(0, cur:numrows())
    assert.is_true(cur:close())
    conn:close()
  end)

  it("counts the stored rows the same before, during and after fetching", function()
    local conn = connection_with_rows(3)
    local cur = conn:execute("SELECT id FROM execute_t ORDER BY id")
    assert.equal(3, cur:numrows())
    assert.equal("1", cur:fetch())
    assert.equal(3, cur:numrows())
    assert.equal("2", cur:fetch())
    assert.equal("3", cur:fetch())
    assert.is_nil(cur:fetch())
    assert.equal(3, cur:numrows())  -- the end of the rows leaves the cursor open
    assert.is_true(cur:close())
    conn:close()
  end)

  it("returns nil and the server's message for a rejected or an empty statement", function()
    local conn = fixtures.connect()
    assert_execute_failure("You have an error in your SQL syntax", conn:execute("SELEC 1"))
    assert_execute_failure("doesn't exist", conn:execute("SELECT * FROM execute_no_such_table"))
    assert_execute_failure("Query was empty", conn:execute(""))
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    conn:close()
  end)

  it("raises for a missing or unusable statement", function()
    local conn = fixtures.connect()
    for _, args in ipairs { { n = 0 }, { n = 1, nil }, { n = 1, {} }, { n = 1, true } } do
      local ok, err = pcall(conn.execute, conn, (table.unpack or unpack)(args, 1, args.n))
      assert.is_false(ok)
      assert.matches("bad argument #2 to '?' (string expected, got ", err, 1, true)
    end
    conn:close()
  end)

  it("sends the whole statement, zero bytes included", function()
    local conn = connection_with_rows(6)
    assert.equal("3", fixtures.scalar(conn, "SELECT LENGTH('a\0b')"))
    assert.equal("610062", fixtures.scalar(conn, "SELECT HEX('a\0b')"))
    -- Cut at the zero byte, this would delete every row.
    assert_execute_failure("You have an error in your SQL syntax",
                           conn:execute("DELETE FROM execute_t\0 WHERE id = 5"))
    assert.equal("6", fixtures.scalar(conn, "SELECT COUNT(*) FROM execute_t"))
    conn:close()
  end)

  it("reads a procedure's extra results, so the next statement works", function()
    local conn = connection_with_rows(2)
    local procedures = {
      "DROP PROCEDURE IF EXISTS execute_two_selects",
      "CREATE PROCEDURE execute_two_selects() BEGIN SELECT 'first'; SELECT 'second'; END",
      "DROP PROCEDURE IF EXISTS execute_no_select",
      "CREATE PROCEDURE execute_no_select() UPDATE execute_t SET v = 'p'",
      "DROP PROCEDURE IF EXISTS execute_then_fail",
      "CREATE PROCEDURE execute_then_fail() BEGIN SELECT 'first'; "
        .. "SELECT * FROM execute_no_such_table; END",
    }
    for _, sql in ipairs(procedures) do assert.equal(0, conn:execute(sql)) end

    local cur = conn:execute("CALL execute_two_selects()")
    assert.equal(1, cur:numrows())
    assert.equal("first", cur:fetch())
    assert.is_nil(cur:fetch())
    cur:close()
    assert.equal("after", fixtures.scalar(conn, "SELECT 'after'"))

    assert.equal(2, conn:execute("CALL execute_no_select()"))
    assert.equal("after", fixtures.scalar(conn, "SELECT 'after'"))

    -- The first result was stored; the failing second one makes the whole call fail.
    assert_execute_failure("execute_no_such_table' doesn't exist",
                           conn:execute("CALL execute_then_fail()"))
    assert.equal("after", fixtures.scalar(conn, "SELECT 'after'"))

    for _, name in ipairs { "execute_two_selects", "execute_no_select", "execute_then_fail" } do
      assert.equal(0, conn:execute("DROP PROCEDURE " .. name))
    end
    conn:close()
  end)

  it("refuses LOAD DATA LOCAL INFILE: the client offers no local file", function()
    local path = os.tmpname()
    local file = assert(io.open(path, "w"))
    file:write("7\tfrom the file\n")
    file:close()
    local conn = connection_with_rows(1)
    local results = pack(conn:execute(
      "LOAD DATA LOCAL INFILE '" .. conn:escape(path) .. "' INTO TABLE execute_t"))
    os.remove(path)
    assert.equal(2, results.n)
    assert.is_nil(results[1])
    assert.equal(execute_failed, results[2]:sub(1, #execute_failed))
    assert.equal("1", fixtures.scalar(conn, "SELECT COUNT(*) FROM execute_t"))
    conn:close()
  end)
end)

describe("cursor", function()
  fixtures.guard(before_each, after_each)

  it("closes once: true, then false; then its methods raise 'cursor is closed'", function()
    local conn = connection_with_rows(2)
    local cur = conn:execute("SELECT id FROM execute_t")
    assert.is_true(cur:close())
    assert.is_false(cur:close())
    assert.equal("MySQL cursor (closed)", tostring(cur))
    for _, name in ipairs { "numrows", "fetch", "getcolnames", "getcoltypes" } do
      local ok, err = pcall(cur[name], cur)
      assert.is_false(ok, name)
      assert.matches("bad argument #1 to '?' (cursor is closed)", err, 1, true)
    end
    conn:close()
  end)

  it("keeps working after its connection is closed", function()
    local conn = connection_with_rows(2)
    local cur = conn:execute("SELECT id, v FROM execute_t ORDER BY id")
    assert.is_true(conn:close())
    assert.equal(2, cur:numrows())
    assert.same({ "1", "v1" }, { cur:fetch() })
    assert.same({ id = "2", v = "v2" }, cur:fetch({}, "a"))
    assert.is_nil(cur:fetch())
    assert.is_true(cur:close())
  end)

  it("keeps its connection from being collected while open", function()
    local before = fixtures.session_count()
    local weak = setmetatable({}, { __mode = "v" })
    weak.conn = connection_with_rows(1)
    local cur = weak.conn:execute("SELECT v FROM execute_t")
    collectgarbage()
    collectgarbage()
    assert.is_not_nil(weak.conn)
    assert.is_not.matches("(closed)", tostring(weak.conn), 1, true)
    assert.equal(before + 1, fixtures.session_count())
    assert.equal("v1", cur:fetch())
    assert.is_true(cur:close())
    collectgarbage()
    collectgarbage()
    assert.is_nil(weak.conn)
    assert.equal(before, fixtures.settled_session_count(before))
  end)

  it("is closed by the collector when dropped, and frees its connection", function()
    local before = fixtures.session_count()
    local weak = setmetatable({}, { __mode = "v" })
    weak.conn = connection_with_rows(1)
    weak.cur = weak.conn:execute("SELECT v FROM execute_t")
    -- Neither is referenced now: the cursor goes first, then the connection it held.
    for _ = 1, 3 do collectgarbage() end
    assert.is_nil(weak.cur)
    assert.is_nil(weak.conn)
    assert.equal(before, fixtures.settled_session_count(before))
  end)

  -- A closed cursor leaves its block for the result to the connection's next cursor: cursors
  -- made, closed, collected and left open in turns each read their own rows, and one closed
  -- stays closed whatever its successors do.
  it("made and closed in turns, each reads its own rows", function()
    local conn = connection_with_rows(3)
    local function query(id) return assert(conn:execute("SELECT v FROM execute_t WHERE id = " .. id)) end
    for _, steps in ipairs({
      { "close", "close", "close" },
      { "open", "close", "open" },
      { "drop", "close", "drop" },
      { "open", "open", "close" },
    }) do
      local kept, closed = {}, {}
      for id, step in ipairs(steps) do
        local cur = query(id)
        if step == "close" then
          assert.equal("v" .. id, cur:fetch())
          assert.is_true(cur:close())
          closed[#closed + 1] = cur
        elseif step == "open" then
          kept[id] = cur
        end
        cur = nil
        collectgarbage()
        collectgarbage()
      end
      for id, cur in pairs(kept) do
        assert.equal(1, cur:numrows())
        assert.equal("v" .. id, cur:fetch())
        assert.is_nil(cur:fetch())
        assert.is_true(cur:close())
      end
      for _, cur in ipairs(closed) do
        assert.is_false(cur:close())
        assert.error_matches(function() cur:fetch() end, "cursor is closed", 1, true)
      end
    end
    local cur = query(2)
    assert.is_true(conn:close())  -- with a block left for a next cursor, and one cursor open
    assert.equal("v2", cur:fetch())
    assert.is_true(cur:close())
  end)
end)
