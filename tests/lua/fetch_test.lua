local fixtures = require "support.fixtures"

-- Lua 5.1 and LuaJIT cap a C function's stack at 8000 slots; later versions at a million.
local small_stack = _VERSION == "Lua 5.1"

-- Column definitions with the literal stored and the text it comes back as, and every byte
-- value (tests/support/values.lua; the streamed cursor's tests use them too).
local values = require "support.values"
local value_cases = values.cases
local all_bytes_hex, all_bytes = values.all_bytes_hex, values.all_bytes

-- A SELECT of n columns c1..cn, column i holding the text "v<i>".
local function wide_select(n)
  local parts = {}
  for i = 1, n do parts[i] = ("'v%d' AS c%d"):format(i, i) end
  return "SELECT " .. table.concat(parts, ", ")
end

-- The values of a call with their count, trailing nils included.
local function pack(...)
  return { n = select("#", ...), ... }
end

local function copy(t)
  local c = {}
  for k, v in pairs(t) do c[k] = v end
  return c
end

local function raises(pattern, f, ...)
  local ok, err = pcall(f, ...)
  assert.is_false(ok, "expected an error matching " .. pattern)
  assert.truthy(tostring(err):find(pattern, 1, true), err)
end

describe("fetch", function()
  fixtures.guard(before_each, after_each)

  -- Nested, so that the connection is closed before the guard checks for open objects.
  describe("of a cursor", function()
    local conn, env
    before_each(function()
      conn, env = fixtures.connect()
      assert(conn:setcharset("utf8mb4"))
    end)
    after_each(function()
      conn:close()
      env:close()
    end)

    it("returns one value per column, NULL as nil, trailing nils counted", function()
      local cur = assert(conn:execute(
        "SELECT 'a', NULL, 'c', NULL, NULL UNION ALL SELECT NULL, NULL, NULL, NULL, NULL"))
      assert.same({ n = 5, "a", nil, "c" }, pack(cur:fetch()))
      assert.same({ n = 5 }, pack(cur:fetch()))
      assert.same({ n = 1 }, pack(cur:fetch()))
      cur:close()
    end)

    it("hands every value over as the text the server sends", function()
      assert(conn:execute("SET time_zone = '+00:00'"))
      local definitions, literals = {}, {}
      for i, case in ipairs(value_cases) do
        definitions[i] = ("c%d %s"):format(i, case[1])
        literals[i] = case[2]
      end
      assert(conn:execute("CREATE TEMPORARY TABLE fetch_values (" ..
                          table.concat(definitions, ", ") .. ")"))
      assert.equal(1, conn:execute("INSERT INTO fetch_values VALUES (" ..
                                   table.concat(literals, ", ") .. ")"))
      local cur = assert(conn:execute("SELECT * FROM fetch_values"))
      local row = cur:fetch({})
      for i, case in ipairs(value_cases) do
        assert.equal("string", type(row[i]), case[1])
        assert.equal(case[3], row[i], case[1] .. " " .. case[2])
      end
      cur:close()
    end)

    it("keeps every byte of a value, zero bytes included", function()
      assert(conn:execute("CREATE TEMPORARY TABLE fetch_bytes (b LONGBLOB)"))
      assert(conn:execute(("INSERT INTO fetch_bytes VALUES (X'%s'), (X'00'), (X'%s00')")
                          :format(all_bytes_hex, all_bytes_hex)))
      local cur = assert(conn:execute("SELECT b FROM fetch_bytes"))
      for _, expected in ipairs({ all_bytes, "\0", all_bytes .. "\0" }) do
        local value = cur:fetch()
        assert.equal(#expected, #value)
        assert.is_true(value == expected)
      end
      cur:close()
    end)

    describe("into a table", function()
      -- The row is a = 'one', b = NULL, c = 'three'; the table starts out as `before`.
      local before = { "old1", "old2", a = "olda", b = "oldb", keep = "kept" }
      local by_position = { "one", nil, "three", a = "olda", b = "oldb", keep = "kept" }
      local by_name = { "old1", "old2", a = "one", c = "three", keep = "kept" }
      local both = { "one", nil, "three", a = "one", c = "three", keep = "kept" }
      local mode_cases = {
        { nil, by_position },  -- no mode: by position
        { "n", by_position },
        { "a", by_name },
        { "na", both },
        { "an", both },
        { "xnya", both },      -- other letters are ignored
        { "x", before },
        { "", before },
        { 1, before },         -- a number counts in its string form, "1"
        { "NA", before },      -- only the lower-case letters count
        { "\0na", before },    -- nor those behind a zero byte
      }

      for _, case in ipairs(mode_cases) do
        it(("fills the table for mode %q"):format(tostring(case[1])), function()
          local cur = assert(conn:execute("SELECT 'one' AS a, NULL AS b, 'three' AS c"))
          local t = copy(before)
          local returned = cur:fetch(t, case[1])
          assert.is_true(rawequal(t, returned))
          assert.same(case[2], t)
          assert.is_nil(cur:fetch())  -- the row was taken, whatever the mode did with it
          cur:close()
        end)
      end

      it("removes the entries of NULLs from a reused table and leaves other keys alone", function()
        local cur = assert(conn:execute(
          "SELECT 1 AS id, 'x' AS p, NULL AS q UNION ALL SELECT 2, NULL, 'z' ORDER BY id"))
        local t = { extra = "kept", [10] = "ten" }
        assert.is_true(rawequal(t, cur:fetch(t, "na")))
        assert.same({ "1", "x", nil, id = "1", p = "x", extra = "kept", [10] = "ten" }, t)
        assert.is_true(rawequal(t, cur:fetch(t, "na")))
        assert.same({ "2", nil, "z", id = "2", q = "z", extra = "kept", [10] = "ten" }, t)
        assert.is_nil(cur:fetch(t, "na"))
        assert.same({ "2", nil, "z", id = "2", q = "z", extra = "kept", [10] = "ten" }, t)
        cur:close()
      end)

      it("writes raw, never calling __newindex", function()
        local calls = 0
        local mt = { __newindex = function() calls = calls + 1 end }
        local t = setmetatable({}, mt)
        local cur = assert(conn:execute("SELECT 'one' AS a, 'two' AS b"))
        assert.is_true(rawequal(t, cur:fetch(t, "na")))
        assert.equal(0, calls)
        assert.equal("one", rawget(t, 1))
        assert.equal("two", rawget(t, 2))
        assert.equal("one", rawget(t, "a"))
        assert.equal("two", rawget(t, "b"))
        assert.is_true(rawequal(mt, getmetatable(t)))
        cur:close()
      end)

      it("stores a repeated name's later column, and removes it when that one is NULL", function()
        local cur = assert(conn:execute(
          "SELECT 'first' AS a, 'second' AS a UNION ALL SELECT 'first', NULL"))
        local t = cur:fetch({}, "na")
        assert.same({ "first", "second", a = "second" }, t)
        t = cur:fetch({ a = "stale" }, "na")
        assert.same({ "first" }, t)
        cur:close()
      end)

      it("uses the current entries of the names table as keys", function()
        local cur = assert(conn:execute(
          "SELECT 'x' AS a, 'y' AS b, 'z' AS c UNION ALL SELECT 'x2', 'y2', 'z2'"))
        -- The first named fetch builds the names; getcolnames then hands out that table.
        assert.same({ a = "x", b = "y", c = "z" }, cur:fetch({}, "a"))
        local names = cur:getcolnames()
        names[1], names[2] = "renamed", 7
        assert.same({ renamed = "x2", [7] = "y2", c = "z2" }, cur:fetch({}, "a"))
        assert.is_true(rawequal(names, cur:getcolnames()))
        cur:close()
      end)

      it("raises the nil-index error when a name was removed from the names table", function()
        local cur = assert(conn:execute("SELECT 'x' AS a"))
        cur:getcolnames()[1] = nil
        raises("index is nil", cur.fetch, cur, {}, "a")
        cur:close()
      end)

      it("raises on a mode that is not a string without losing the row", function()
        local cur = assert(conn:execute("SELECT 'r1' AS a UNION ALL SELECT 'r2'"))
        for _, bad in ipairs({ {}, true, print }) do
          local t = { "untouched" }
          raises("bad argument #3", cur.fetch, cur, t, bad)
          raises("string expected, got " .. type(bad), cur.fetch, cur, t, bad)
          assert.same({ "untouched" }, t)
        end
        assert.same({ "r1" }, cur:fetch({}))
        assert.same({ "r2" }, cur:fetch({}))
        -- After the last row the mode is still checked, and the end still reads as nil.
        raises("bad argument #3", cur.fetch, cur, {}, {})
        assert.is_nil(cur:fetch({}))
        cur:close()
      end)
    end)

    it("returns multiple values whenever argument 2 is not a table", function()
      local argument_cases = { { nil, "a" }, { "na" }, { 42, "n" }, { false, {} }, { true } }
      local rows = {}
      for i = 1, #argument_cases do rows[i] = "SELECT 'v' AS a, NULL AS b" end
      local cur = assert(conn:execute(table.concat(rows, " UNION ALL ")))
      -- Argument 3 is never read in this shape, whatever its type.
      for _, args in ipairs(argument_cases) do
        assert.same({ n = 2, "v" }, pack(cur:fetch(args[1], args[2])))
      end
      assert.is_nil(cur:fetch())
      cur:close()
    end)

    it("returns a single nil after the last row, in every shape, every time", function()
      local cur = assert(conn:execute("SELECT 'only' AS a, 'row' AS b"))
      assert.equal("only", (cur:fetch()))
      local t = { "left", a = "as is" }
      for _ = 1, 2 do
        for _, mode in ipairs({ "n", "a", "na", "x" }) do
          assert.equal(1, select("#", cur:fetch(t, mode)))
          assert.is_nil((cur:fetch(t, mode)))
        end
        assert.equal(1, select("#", cur:fetch(t)))
        assert.equal(1, select("#", cur:fetch()))
        assert.is_nil((cur:fetch()))
      end
      assert.same({ "left", a = "as is" }, t)
      assert.equal(1, cur:numrows())  -- the cursor stays open at the end
      cur:close()
    end)

    it("returns every value of a wide row as multiple values", function()
      local cur = assert(conn:execute(wide_select(300) .. " UNION ALL " .. wide_select(300)))
      local values = pack(cur:fetch())
      assert.equal(300, values.n)
      for i = 1, 300 do assert.equal("v" .. i, values[i]) end
      local t = cur:fetch({}, "na")
      assert.equal(300, #t)
      assert.equal("v300", t[300])
      assert.equal("v300", t.c300)
      cur:close()
    end)

    -- A row of up to 15 columns goes on the stack without asking for room; a wider one asks.
    -- Typed or not, the values sit above fetch's three arguments, the kinds block and (for a
    -- cursor of results) the result's holder; a statement's cursor is no different.
    it("returns every value of rows about as wide as the room a call starts with", function()
      local typed = fixtures.connect_with({ typed = true }, env)
      local function check(cur, columns)
        local values = pack(cur:fetch())
        assert.equal(columns, values.n)
        for i = 1, columns do assert.equal("v" .. i, values[i]) end
        assert.same({ n = 1 }, pack(cur:fetch()))
        cur:close()
      end
      for _, c in ipairs({ conn, typed }) do
        for columns = 14, 22 do
          check(assert(c:execute(wide_select(columns))), columns)
          for _, res in c:results(wide_select(columns)) do check(res, columns) end
          local st = assert(c:prepare(wide_select(columns)))  -- rows read from the statement
          check(assert(st:execute()), columns)
          st:close()
        end
      end
      typed:close()
    end)

    -- fetch knows the cursor it fetched from last by its address, until that cursor closes.
    it("tells its receiver from others when fetches alternate, close or collect cursors", function()
      local rows = "SELECT 'a1' AS v UNION ALL SELECT 'a2' UNION ALL SELECT 'a3'"
      local a = assert(conn:execute(rows))
      local b = assert(conn:execute((rows:gsub("a", "b"))))
      assert.equal("a1", (a:fetch()))
      assert.equal("b1", (b:fetch()))
      assert.equal("a2", (a:fetch()))
      assert.equal("a3", (a:fetch({}))[1])
      -- Right after a's fetch: a stranger, a forged table and a closed a are refused.
      local forged = setmetatable({}, debug.getmetatable(a))
      for _, stranger in ipairs({ conn, env, forged, {}, "a" }) do
        local ok = pcall(a.fetch, stranger)
        assert.is_false(ok)
      end
      -- A new cursor is known from its making: close refuses strangers before it is fetched.
      local c = assert(conn:execute(rows))
      for _, stranger in ipairs({ conn, env, forged, {}, "a" }) do
        raises("MySQL cursor expected", c.close, stranger)
      end
      assert.is_true(c:close())
      assert.is_false(c:close())
      raises("cursor is closed", c.fetch, c)
      debug.setmetatable(forged, nil)
      assert.equal("b2", (b:fetch()))
      a:close()
      raises("cursor is closed", a.fetch, a)
      b:close()
      raises("cursor is closed", b.fetch, b)
      -- Cursors fetched from, then dropped open: each collected one closes, and later ones
      -- (some in the blocks of earlier ones) read their own rows.
      for i = 1, 40 do
        local cur = assert(conn:execute(("SELECT 'r%d' AS v UNION ALL SELECT 'next'"):format(i)))
        assert.equal("r" .. i, (cur:fetch()))
        if i % 4 == 0 then collectgarbage() end
      end
      collectgarbage()
    end)

    it("checks the stack room for a row before taking it", function()
      local columns = 9000
      local cur = assert(conn:execute(wide_select(columns)))
      local ok, result = pcall(function() return select("#", cur:fetch()) end)
      if small_stack then
        assert.is_false(ok)
        assert.truthy(tostring(result):find("Ostrel: too many columns", 1, true), result)
        local row = cur:fetch({})  -- the row is still there
        assert.equal(columns, #row)
        assert.equal("v" .. columns, row[columns])
      else
        assert.is_true(ok)
        assert.equal(columns, result)
      end
      assert.is_nil(cur:fetch({}))
      cur:close()
    end)

    -- Fails today: the stack room is checked even when no row is left, so a row too wide for
    -- the host's stack makes every later fetch() raise instead of returning nil.
    it("returns nil after the last row of a row too wide for the stack", function()
      local cur = assert(conn:execute(wide_select(9000)))
      assert.equal(9000, #cur:fetch({}))
      assert.same({ n = 1 }, pack(cur:fetch()))
      cur:close()
    end)
  end)
end)
