-- Prepared statements: conn:prepare, stmt:execute (answering as conn:execute does),
-- stmt:executemany, stmt:getlasterror and stmt:close, their cursors, and their misuse.
local fixtures = require "support.fixtures"

local unpack = table.unpack or unpack

local function pack(...)
  return { n = select("#", ...), ... }
end

local function raises(pattern, f, ...)
  local ok, err = pcall(f, ...)
  assert.is_false(ok, "expected an error matching " .. pattern)
  assert.truthy(tostring(err):find(pattern, 1, true), err)
end

local execute_failed = "Ostrel: Error executing statement. MySQL: "

describe("a statement", function()
  fixtures.guard(before_each, after_each)

  describe("", function()
    local conn, env
    before_each(function()
      conn, env = fixtures.connect()
      assert(conn:setcharset("utf8mb4"))
      assert(conn:execute("CREATE TEMPORARY TABLE fruit (id INT PRIMARY KEY, name VARCHAR(20), " ..
                          "price DECIMAL(6,2))"))
    end)
    after_each(function()
      conn:close()
      env:close()
    end)

    local function count_fruit()
      return tonumber(fixtures.scalar(conn, "SELECT COUNT(*) FROM fruit"))
    end

    it("is an object of its own class, printed as the others are", function()
      local st = assert(conn:prepare("SELECT ?"))
      assert.matches("^MySQL statement %(0x%x+%)$", tostring(st))
      assert.equal("Ostrel: you're not allowed to get this metatable", getmetatable(st))
      assert.is_true(st:close())
      assert.is_false(st:close())
      assert.equal("MySQL statement (closed)", tostring(st))
    end)

    it("answers as conn:execute does: a count, or a cursor like any other", function()
      local insert = assert(conn:prepare("INSERT INTO fruit VALUES (?, ?, ?)"))
      assert.equal(1, insert:execute(1, "apple", 1.2))
      assert.equal(1, insert:execute(2, "pear", nil))
      local update = assert(conn:prepare("UPDATE fruit SET price = ? WHERE price IS NULL"))
      assert.equal(1, update:execute("0.5"))
      assert.equal(0, update:execute(7))
      local select = assert(conn:prepare("SELECT id, name, price FROM fruit WHERE id >= ? ORDER BY id"))
      local cur = assert(select:execute(1))
      assert.matches("^MySQL cursor %(", tostring(cur))
      assert.equal(2, cur:numrows())
      assert.same({ "id", "name", "price" }, cur:getcolnames())
      assert.same({ "number(11)", "string(80)", "undefined(8)" }, cur:getcoltypes())
      assert.same({ n = 3, "1", "apple", "1.20" }, pack(cur:fetch()))
      assert.same({ "2", "pear", "0.50", id = "2", name = "pear", price = "0.50" },
                  cur:fetch({}, "na"))
      assert.same({ n = 1 }, pack(cur:fetch()))
      assert.equal(2, cur:numrows())
      assert.same({ 0, "00000" }, { cur:getlasterror() })
      assert.is_true(cur:close())
      raises("cursor is closed", cur.fetch, cur)
      local none = assert(select:execute(3))
      assert.equal(0, none:numrows())
      assert.same({ "id", "name", "price" }, none:getcolnames())
      assert.is_nil(none:fetch({}, "a"))
      none:close()
      for _, st in ipairs({ insert, update, select }) do st:close() end
    end)

    it("fills a table in each mode as any cursor does", function()
      local st = assert(conn:prepare("SELECT 'one' AS a, NULL AS b, 'three' AS c"))
      for _, case in ipairs({
        { nil, { "one", nil, "three", b = "old", keep = 1 } },
        { "a", { "old", a = "one", c = "three", keep = 1 } },
        { "an", { "one", nil, "three", a = "one", c = "three", keep = 1 } },
        { "x", { "old", b = "old", keep = 1 } },
      }) do
        local cur = assert(st:execute())
        local t = { "old", b = "old", keep = 1 }
        assert.is_true(rawequal(t, cur:fetch(t, case[1])))
        assert.same(case[2], t)
        assert.is_nil(cur:fetch(t, case[1]))
        cur:close()
      end
      st:close()
    end)

    it("keeps each cursor's rows when it is executed again, closed, or its connection closed", function()
      local other = fixtures.connect(env)
      assert(other:execute("CREATE TEMPORARY TABLE kinds (id INT, name TEXT)"))
      assert(other:execute("INSERT INTO kinds VALUES (1, 'fig'), (2, 'kiwi'), (3, 'lime')"))
      local st = assert(other:prepare("SELECT name FROM kinds WHERE id <= ? ORDER BY id"))
      local first = assert(st:execute(1))
      local second = assert(st:execute(3))
      assert.equal("fig", second:fetch())
      local third = assert(st:execute(2))
      assert.is_true(st:close())
      assert.is_true(other:close())
      assert.same({ "fig" }, { first:fetch() })
      assert.same({ "kiwi" }, { second:fetch() })
      assert.same({ "fig" }, { third:fetch() })
      assert.same({ "lime" }, { second:fetch() })
      assert.same({ "kiwi" }, { third:fetch() })
      for cur, rows in pairs({ [first] = 1, [second] = 3, [third] = 2 }) do
        assert.is_nil(cur:fetch())
        assert.equal(rows, cur:numrows())
        assert.is_true(cur:close())
      end
    end)

    -- A cursor reads its rows from the statement as fetch asks; whatever would take them from
    -- the statement first copies out the rows it has not read (a long value, NULL and all).
    local long_name = ("pear"):rep(40)
    local all_rows = {
      { "1", "fig", nil }, { "2", long_name, "x" }, { "3", "kiwi", "y" }, { "4", "lime", nil },
      { "5", "plum", "z" },
    }

    local function rows_statement(other)
      assert(other:execute("CREATE TEMPORARY TABLE basket (id INT, name TEXT, note CHAR(1))"))
      assert(other:execute("INSERT INTO basket VALUES (1, 'fig', NULL), (2, '" .. long_name ..
                           "', 'x'), (3, 'kiwi', 'y'), (4, 'lime', NULL), (5, 'plum', 'z')"))
      return assert(other:prepare("SELECT id, name, note FROM basket WHERE id >= ? ORDER BY id"))
    end

    local function read_rest(cur)
      local rows = {}
      while true do
        local row = pack(cur:fetch())
        if row[1] == nil then break end
        rows[#rows + 1] = { row[1], row[2], row[3] }
      end
      return rows
    end

    it("keeps the rows its cursor has not read through whatever takes them from the statement", function()
      for _, case in ipairs({
        { "executed again", function(st) assert.same({ "4", "lime" }, { assert(st:execute(4)):fetch() }) end },
        { "closed", function(st) assert.is_true(st:close()) end },
        { "collected", function(_, _, drop) drop() end },
        { "run by results", function(st)
          for _, cur in st:results(5) do assert.same({ "5", "plum", "z" }, { cur:fetch() }) end
        end },
        { "its connection closed", function(_, other) assert.is_true(other:close()) end },
        { "its connection reset", function(_, other) assert.is_true(other:reset()) end },
        { "another statement run on its connection", function(_, other)
          assert.equal("7", fixtures.scalar(other, "SELECT 7"))
        end },
      }) do
        local other = fixtures.connect(env)
        local st = rows_statement(other)
        local cur = assert(st:execute(1))
        local names = cur:getcolnames()
        assert.same({ "1", "fig" }, { cur:fetch() })
        assert.same({ "2", long_name, "x" }, { cur:fetch() })
        local weak = setmetatable({ st = st }, { __mode = "v" })
        -- (the collected case is not given the statement, which its frame would hold)
        case[2](case[1] ~= "collected" and st or nil, other, function()
          st = nil
          collectgarbage()
          collectgarbage()
          assert.is_nil(weak.st, case[1])
        end)
        assert.same({ all_rows[3], all_rows[4], all_rows[5] }, read_rest(cur), case[1])
        assert.is_nil(cur:fetch(), case[1])
        assert.equal(5, cur:numrows(), case[1])
        assert.equal(names, cur:getcolnames(), case[1])
        assert.same({ "id", "name", "note" }, names, case[1])
        assert.is_true(cur:close(), case[1])
        if st then st:close() end
        other:close()
      end
    end)

    it("gives each cursor column tables of its own, made again when the result changes", function()
      local st = assert(conn:prepare("SELECT ? AS v, 2 AS w"))
      local first, second = assert(st:execute(1)), assert(st:execute(2))
      local names, types = first:getcolnames(), first:getcoltypes()
      assert.same({ "v", "w" }, names)
      assert.are_not.equal(names, second:getcolnames())
      names[1], types[1] = "changed", "changed"
      assert.same({ "v", "w" }, second:getcolnames())
      assert.equal(types[2], second:getcoltypes()[2])
      assert.are_not.equal("changed", second:getcoltypes()[1])
      local text = assert(st:execute("a"))
      assert.same({ "v", "w" }, text:getcolnames())
      assert.equal("string", text:getcoltypes()[1]:match("^%a+"))
      assert.equal("number", second:getcoltypes()[1]:match("^%a+"))
      assert.same({ "a", "2" }, { text:fetch() })
      assert.same({ "2", "2" }, { second:fetch() })
      for _, cur in ipairs({ first, second, text }) do cur:close() end
      st:close()
    end)

    it("reads the rows of a cursor closed unread no more, and runs on", function()
      local st = rows_statement(conn)
      for _ = 1, 3 do assert.is_true(assert(st:execute(1)):close()) end
      local cur = assert(st:execute(3))
      assert.same({ all_rows[3], all_rows[4], all_rows[5] }, read_rest(cur))
      assert.equal(3, cur:numrows())
      cur:close()
      st:close()
    end)

    it("gives each execute its own row, whatever became of the cursor before it", function()
      -- The first value changes kind from one execute to the next (and with it the column's
      -- type); each cursor is read and closed, left unread until later, or closed unread.
      local st = assert(conn:prepare("SELECT ? AS v, CONCAT('<', ?, '>') AS w"))
      local values = { n = 10, 1, 2.5, "a", nil, -3, ("x"):rep(100), false, 4294967296, "b", 7 }
      local function text(v)
        if v == nil then return nil end
        if type(v) == "boolean" then return v and "1" or "0" end
        return tostring(v)
      end
      local pending, closed = {}, {}
      for i = 1, values.n do
        local v = values[i]
        local cur = assert(st:execute(v, i % 2 == 0 and tostring(i) or i))
        assert.same({ "v", "w" }, cur:getcolnames(), i)
        local kind = type(v) == "string" and "string" or v == nil and "null" or "number"
        if kind ~= "null" then assert.equal(kind, cur:getcoltypes()[1]:match("^%a+"), i) end
        if i % 3 == 0 then
          assert.same({ n = 2, text(v), "<" .. i .. ">" }, pack(cur:fetch()), i)
          assert.is_nil(cur:fetch(), i)
          assert.is_true(cur:close(), i)
          closed[#closed + 1] = cur
        elseif i % 3 == 1 then
          pending[#pending + 1] = { cur, v, i }
        else
          assert.is_true(cur:close(), i)
          closed[#closed + 1] = cur
        end
      end
      for _, case in ipairs(pending) do
        local cur, v, i = case[1], case[2], case[3]
        assert.same({ n = 2, text(v), "<" .. i .. ">" }, pack(cur:fetch()), i)
        assert.is_nil(cur:fetch(), i)
        assert.equal(1, cur:numrows(), i)
        assert.is_true(cur:close(), i)
      end
      for _, cur in ipairs(closed) do
        assert.is_false(cur:close())
        raises("cursor is closed", cur.fetch, cur)
      end
      st:close()
    end)

    -- Values too long for the statement's buffers are fetched whole into a buffer that the
    -- next cursor reuses (unless it grew past 64 KiB): each cursor still reads its own.
    it("gives each cursor its own long values, however long the last ones were", function()
      local st = assert(conn:prepare("SELECT REPEAT(?, ?) AS a, 'short' AS b, REPEAT(?, ?) AS c"))
      local lengths = { 100, 5000, 70000, 65, 140000, 300, 64 }
      local unread = {}
      for i, n in ipairs(lengths) do
        local a, c = string.char(96 + i), string.char(64 + i)
        local cur = assert(st:execute(a, n, c, n + i))
        if i % 3 == 0 then
          unread[#unread + 1] = { cur, a:rep(n), c:rep(n + i) }
        else
          assert.same({ n = 3, a:rep(n), "short", c:rep(n + i) }, pack(cur:fetch()), n)
          if i % 3 == 1 then assert.is_true(cur:close()) end
        end
      end
      for _, case in ipairs(unread) do
        assert.same({ n = 3, case[2], "short", case[3] }, pack(case[1]:fetch()))
        assert.is_true(case[1]:close())
      end
      st:close()
    end)

    it("binds its arguments in order, nil and trailing nils counted", function()
      local st = assert(conn:prepare("SELECT ? AS a, ? AS b, ? AS c"))
      assert.same({ n = 3, "x" }, pack(assert(st:execute("x", nil, nil)):fetch()))
      assert.same({ n = 3, nil, "y" }, pack(assert(st:execute(nil, "y", nil)):fetch()))
      st:close()
      local none = assert(conn:prepare("SELECT 'no markers'"))
      assert.equal("no markers", assert(none:execute()):fetch())
      none:close()
    end)

    it("fails as nil and a message, and reports the error code", function()
      assert.same({ nil, "Ostrel: Error preparing statement. MySQL: You have an error in your " ..
                    "SQL syntax; check the manual that corresponds to your MariaDB server " ..
                    "version for the right syntax to use near 'SELEKT ?' at line 1" },
                  { conn:prepare("SELEKT ?") })
      assert.same({ 1064, "42000" }, { conn:getlasterror() })
      local st = assert(conn:prepare("INSERT INTO fruit (id) VALUES (?)"))
      assert.same({ 0, "00000" }, { conn:getlasterror() })
      assert.same({ 0, "00000" }, { st:getlasterror() })
      assert.equal(1, st:execute(1))
      local res, err = st:execute(1)
      assert.is_nil(res)
      assert.equal(execute_failed .. "Duplicate entry '1' for key 'PRIMARY'", err)
      assert.same({ 1062, "23000" }, { st:getlasterror() })
      assert.same({ 0, "00000" }, { conn:getlasterror() })  -- the connection answers for its own calls
      assert.equal(1, st:execute(2))
      assert.same({ 0, "00000" }, { st:getlasterror() })
      st:close()
    end)

    -- A result of another column count than the statement's (its table gained or lost a
    -- column) fails the execute; the answer's rows are read and dropped, so the connection goes on.
    it("fails once its result's column count changes, and leaves the connection usable", function()
      for _, async in ipairs({ false, true }) do
        for _, change in ipairs({ "ADD COLUMN c INT DEFAULT 5", "DROP COLUMN b" }) do
          local other = fixtures.connect_with(async and { async = true,
            waiter = function(_, events) return events end } or {}, env)
          assert(other:execute("CREATE TEMPORARY TABLE widening (a INT, b INT)"))
          assert(other:execute("INSERT INTO widening VALUES (1, 2), (3, 4)"))
          local st = assert(other:prepare("SELECT * FROM widening"))
          local cur = assert(st:execute())
          assert.same({ "1", "2" }, { cur:fetch() })
          cur:close()
          assert(other:execute("ALTER TABLE widening " .. change))
          local res, err = st:execute()
          assert.is_nil(res)
          assert.equal(execute_failed .. "The number of parameters in bound buffers differs " ..
                       "from number of columns in resultset", err)
          assert.same({ 2057, "HY000" }, { st:getlasterror() })
          assert.equal("ok", fixtures.scalar(other, "SELECT 'ok'"))
          assert.is_true(other:ping())
          st:close()
          other:close()
        end
      end
    end)

    it("leaves the connection usable after a procedure CALL", function()
      assert(conn:execute("DROP PROCEDURE IF EXISTS statement_proc"))
      assert(conn:execute("CREATE PROCEDURE statement_proc(IN n INT) BEGIN " ..
                          "SELECT seq FROM seq_1_to_10 WHERE seq <= n; SELECT 'second'; END"))
      local st = assert(conn:prepare("CALL statement_proc(?)"))
      for _, n in ipairs({ 3, 1 }) do
        local cur = assert(st:execute(n))
        assert.equal(n, cur:numrows())
        assert.equal("1", cur:fetch())
        cur:close()
        assert.equal("ok", fixtures.scalar(conn, "SELECT 'ok'"))
      end
      assert(conn:execute("CREATE PROCEDURE statement_quiet() INSERT INTO fruit (id) VALUES (9)"))
      local quiet = assert(conn:prepare("CALL statement_quiet()"))
      assert.equal(1, quiet:execute())
      assert.equal("ok", fixtures.scalar(conn, "SELECT 'ok'"))
      quiet:close()
      st:close()
      assert(conn:execute("DROP PROCEDURE statement_proc"))
      assert(conn:execute("DROP PROCEDURE statement_quiet"))
    end)

    describe("run over many rows", function()
      it("returns the total affected-row count, the n field counting trailing nils", function()
        local st = assert(conn:prepare("INSERT INTO fruit VALUES (?, ?, ?)"))
        assert.equal(3, st:executemany({ { 1, "apple", 1.2 }, { 2, "pear", n = 3 },
                                         { 3, nil, "0.5", n = 3 } }))
        assert.same({ { "1", "apple", "1.20" }, { "2", "pear" }, { "3", nil, "0.50" } },
                    fixtures.rows(conn, "SELECT * FROM fruit ORDER BY id"))
        assert.equal(0, st:executemany({}))
        local update = assert(conn:prepare("UPDATE fruit SET price = ? WHERE id >= ?"))
        assert.equal(5, update:executemany({ { 1, 1 }, { 2, 2 }, { 3, 4 } }))
        st:close()
        update:close()
      end)

      it("sends rows whose values change kind, and rows past a batch, all of them", function()
        local st = assert(conn:prepare("INSERT INTO fruit (id, name) VALUES (?, ?)"))
        local rows = {}
        for i = 1, 2500 do
          local name = ({ "n" .. i, i, nil, i + 0.5, true })[i % 5 + 1]
          rows[i] = { i, name, n = 2 }
        end
        assert.equal(2500, st:executemany(rows))
        assert.equal(2500, count_fruit())
        assert.same({ { "5", "n5" }, { "6", "6" }, { "7" }, { "8", "8.5" }, { "9", "1" } },
                    fixtures.rows(conn, "SELECT id, name FROM fruit WHERE id BETWEEN 5 AND 9 ORDER BY id"))
        st:close()
      end)

      it("runs statements the server takes no batch of one row at a time", function()
        local st = assert(conn:prepare("SELECT ?, ?"))
        assert.equal(0, st:executemany({ { 1, 2 }, { "a", "b" } }))
        assert.same({ 0, "00000" }, { st:getlasterror() })
        st:close()
        local none = assert(conn:prepare("INSERT INTO fruit (id) VALUES (7)"))
        local res, err = none:executemany({ {}, {} })
        assert.is_nil(res)
        assert.equal("Ostrel: Error executing statement at row 2. MySQL: Duplicate entry '7' " ..
                     "for key 'PRIMARY'", err)
        assert.equal(1, count_fruit())
        none:close()
      end)

      it("says which row failed, or which batch", function()
        local st = assert(conn:prepare("INSERT INTO fruit (id, name) VALUES (?, ?)"))
        local res, err = st:executemany({ { 1, "a" }, { 2, "b" }, { 1, "c" }, { 4, "d" } })
        assert.is_nil(res)
        -- Sent in one batch where the server takes batches, else one row at a time.
        local batch = "Ostrel: Error executing statement at rows 1 to 4 (one batch). MySQL: "
        local single = "Ostrel: Error executing statement at row 3. MySQL: "
        local duplicate = "Duplicate entry '1' for key 'PRIMARY'"
        assert.truthy(err == batch .. duplicate or err == single .. duplicate, err)
        assert.same({ 1062, "23000" }, { st:getlasterror() })
        -- A transactional table keeps nothing of a batch that failed.
        assert.equal(err == batch .. duplicate and 0 or 2, count_fruit())
        st:close()
        assert(conn:execute("DROP PROCEDURE IF EXISTS statement_add"))
        assert(conn:execute("CREATE PROCEDURE statement_add(IN i INT) INSERT INTO fruit (id) VALUES (i)"))
        local call = assert(conn:prepare("CALL statement_add(?)"))
        res, err = call:executemany({ { 10 }, { 11 }, { 10 }, { 12 } })
        assert.is_nil(res)
        assert.equal("Ostrel: Error executing statement at row 3. MySQL: Duplicate entry '10' " ..
                     "for key 'PRIMARY'", err)
        call:close()
        assert(conn:execute("DROP PROCEDURE statement_add"))
      end)

      -- Rows, and the argument error each gives, before anything is sent.
      local bad_rows = {
        { { { 100, "a" }, { 1 } }, "row 2: the statement takes 2 parameters, got 1" },
        { { { 1, "a", "b" }, { 100, "a" } }, "row 1: the statement takes 2 parameters, got 3" },
        { { { 100, "a" }, { 2, nil, n = 3 } }, "row 2: the statement takes 2 parameters, got 3" },
        { { { 100, "a" }, {} }, "row 2: the statement takes 2 parameters, got 0" },
        { { { 100, "a" }, "row" }, "row 2: table expected, got string" },
        { { { 1, {} } }, "row 1, value 2: nil, boolean, number or string expected, got table" },
        { { { 100, "a" }, { print, "b" } },
          "row 2, value 1: nil, boolean, number or string expected, got function" },
        { { { 1, "a", n = "2" } }, "row 1: field 'n' must be a whole number from 0 up" },
        { { { 1, "a", n = 1.5 } }, "row 1: field 'n' must be a whole number from 0 up" },
        { { { 100, "a" }, { 1, "a", n = -1 } }, "row 2: field 'n' must be a whole number from 0 up" },
      }
      for _, case in ipairs(bad_rows) do
        it("refuses, before sending anything, " .. case[2], function()
          local st = assert(conn:prepare("INSERT INTO fruit (id, name) VALUES (?, ?)"))
          raises("bad argument #2 to '?' (Ostrel: " .. case[2] .. ")", st.executemany, st, case[1])
          assert.equal(0, count_fruit())
          st:close()
        end)
      end

      it("refuses rows that are not a table", function()
        local st = assert(conn:prepare("INSERT INTO fruit (id) VALUES (?)"))
        for _, rows in ipairs({ nil, 1, "rows", true }) do
          raises("bad argument #2 to '?' (table expected, got", st.executemany, st, rows)
        end
        st:close()
      end)
    end)

    -- Wrong argument counts and values, for execute, with the argument error each gives.
    local bad_arguments = {
      { { 1 }, "bad argument #3 to '?' (Ostrel: the statement takes 2 parameters, got 1)" },
      { {}, "bad argument #2 to '?' (Ostrel: the statement takes 2 parameters, got 0)" },
      { { 1, 2, 3 }, "bad argument #4 to '?' (Ostrel: the statement takes 2 parameters, got 3)" },
      { { 1, 2, nil, n = 3 },
        "bad argument #4 to '?' (Ostrel: the statement takes 2 parameters, got 3)" },
      { { {}, 2 }, "bad argument #2 to '?' (Ostrel: nil, boolean, number or string expected, got table)" },
      { { 1, print }, "bad argument #3 to '?' (Ostrel: nil, boolean, number or string expected, got function)" },
      { { 1, coroutine.create(function() end) },
        "bad argument #3 to '?' (Ostrel: nil, boolean, number or string expected, got thread)" },
      { { io.stdout, 1 },
        "bad argument #2 to '?' (Ostrel: nil, boolean, number or string expected, got userdata)" },
    }
    for _, case in ipairs(bad_arguments) do
      it("raises " .. case[2], function()
        local st = assert(conn:prepare("INSERT INTO fruit (id, name) VALUES (?, ?)"))
        local args = case[1]
        raises(case[2], st.execute, st, unpack(args, 1, args.n or #args))
        assert.equal(0, count_fruit())
        st:close()
      end)
    end

    it("reports a method call's arguments by their own positions", function()
      local st = assert(conn:prepare("SELECT ?"))
      local ok, err = pcall(function() st:execute(1, 2) end)  -- not a tail call: it keeps its name
      assert.is_false(ok)
      assert.truthy(err:find("bad argument #2 to 'execute' (Ostrel: the statement takes 1 " ..
                             "parameters, got 2)", 1, true), err)
      st:close()
    end)

    it("refuses a closed statement, a closed connection, and a receiver of another class", function()
      local st = assert(conn:prepare("SELECT ?"))
      local cur = assert(st:execute(1))
      st:close()
      for _, call in ipairs({ { st.execute, 1 }, { st.executemany, { { 1 } } }, { st.getlasterror },
                              { st.results, 1 } }) do
        raises("bad argument #1 to '?' (Ostrel: statement is closed)", call[1], st, call[2])
      end
      assert.is_false(st:close())
      for _, receiver in ipairs({ conn, cur, env, "statement", {} }) do
        for _, method in ipairs({ "execute", "executemany", "getlasterror", "results", "close" }) do
          raises("MySQL statement expected", st[method], receiver)
        end
      end
      cur:close()

      -- Prepared on one connection, run after it was closed: the other is not disturbed.
      local other = fixtures.connect(env)
      local orphan = assert(other:prepare("SELECT ?"))
      local kept = assert(other:prepare("SELECT 1"))
      assert.is_true(other:close())
      local gone = "Ostrel: the statement cannot run: its connection was closed"
      raises(gone, orphan.execute, orphan, 1)
      raises(gone, orphan.executemany, orphan, { { 1 } })
      -- Worded for what happened, at the caller's line (a tail call leaves none), not as a bad
      -- receiver.
      for _, call in ipairs({ function() local r = orphan:execute(1) return r end,
                              function() local r = orphan:executemany({ { 1 } }) return r end }) do
        local ok, err = pcall(call)
        assert.is_false(ok)
        assert.matches("^[^\n]*statement_test%.lua:%d+: " .. gone:gsub("%p", "%%%0") .. "$", err)
      end
      assert.same({ 0, "00000" }, { orphan:getlasterror() })
      assert.equal("MySQL statement", tostring(orphan):match("^MySQL statement"))
      assert.is_true(orphan:close())
      raises("connection is closed", other.prepare, other, "SELECT 1")
      assert.equal("2", assert(assert(conn:prepare("SELECT 2")):execute()):fetch())
      kept = nil  -- collected after its connection was closed
      collectgarbage()
      collectgarbage()
    end)

    -- A statement method knows the statement it checked last by its address, until it closes.
    it("tells the statement it ran last from others, closed or collected ones", function()
      local a = assert(conn:prepare("SELECT CONCAT('a', ?)"))
      local b = assert(conn:prepare("SELECT CONCAT('b', ?)"))
      local cur = assert(a:execute(1))
      assert.equal("a1", cur:fetch())
      -- Right after a's execute: a stranger, a forged table, a cursor are refused.
      local forged = setmetatable({}, debug.getmetatable(a))
      for _, stranger in ipairs({ conn, env, cur, forged, {}, "a" }) do
        raises("MySQL statement expected", a.execute, stranger, 1)
      end
      debug.setmetatable(forged, nil)
      assert.equal("b2", assert(b:execute(2)):fetch())
      assert.equal("a3", assert(a:execute(3)):fetch())
      a:close()
      raises("statement is closed", a.execute, a, 4)
      assert.equal("b5", assert(b:execute(5)):fetch())
      b:close()
      -- Statements run, then dropped open: each collected one closes, and later ones (some
      -- in the blocks of earlier ones) run their own text.
      for i = 1, 40 do
        local st = assert(conn:prepare(("SELECT CONCAT('s%d-', ?)"):format(i)))
        assert.equal(("s%d-%d"):format(i, i), assert(st:execute(i)):fetch())
        if i % 4 == 0 then collectgarbage() end
      end
      collectgarbage()
    end)

    it("checks the receiver before the text of prepare", function()
      raises("MySQL connection expected", conn.prepare, env, "SELECT 1")
      raises("bad argument #2 to '?' (string expected, got no value)", conn.prepare, conn)
      local other = fixtures.connect(env)
      other:close()
      raises("connection is closed", conn.prepare, other)
    end)

    it("is closed by the collector, before or after its connection", function()
      local before = fixtures.session_count()
      for _, order in ipairs({ "statement first", "connection first", "together" }) do
        local other = fixtures.connect(env)
        local st = assert(other:prepare("SELECT ?"))
        local cur = assert(st:execute(order))
        local weak = setmetatable({ conn = other, st = st, cur = cur }, { __mode = "v" })
        if order == "statement first" then
          st = nil
          collectgarbage()
          collectgarbage()
          assert.is_nil(weak.st)
        elseif order == "connection first" then
          other:close()
        end
        assert.equal(order, cur:fetch())
        other, st, cur = nil, nil, nil
        collectgarbage()
        collectgarbage()
        assert.is_nil(next(weak))
      end
      assert.equal(before, fixtures.settled_session_count(before))
    end)
  end)
end)

describe("a statement closed while its connection streams", function()
  fixtures.guard(before_each, after_each)

  -- The client library closes a statement by reading what it takes for the statement's unread
  -- results: on a connection in the middle of a stream (a CALL, with results still to come),
  -- the stream's own rows. A close must end the stream visibly instead, never as a short
  -- result; a statement that is merely collected leaves the stream whole, and its handle goes
  -- once the stream has ended.
  it("ends the stream: its cursor reads as closed and the connection goes on", function()
    local conn, env = fixtures.connect()
    conn:execute("DROP PROCEDURE IF EXISTS statement_two_results")
    assert.equal(0, conn:execute(
      "CREATE PROCEDURE statement_two_results() BEGIN SELECT seq FROM seq_1_to_5000; SELECT 2; END"))
    for _, how in ipairs({ "close", "collect" }) do
      local st = assert(conn:prepare("SELECT ?"))
      local executed = assert(st:execute(1))
      executed:close()
      local cur = assert(conn:stream("CALL statement_two_results()"))
      assert.equal("1", cur:fetch())
      if how == "close" then
        assert.is_true(st:close())
        assert.matches("(closed)", tostring(cur), 1, true)
        local ok, err = pcall(cur.fetch, cur)
        assert.is_false(ok, how)
        assert.truthy(tostring(err):find("cursor is closed", 1, true), err)
      else
        st = nil  -- luacheck: ignore
        collectgarbage()
        collectgarbage()
        for want = 2, 5000 do assert.equal(tostring(want), cur:fetch()) end
        assert.is_nil(cur:fetch())
        cur:close()
      end
      assert.equal("3", fixtures.scalar(conn, "SELECT 3"))
    end
    assert.equal(0, conn:execute("DROP PROCEDURE statement_two_results"))
    conn:close()
    env:close()
  end)
end)
