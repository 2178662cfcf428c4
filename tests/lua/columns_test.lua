local fixtures = require "support.fixtures"

-- One column of each kind the server sends, with the description a cursor gives it. The type
-- name comes from the field's type code alone; the width is the field length the server
-- reports. The connection uses utf8mb4, so the server counts 4 bytes per character of a
-- character column (CHAR(10) is 40 wide) and of a text column (TEXT is 4 * 65535), while binary
-- and blob columns are measured in bytes.
local column_cases = {
  { "c_int", "INT", "number(11)" },                 -- sign and 10 digits
  { "c_bigint", "BIGINT", "number(20)" },
  { "c_ubigint", "BIGINT UNSIGNED", "number(20)" },
  { "c_tinyint", "TINYINT", "number(4)" },
  { "c_smallint", "SMALLINT", "number(6)" },
  { "c_mediumint", "MEDIUMINT", "number(9)" },      -- its own type code (INT24), still a number
  { "c_year", "YEAR", "number(4)" },
  { "c_float", "FLOAT", "number(12)" },
  { "c_double", "DOUBLE", "number(22)" },
  -- The server sends DECIMAL with the newer decimal type code (246), which has no name of its
  -- own: precision 30 plus sign and point.
  { "c_decimal", "DECIMAL(30,9)", "undefined(32)" },
  { "c_char", "CHAR(10)", "string(40)" },
  { "c_varchar", "VARCHAR(20)", "string(80)" },
  { "c_binary", "BINARY(4)", "string(4)" },
  { "c_varbinary", "VARBINARY(7)", "string(7)" },
  { "c_tinyblob", "TINYBLOB", "binary(255)" },
  { "c_text", "TEXT", "binary(262140)" },
  { "c_blob", "BLOB", "binary(65535)" },
  { "c_mediumblob", "MEDIUMBLOB", "binary(16777215)" },
  { "c_longblob", "LONGBLOB", "binary(4294967295)" },
  -- 4 * 2^32 does not fit the field length: the server caps it.
  { "c_longtext", "LONGTEXT", "binary(4294967295)" },
  { "c_date", "DATE", "date(10)" },
  { "c_time", "TIME", "time(10)" },                 -- -838:59:59
  { "c_time3", "TIME(3)", "time(14)" },
  { "c_datetime", "DATETIME", "datetime(19)" },
  { "c_timestamp", "TIMESTAMP NULL", "timestamp(19)" },
  -- ENUM and SET columns arrive with the plain string type code and a flag beside it; the flag
  -- does not count, so they read as strings, as wide as their longest member.
  { "c_enum", "ENUM('a','bb')", "string(8)" },
  { "c_set", "SET('x','yy')", "string(16)" },       -- "x,yy" is 4 characters
  { "c_bit", "BIT(5)", "undefined(5)" },            -- type code 16
  { "c_point", "POINT", "undefined(4294967295)" },  -- geometry, type code 255
}

-- The names and the descriptions of a cursor's columns, keyed by column name.
local function descriptions(cur)
  local names, types = cur:getcolnames(), cur:getcoltypes()
  local by_name = {}
  for i = 1, #names do by_name[names[i]] = types[i] end
  return by_name, #names, #types
end

describe("column metadata", function()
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

    local function select_cases()
      local definitions = {}
      for i, case in ipairs(column_cases) do definitions[i] = case[1] .. " " .. case[2] end
      assert(conn:execute("CREATE TEMPORARY TABLE columns_kinds (" ..
                          table.concat(definitions, ", ") .. ")"))
      return assert(conn:execute("SELECT *, NULL AS c_null FROM columns_kinds"))
    end

    it("describes each column by its type code and the width the server reports", function()
      local cur = select_cases()
      local expected = { c_null = "null(0)" }
      for _, case in ipairs(column_cases) do expected[case[1]] = case[3] end
      local actual, name_count, type_count = descriptions(cur)
      assert.same(expected, actual)
      assert.equal(#column_cases + 1, name_count)
      assert.equal(#column_cases + 1, type_count)
      assert.is_true(cur:close())
    end)

    it("takes the width in the connection's character set", function()
      assert(conn:setcharset("latin1"))
      assert(conn:execute("CREATE TEMPORARY TABLE columns_latin (c CHAR(10), t TEXT, b BLOB)"))
      local cur = assert(conn:execute("SELECT * FROM columns_latin"))
      assert.same({ "string(10)", "binary(65535)", "binary(65535)" }, cur:getcoltypes())
      cur:close()
    end)

    it("names each column as the server does, duplicates at their own positions", function()
      local cur = assert(conn:execute(
        "SELECT 1 + 1, 'x' AS `with space`, 'y' AS `na\195\175ve`, 1 AS a, 2 AS a, 3 AS `A`"))
      assert.same({ "1 + 1", "with space", "na\195\175ve", "a", "a", "A" }, cur:getcolnames())
      cur:close()
    end)

    it("describes the columns of a result without rows", function()
      local cur = assert(conn:execute("SELECT 1 AS one, 'x' AS two FROM DUAL WHERE 1 = 0"))
      assert.same({ "one", "two" }, cur:getcolnames())
      assert.same({ "number(1)", "string(4)" }, cur:getcoltypes())
      assert.is_nil(cur:fetch())
      cur:close()
    end)

    it("hands out the same two tables on every call, whichever is asked first", function()
      for _, first in ipairs({ "getcolnames", "getcoltypes" }) do
        local cur = assert(conn:execute("SELECT 1 AS a, 'b' AS b"))
        local tables = { [first] = cur[first](cur) }
        local second = first == "getcolnames" and "getcoltypes" or "getcolnames"
        tables[second] = cur[second](cur)
        assert.same({ "a", "b" }, tables.getcolnames)
        assert.same({ "number(1)", "string(4)" }, tables.getcoltypes)
        for _ = 1, 2 do
          assert.is_true(rawequal(tables.getcolnames, cur:getcolnames()))
          assert.is_true(rawequal(tables.getcoltypes, cur:getcoltypes()))
        end
        cur:close()
      end
    end)

    it("hands out the caller's changes, never a fresh copy", function()
      local cur = assert(conn:execute("SELECT 1 AS a, 2 AS b"))
      cur:getcolnames()[1] = "changed"
      cur:getcoltypes()[2] = nil
      assert.same({ "changed", "b" }, cur:getcolnames())
      assert.same({ "number(1)" }, cur:getcoltypes())
      cur:close()
    end)

    it("builds the same tables before the first row and after the last", function()
      local sql = "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y'"
      local early = assert(conn:execute(sql))
      local names, types = early:getcolnames(), early:getcoltypes()
      local late = assert(conn:execute(sql))
      while late:fetch() do end
      assert.same(names, late:getcolnames())
      assert.same(types, late:getcoltypes())
      early:close()
      late:close()
    end)

    it("refuses a closed cursor, whether or not its tables were built", function()
      for _, built in ipairs({ false, true }) do
        local cur = assert(conn:execute("SELECT 1 AS a"))
        local names, types
        if built then names, types = cur:getcolnames(), cur:getcoltypes() end
        assert.is_true(cur:close())
        for _, method in ipairs({ "getcolnames", "getcoltypes", "fetch" }) do
          local ok, err = pcall(cur[method], cur)
          assert.is_false(ok)
          assert.truthy(tostring(err):find("cursor is closed", 1, true), err)
        end
        if built then
          -- Tables handed out before the close stay ordinary tables.
          assert.same({ "a" }, names)
          assert.same({ "number(1)" }, types)
        end
      end
    end)

    it("refuses a receiver that is not a cursor", function()
      local cur = assert(conn:execute("SELECT 1"))
      for _, receiver in ipairs({ conn, {}, "cursor", 1 }) do
        for _, method in ipairs({ "getcolnames", "getcoltypes" }) do
          local ok, err = pcall(cur[method], receiver)
          assert.is_false(ok)
          assert.truthy(tostring(err):find("MySQL cursor expected", 1, true), err)
        end
      end
      local ok, err = pcall(cur.getcolnames)
      assert.is_false(ok)
      assert.truthy(tostring(err):find("MySQL cursor expected", 1, true), err)
      cur:close()
    end)
  end)
end)
