-- The Lua idioms: a generic-for loop over a cursor's rows, and to-be-closed variables.
local fixtures = require "support.fixtures"

describe("cur:rows", function()
  fixtures.guard(before_each, after_each)

  describe("", function()
    local conn, env
    before_each(function() conn, env = fixtures.connect() end)
    after_each(function()
      conn:close()
      env:close()
    end)

    local sql = "SELECT NULL AS a, seq AS b FROM seq_1_to_3"

    -- Each mode and what a row looks like in it; a NULL first value never ends the loop.
    local cases = {
      { "no mode", nil, function(row, i) return row[1] == nil and row[2] == tostring(i) and row.b == nil end },
      { "mode n", "n", function(row, i) return row[1] == nil and row[2] == tostring(i) end },
      { "mode a", "a", function(row, i) return row.a == nil and row.b == tostring(i) and row[2] == nil end },
      { "mode na", "na", function(row, i) return row[2] == tostring(i) and row.b == tostring(i) end },
      { "mode an", "an", function(row, i) return row[2] == tostring(i) and row.b == tostring(i) end },
    }
    for _, case in ipairs(cases) do
      it("gives every row as a new table, " .. case[1], function()
        local cur = assert(conn:execute(sql))
        local seen, tables = 0, {}
        for row in cur:rows(case[2]) do
          seen = seen + 1
          assert.is_true(case[3](row, seen), "row " .. seen)
          assert.is_nil(tables[row], "the same table twice")
          tables[row] = true
        end
        assert.equal(3, seen)
        assert.is_nil(cur:fetch())  -- the loop went to the end; the cursor stays open
        cur:close()
      end)
    end

    it("leaves the rest of the rows after a break", function()
      local cur = assert(conn:execute(sql))
      for row in cur:rows() do
        assert.equal("1", row[2])
        break
      end
      assert.same({ "2" }, { select(2, cur:fetch()) })
      cur:close()
    end)

    it("lets an error raised in the loop body through, the cursor still usable", function()
      local cur = assert(conn:execute(sql))
      local ok, err = pcall(function()
        for _ in cur:rows() do error("from the body") end
      end)
      assert.is_false(ok)
      assert.truthy(tostring(err):find("from the body", 1, true))
      assert.equal("2", cur:fetch({})[2])
      cur:close()
    end)

    it("raises when the cursor is closed in the middle of the loop", function()
      local cur = assert(conn:execute(sql))
      local ok, err = pcall(function()
        for _ in cur:rows() do cur:close() end
      end)
      assert.is_false(ok)
      assert.truthy(tostring(err):find("cursor is closed", 1, true), err)
    end)

    it("checks its receiver and its mode", function()
      local cur = assert(conn:execute(sql))
      assert.has_error(function() cur.rows(conn) end)
      local ok, err = pcall(cur.rows, cur, {})
      assert.is_false(ok)
      assert.truthy(err:find("bad argument #2", 1, true), err)
      cur:close()
      ok, err = pcall(cur.rows, cur)
      assert.truthy(err:find("cursor is closed", 1, true), err)
    end)
  end)
end)

describe("__close", function()
  fixtures.guard(before_each, after_each)

  it("closes every object as close does, and again does nothing", function()
    local conn, env = fixtures.connect()
    local cur = assert(conn:execute("SELECT 1"))
    for _, obj in ipairs({ cur, conn, env }) do
      assert.is_true(obj.__close(obj, nil))
      assert.matches("(closed)", tostring(obj), 1, true)
      assert.is_false(obj.__close(obj, "an error"))
    end
  end)

  if _VERSION == "Lua 5.4" then
    it("serves <close> variables, also when the block ends in an error", function()
      local run = assert(load([[
        local fixtures, sql = ...
        local conn <close>, env = fixtures.connect()
        local cur <close> = assert(conn:execute(sql))
        local row = cur:fetch({})
        local early <close> = assert(conn:execute(sql))
        assert(early:close())  -- closed before the block ends, which closes it again
        return cur, conn, row, early
      ]]))
      local cur, conn, row, early = run(fixtures, "SELECT 7")
      assert.equal("7", row[1])
      assert.matches("(closed)", tostring(cur), 1, true)
      assert.matches("(closed)", tostring(early), 1, true)
      assert.matches("(closed)", tostring(conn), 1, true)
      local failing = assert(load([[
        local fixtures, keep = ...
        local conn <close> = fixtures.connect()
        keep.conn = conn
        error("inside the block")
      ]]))
      local keep = {}
      assert.is_false(pcall(failing, fixtures, keep))
      assert.matches("(closed)", tostring(keep.conn), 1, true)
    end)
  end
end)
