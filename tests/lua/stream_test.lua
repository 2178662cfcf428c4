-- Streamed results: conn:stream answers as execute does, and its cursor hands over the same
-- rows in every fetch mode while it reads them from the server; the connection refuses other
-- statements until the stream is read or closed; a CALL's later results are read at the end,
-- and a failure among them is the stream's failure; closing or collecting either side in any
-- order leaves everything released; a fetch ended by an error wedges nothing.
local fixtures = require "support.fixtures"
local values = require "support.values"

local unpack = table.unpack or unpack

-- Lua 5.1 and LuaJIT cap a C function's stack at 8000 slots; later versions at a million.
local small_stack = _VERSION == "Lua 5.1"

local busy_message =
  "Ostrel: Connection busy with a streamed result; read it to the end or close its cursor first"
local fetch_failed = "Ostrel: Error fetching row. MySQL: "

local function pack(...)
  return { n = select("#", ...), ... }
end

local function copy(t)
  local c = {}
  for k, v in pairs(t) do c[k] = v end
  return c
end

-- Every row of cur, each as pack(cur:fetch()), up to the single nil at the end (not included).
local function all_values(cur)
  local rows = {}
  while true do
    local row = pack(cur:fetch())
    if row.n == 1 and row[1] == nil then return rows end
    assert(row.n ~= 2 or row[1] ~= nil or not tostring(row[2]):find("^Ostrel: "), row[2])
    rows[#rows + 1] = row
  end
end

-- A SELECT of n columns c1..cn, column i holding the text "v<i>".
local function wide_select(n)
  local parts = {}
  for i = 1, n do parts[i] = ("'v%d' AS c%d"):format(i, i) end
  return "SELECT " .. table.concat(parts, ", ")
end

describe("stream", function()
  fixtures.guard(before_each, after_each)

  -- Nested, so that the connection is closed before the guard checks for open objects.
  describe("of a connection", function()
    local conn, env
    before_each(function()
      conn, env = fixtures.connect()
      assert(conn:setcharset("utf8mb4"))
    end)
    after_each(function()
      conn:close()
      env:close()
    end)

    -- Statements of every kind: stream answers with what execute answers, in the same shape.
    local statement_cases = {
      "SELECT 1 AS a, NULL AS b, 'x' AS c UNION ALL SELECT 2, 'y', NULL",
      "SELECT 1 WHERE 0",
      "SELECT seq, REPEAT('r', seq % 50) AS r FROM seq_1_to_2000",
      "SHOW VARIABLES LIKE 'version%'",
      "CREATE TEMPORARY TABLE IF NOT EXISTS stream_t (id INT PRIMARY KEY, v VARCHAR(20))",
      "INSERT INTO stream_t (v) VALUES ('one'), ('two')",
      "SELECT COUNT(*) FROM stream_t",
      "UPDATE stream_t SET v = 'none' WHERE id > 100",
      "DO 1",
      "SELEKT 1",
      "",
      "SELECT * FROM stream_no_such_table",
      "SELECT 'a\0b' AS z",
    }
    it("answers every kind of statement as execute does", function()
      assert(conn:execute(
        "CREATE TEMPORARY TABLE stream_t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20))"))
      for _, sql in ipairs(statement_cases) do
        local stored = pack(conn:execute(sql))
        local stored_error = { conn:getlasterror() }
        local streamed = pack(conn:stream(sql))
        assert.same(stored_error, { conn:getlasterror() }, sql)
        assert.equal(stored.n, streamed.n, sql)
        if type(stored[1]) == "userdata" then
          local a, b = stored[1], streamed[1]
          assert.matches("^MySQL cursor %(.+%)$", tostring(b))
          assert.same(a:getcolnames(), b:getcolnames(), sql)
          assert.same(a:getcoltypes(), b:getcoltypes(), sql)
          assert.same(all_values(a), all_values(b), sql)
          assert.equal(a:numrows(), b:numrows(), sql)
          a:close()
          b:close()
        else
          assert.same(stored, streamed, sql)
        end
      end
    end)

    it("raises for a missing or unusable statement, as execute does", function()
      for _, args in ipairs { { n = 0 }, { n = 1, nil }, { n = 1, {} }, { n = 1, true } } do
        local ok, err = pcall(conn.stream, conn, unpack(args, 1, args.n))
        assert.is_false(ok)
        assert.matches("bad argument #2 to '?' (string expected, got ", err, 1, true)
      end
      assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    end)

    it("hands every value over as the text execute gives", function()
      assert(conn:execute("SET time_zone = '+00:00'"))
      local definitions, literals = {}, {}
      for i, case in ipairs(values.cases) do
        definitions[i] = ("c%d %s"):format(i, case[1])
        literals[i] = case[2]
      end
      local n = #values.cases + 1
      definitions[n], literals[n] = ("c%d LONGBLOB"):format(n), "X'" .. values.all_bytes_hex .. "'"
      assert(conn:execute("CREATE TEMPORARY TABLE stream_values (" ..
                          table.concat(definitions, ", ") .. ")"))
      for _ = 1, 3 do
        assert.equal(1, conn:execute("INSERT INTO stream_values VALUES (" ..
                                     table.concat(literals, ", ") .. ")"))
      end
      local stored = fixtures.rows(conn, "SELECT * FROM stream_values")
      local cur = assert(conn:stream("SELECT * FROM stream_values"))
      for r = 1, 3 do
        local row = cur:fetch({})
        for i, case in ipairs(values.cases) do
          assert.equal(case[3], row[i], case[1] .. " " .. case[2])
          assert.equal(stored[r][i], row[i], case[1])
        end
        assert.is_true(row[n] == values.all_bytes)
      end
      assert.is_nil(cur:fetch({}))
      cur:close()
    end)

    -- The table starts out as `before`; a streamed and a stored cursor over the same rows must
    -- leave the same table for every mode, and the same values in the multiple-values form.
    local mode_cases = { false, "n", "a", "na", "an", "xnya", "x", "", 1, "NA", "\0na" }
    local rows_sql = "SELECT 1 AS a, NULL AS b, 'three' AS c UNION ALL SELECT NULL, 'b2', NULL" ..
                     " UNION ALL SELECT 'x', 'x' AS b, 'x'"
    for _, mode in ipairs(mode_cases) do
      it(("fills the table as execute's cursor does for mode %q"):format(tostring(mode)), function()
        local before = { "old1", "old2", a = "olda", b = "oldb", keep = "kept" }
        local stored, streamed = assert(conn:execute(rows_sql)), nil
        local stored_tables = {}
        for r = 1, 3 do
          stored_tables[r] = copy(before)
          if mode then stored:fetch(stored_tables[r], mode) else stored:fetch(stored_tables[r]) end
        end
        stored:close()
        streamed = assert(conn:stream(rows_sql))
        for r = 1, 3 do
          local t = copy(before)
          local returned
          if mode then returned = streamed:fetch(t, mode) else returned = streamed:fetch(t) end
          assert.is_true(rawequal(t, returned))
          assert.same(stored_tables[r], t)
          assert.equal(r, streamed:numrows())
        end
        local t = copy(before)
        assert.same({ n = 1 }, pack(streamed:fetch(t, mode or nil)))
        assert.same(before, t)
        streamed:close()
      end)
    end

    it("returns values with trailing nils counted, and one nil at the end, every time", function()
      local cur = assert(conn:stream(
        "SELECT 'a', NULL, 'c', NULL, NULL UNION ALL SELECT NULL, NULL, NULL, NULL, NULL"))
      assert.equal(0, cur:numrows())
      assert.same({ n = 5, "a", nil, "c" }, pack(cur:fetch()))
      assert.equal(1, cur:numrows())
      -- A row whose first value is NULL: numrows moves and getlasterror reads 0.
      assert.same({ n = 5 }, pack(cur:fetch()))
      assert.equal(2, cur:numrows())
      assert.same({ 0, "00000" }, { cur:getlasterror() })
      for _ = 1, 3 do
        assert.same({ n = 1 }, pack(cur:fetch()))
        assert.same({ n = 1 }, pack(cur:fetch({}, "na")))
        assert.equal(2, cur:numrows())
        assert.same({ 0, "00000" }, { cur:getlasterror() })
      end
      cur:close()
    end)

    it("raises on a mode that is not a string without losing the row", function()
      local cur = assert(conn:stream("SELECT 'r1' AS a UNION ALL SELECT 'r2'"))
      for _, bad in ipairs({ {}, true, print }) do
        local ok, err = pcall(cur.fetch, cur, {}, bad)
        assert.is_false(ok)
        assert.matches("bad argument #3", err, 1, true)
      end
      assert.same({ "r1" }, cur:fetch({}))
      assert.same({ a = "r2" }, cur:fetch({}, "a"))
      assert.is_nil(cur:fetch({}))
      cur:close()
    end)

    it("keeps a row too wide for the stack for the next fetch, and ends with nil", function()
      local columns = 9000
      local cur = assert(conn:stream(wide_select(columns) .. " UNION ALL " .. wide_select(columns)))
      local ok, result = pcall(function() return select("#", cur:fetch()) end)
      if small_stack then
        assert.is_false(ok)
        assert.matches("Ostrel: too many columns", result, 1, true)
        local row = cur:fetch({})  -- the row is still there
        assert.equal(columns, #row)
        assert.equal("v" .. columns, row[columns])
      else
        assert.is_true(ok)
        assert.equal(columns, result)
      end
      assert.equal(columns, #cur:fetch({}, "n"))
      assert.same({ n = 1 }, pack(cur:fetch()))
      cur:close()
    end)

    -- Every call that would talk to the server on the connection while rows are still to come.
    local busy_calls = {
      { "execute", { "SELECT 1" } },
      { "stream", { "SELECT 1" } },
      { "commit", {} },
      { "rollback", {} },
      { "setautocommit", { true } },
      { "ping", {} },
      { "setcharset", { "utf8mb4" } },
    }
    for _, case in ipairs(busy_calls) do
      local method, args = case[1], case[2]
      it("refuses " .. method .. " while a stream is open, and the stream goes on", function()
        local cur = assert(conn:stream("SELECT seq FROM seq_1_to_300"))
        assert.equal("1", cur:fetch())
        assert.same({ n = 2, nil, busy_message }, pack(conn[method](conn, unpack(args))))
        assert.same({ 2014, "HY000" }, { conn:getlasterror() })
        -- Misuse still raises first.
        if #args > 0 and method ~= "setautocommit" then
          assert.error_matches(function() conn[method](conn) end, "bad argument #2", 1, true)
        end
        -- What needs no server still works.
        assert.equal("it\\'s", conn:escape("it's"))
        assert.is_number(conn:getlastautoid())
        for n = 2, 300 do assert.equal(tostring(n), cur:fetch()) end
        -- Read to the end: the connection is free, the cursor still open.
        assert.is_nil(cur:fetch())
        assert.equal(300, cur:numrows())
        local after = pack(conn[method](conn, unpack(args)))
        assert.is_truthy(after[1], after[2])
        assert.same({ 0, "00000" }, { conn:getlasterror() })
        if type(after[1]) == "userdata" then after[1]:close() end
        cur:close()
        -- And closed early, at once.
        cur = assert(conn:stream("SELECT seq FROM seq_1_to_20000"))
        assert.equal("1", cur:fetch())
        assert.is_true(cur:close())
        local again = pack(conn[method](conn, unpack(args)))
        assert.is_truthy(again[1], again[2])
        if type(again[1]) == "userdata" then again[1]:close() end
      end)
    end

    it("reads a procedure's later results at the end of the rows", function()
      local procedures = {
        "DROP PROCEDURE IF EXISTS stream_two_selects",
        "CREATE PROCEDURE stream_two_selects() BEGIN SELECT seq FROM seq_1_to_3; SELECT 'second'; END",
        "DROP PROCEDURE IF EXISTS stream_then_fail",
        "CREATE PROCEDURE stream_then_fail() BEGIN SELECT seq FROM seq_1_to_3; "
          .. "SELECT * FROM stream_no_such_table; END",
      }
      for _, sql in ipairs(procedures) do assert.equal(0, conn:execute(sql)) end

      local cur = assert(conn:stream("CALL stream_two_selects()"))
      for n = 1, 3 do assert.equal(tostring(n), cur:fetch()) end
      assert.same({ n = 1 }, pack(cur:fetch()))
      assert.equal("after", fixtures.scalar(conn, "SELECT 'after'"))
      cur:close()

      -- The failure of a later statement is the stream's failure, never a quiet end, and every
      -- later fetch repeats it; the connection is ready for the next statement.
      cur = assert(conn:stream("CALL stream_then_fail()"))
      for n = 1, 3 do assert.equal(tostring(n), cur:fetch()) end
      for _, mode in ipairs({ false, "n", "a" }) do
        local results = mode and pack(cur:fetch({}, mode)) or pack(cur:fetch())
        assert.equal(2, results.n)
        assert.is_nil(results[1])
        assert.equal(fetch_failed .. "Table 'ostrel_test.stream_no_such_table' doesn't exist",
                     results[2])
        assert.same({ 1146, "42S02" }, { cur:getlasterror() })
      end
      assert.equal(3, cur:numrows())
      assert.equal("after", fixtures.scalar(conn, "SELECT 'after'"))
      assert.is_true(cur:close())
      -- A failure in a stream leaves the connection's own last error alone.
      assert.same({ 0, "00000" }, { conn:getlasterror() })

      for _, name in ipairs { "stream_two_selects", "stream_then_fail" } do
        assert.equal(0, conn:execute("DROP PROCEDURE " .. name))
      end
    end)

    it("recovers from a fetch ended by an error, in this thread or in a coroutine", function()
      local cur = assert(conn:stream("SELECT seq AS n, seq * 2 AS d FROM seq_1_to_10"))
      assert.same({ n = "1", d = "2" }, cur:fetch({}, "a"))
      -- A name removed from the names table makes a named fetch raise half-way through its row.
      local names = cur:getcolnames()
      names[2] = nil
      assert.error_matches(function() cur:fetch({}, "a") end, "index is nil")
      names[2] = "d"
      assert.same({ n = "3", d = "6" }, cur:fetch({}, "a"))
      -- The same in a coroutine that dies of it, and in one that catches it and waits.
      names[2] = nil
      local ok, err = coroutine.resume(coroutine.create(function() return cur:fetch({}, "a") end))
      assert.is_false(ok)
      assert.matches("index is nil", err)
      names[2] = "d"
      assert.same({ "5", "10" }, { cur:fetch() })
      names[2] = nil
      local waiting = coroutine.create(function()
        local caught = pcall(cur.fetch, cur, {}, "a")
        coroutine.yield(caught)
      end)
      assert.same({ true, false }, { coroutine.resume(waiting) })
      names[2] = "d"
      assert.same({ "7", "14" }, { cur:fetch() })
      -- Closed after such an error, the stream is read at once: no collection needed.
      names[2] = nil
      assert.error_matches(function() cur:fetch({}, "a") end, "index is nil")
      assert.is_true(cur:close())
      assert.equal("free", fixtures.scalar(conn, "SELECT 'free'"))
      coroutine.resume(waiting)
      -- Also when the close and the next statement come from a coroutine of this thread.
      cur = assert(conn:stream("SELECT seq AS n, seq * 2 AS d FROM seq_1_to_10"))
      cur:getcolnames()[2] = nil
      assert.error_matches(function() cur:fetch({}, "a") end, "index is nil")
      assert.equal("free", coroutine.wrap(function()
        assert.is_true(cur:close())
        return fixtures.scalar(conn, "SELECT 'free'")
      end)())
    end)

    it("reads the rest of a stream whose cursor was collected unclosed", function()
      local cur = assert(conn:stream("SELECT seq FROM seq_1_to_50000"))
      assert.equal("1", cur:fetch())
      assert.same({ n = 2, nil, busy_message }, pack(conn:execute("SELECT 1")))
      cur = nil
      collectgarbage()
      collectgarbage()
      assert.equal("free", fixtures.scalar(conn, "SELECT 'free'"))
    end)
  end)

  -- Closing and collecting the connection, its cursor and the environment in every order.
  describe("closed", function()
    local sql = "SELECT seq, REPEAT('x', 10) FROM seq_1_to_20000"

    it("with its connection: the cursor is closed first, and the session ends", function()
      local before = fixtures.session_count()
      local conn, env = fixtures.connect()
      local cur = assert(conn:stream(sql))
      assert.equal("1", cur:fetch())
      assert.is_true(conn:close())
      assert.equal("MySQL cursor (closed)", tostring(cur))
      assert.is_false(cur:close())
      for _, name in ipairs { "numrows", "fetch", "getcolnames", "getcoltypes", "getlasterror" } do
        assert.error_matches(function() cur[name](cur) end, "(cursor is closed)", 1, true)
      end
      assert.equal(before, fixtures.settled_session_count(before))
      -- Also once the rows have all come: a streamed cursor goes with its connection.
      conn = fixtures.connect(env)
      cur = assert(conn:stream("SELECT 1"))
      assert.equal("1", cur:fetch())
      assert.is_nil(cur:fetch())
      assert.is_true(conn:close())
      assert.equal("MySQL cursor (closed)", tostring(cur))
      env:close()
    end)

    -- Which objects are dropped (left to the collector) and which closed, in order.
    local orders = {
      { "close cur", "close conn" },
      { "close conn", "close cur" },
      { "drop cur", "close conn" },
      { "drop conn", "close cur" },
      { "drop cur", "drop conn" },
      { "drop conn", "drop cur" },
      { "close env", "drop conn", "drop cur" },
      { "drop env", "drop cur", "drop conn" },
    }
    for _, order in ipairs(orders) do
      it("releases everything: " .. table.concat(order, ", "), function()
        local before = fixtures.session_count()
        local objects = {}
        objects.conn, objects.env = fixtures.connect()
        objects.cur = assert(objects.conn:stream(sql))
        assert.equal("1", objects.cur:fetch())
        local conn_closed = false
        for _, step in ipairs(order) do
          local action, name = step:match("^(%a+) (%a+)$")
          if action == "close" then
            -- A cursor is closed already when its connection was closed before it.
            assert.equal(not (name == "cur" and conn_closed), objects[name]:close())
            conn_closed = conn_closed or name == "conn"
          else
            objects[name] = nil
          end
          collectgarbage()
          collectgarbage()
          if objects.conn and not conn_closed and objects.cur == nil then
            assert.equal("free", fixtures.scalar(objects.conn, "SELECT 'free'"))
          end
        end
        objects = nil
        collectgarbage()
        collectgarbage()
        assert.equal(before, fixtures.settled_session_count(before))
      end)
    end
  end)
end)
