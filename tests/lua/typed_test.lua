-- Typed values: a connection opened with typed = true gives integer columns as numbers (Lua
-- integers on 5.3 and later) where the host holds them exactly, FLOAT and DOUBLE columns as
-- numbers, and every other column as the same text an untyped connection gives; NULL is nil.
-- The same through execute, stream and prepare, in every fetch mode.
local fixtures = require "support.fixtures"
local values = require "support.values"

local integers = math.type ~= nil  -- 64-bit integers (Lua 5.3 and later)

local function pack(...)
  return { n = select("#", ...), ... }
end

-- Column definition, literal, and how the value comes back: "integer" (digits: its decimal
-- form; wide: beyond 2^53, so text where numbers are doubles), "real" (number: the value it
-- must equal, where it is known exactly), or "text" (as an untyped connection gives it).
local cases = {
  { "TINYINT", "-128", "integer", digits = "-128" },
  { "TINYINT UNSIGNED", "255", "integer", digits = "255" },
  { "SMALLINT", "-32768", "integer", digits = "-32768" },
  { "MEDIUMINT UNSIGNED", "16777215", "integer", digits = "16777215" },
  { "INT", "-2147483648", "integer", digits = "-2147483648" },
  { "INT UNSIGNED", "4294967295", "integer", digits = "4294967295" },
  { "INT(5) ZEROFILL", "42", "integer", digits = "42" },  -- text "00042"
  { "BIGINT", "9007199254740992", "integer", digits = "9007199254740992" },  -- 2^53
  { "BIGINT", "-9007199254740992", "integer", digits = "-9007199254740992" },
  { "BIGINT", "9007199254740993", "integer", digits = "9007199254740993", wide = true },
  { "BIGINT", "-9007199254740993", "integer", digits = "-9007199254740993", wide = true },
  { "BIGINT", "-9223372036854775808", "integer", digits = "-9223372036854775808", wide = true },
  { "BIGINT", "9223372036854775807", "integer", digits = "9223372036854775807", wide = true },
  { "BIGINT UNSIGNED", "9223372036854775807", "integer", digits = "9223372036854775807", wide = true },
  { "BIGINT UNSIGNED", "9223372036854775808", "text" },  -- beyond every host's integers
  { "BIGINT UNSIGNED", "18446744073709551615", "text" },
  { "FLOAT", "1.5", "real", number = 1.5 },
  { "FLOAT", "-3.40282e38", "real" },
  { "FLOAT", "1.17549e-38", "real" },
  { "DOUBLE", "0.1", "real", number = 0.1 },
  { "DOUBLE", "1.7976931348623157e308", "real", number = 1.7976931348623157e308 },
  { "DOUBLE", "-2.2250738585072014e-308", "real", number = -2.2250738585072014e-308 },
  { "DOUBLE", "5e-324", "real", number = 5e-324 },  -- the smallest subnormal
  { "DOUBLE", "123456789012345678", "real", number = 1.2345678901234568e17 },
  { "DOUBLE", "-0", "real", number = 0 },
  { "VARCHAR(8)", "'12'", "text" },  -- text that reads as a number stays text
}
-- Every other type of the shared table (decimals, BIT, YEAR, dates, text, binary) stays text.
for _, case in ipairs(values.cases) do
  local def = case[1]
  if not (def:find("INT", 1, true) or def:find("^FLOAT") or def:find("^DOUBLE")) then
    cases[#cases + 1] = { def, case[2], "text" }
  end
end

local function column_list(f)
  local parts = {}
  for i, case in ipairs(cases) do parts[i] = f(i, case) end
  return table.concat(parts, ", ")
end

local create_sql = "CREATE TEMPORARY TABLE typed_values ("
  .. column_list(function(i, case) return "c" .. i .. " " .. case[1] end) .. ")"
local insert_sql = "INSERT INTO typed_values VALUES ("
  .. column_list(function(_, case) return case[2] end) .. "), ("
  .. column_list(function() return "NULL" end) .. ")"
local select_sql = "SELECT " .. column_list(function(i) return "c" .. i end)
  .. " FROM typed_values ORDER BY c1 IS NULL"

-- Checks the typed value got against text, what an untyped connection gave for it.
local function check(case, text, got, where)
  if text == nil then
    assert.is_nil(got, where)
    return
  end
  local kind = case[3]
  if kind == "integer" and case.wide and not integers then kind = "text" end
  if kind == "text" then
    assert.equal(text, got, where)
    return
  end
  assert.equal("number", type(got), where)
  if kind == "integer" then
    if integers then
      assert.equal("integer", math.type(got), where)
      assert.equal(case.digits, tostring(got), where)
    else
      assert.equal(case.digits, ("%.0f"):format(got), where)
    end
  else
    if integers then assert.equal("float", math.type(got), where) end
    assert.equal(tonumber(text), got, where)
    if case.number then assert.equal(case.number, got, where) end
  end
end

-- The ways a typed connection reads sql: each returns its cursor.
local paths = {
  { "execute", function(conn, sql) return assert(conn:execute(sql)) end },
  { "stream", function(conn, sql) return assert(conn:stream(sql)) end },
  { "prepare", function(conn, sql) return assert(assert(conn:prepare(sql)):execute()) end },
}

-- The fetch modes, each giving the next row as a table by position (nil at the end).
local modes = {
  { "fetch()", function(cur)
      local row = pack(cur:fetch())
      if row.n == 1 and row[1] == nil then return nil end  -- the end; a row has more values
      return row
    end },
  { "fetch(t)", function(cur) return cur:fetch({}) end },
  { "fetch(t, 'n')", function(cur) return cur:fetch({}, "n") end },
  { "fetch(t, 'a')", function(cur)
      local row = cur:fetch({}, "a")
      if row == nil then return nil end
      local by_position = {}
      for i = 1, #cases do by_position[i] = row["c" .. i] end
      return by_position
    end },
}

describe("typed values", function()
  fixtures.guard(before_each, after_each)

  -- Nested, so that the connections are closed before the guard checks for open objects.
  describe("", function()
  local plain, typed, env
  before_each(function()
    plain, env = fixtures.connect()
    typed = fixtures.connect_with({ typed = true }, env)
    for _, conn in ipairs({ plain, typed }) do
      assert(conn:execute(create_sql))
      assert(conn:execute(insert_sql))
    end
  end)
  after_each(function()
    plain:close()
    typed:close()
    env:close()
  end)

  local texts
  before_each(function() texts = fixtures.rows(plain, select_sql) end)

  for _, path in ipairs(paths) do
    it("gives every column type as its kind says, through " .. path[1], function()
      assert.equal(2, #texts)
      assert.is_nil(next(texts[2]))  -- the NULL row
      for _, mode in ipairs(modes) do
        local cur = path[2](typed, select_sql)
        for r = 1, 2 do
          local row = mode[2](cur)
          for i, case in ipairs(cases) do
            check(case, texts[r][i], row[i],
                  ("%s %s row %d, %s %s"):format(path[1], mode[1], r, case[1], case[2]))
          end
        end
        assert.is_nil(cur:fetch())
        cur:close()
      end
    end)
  end

  it("gives each row as fetch() does in a rows loop", function()
    local seen = 0
    local cur = assert(typed:execute("SELECT seq, seq / 2, CAST(seq AS DOUBLE) FROM seq_1_to_3"))
    for row in cur:rows() do
      seen = seen + 1
      assert.equal(seen, row[1])
      assert.equal(("%.4f"):format(seen / 2), row[2])  -- a DECIMAL stays text
      assert.equal(seen, row[3])
    end
    cur:close()
    assert.equal(3, seen)
  end)

  it("follows the result's types for expressions", function()
    local cur = assert(typed:execute(
      "SELECT COUNT(*), SUM(seq), seq + 1, seq * 1.5, 1e0, 'x' FROM seq_1_to_3 GROUP BY seq LIMIT 1"))
    local count, sum, plus, times, real, text = cur:fetch()
    cur:close()
    assert.equal(1, count)     -- BIGINT
    assert.equal("1", sum)     -- DECIMAL
    assert.equal(2, plus)      -- BIGINT
    assert.equal("1.5", times) -- DECIMAL
    assert.equal(1, real)      -- DOUBLE
    assert.equal("x", text)
    if integers then
      assert.equal("integer", math.type(count))
      assert.equal("float", math.type(real))
    end
  end)

  it("binds parameters as before and types the result", function()
    local st = assert(typed:prepare("SELECT ? + 0 AS a, ? AS b"))
    local cur = assert(st:execute(41, "41"))
    assert.same({ a = 41, b = "41" }, cur:fetch({}, "a"))
    cur:close()
    st:close()
  end)

  it("keeps the column types and names of the untyped connection", function()
    local a = assert(plain:execute(select_sql))
    local b = assert(typed:execute(select_sql))
    assert.same(a:getcoltypes(), b:getcoltypes())
    assert.same(a:getcolnames(), b:getcolnames())
    assert.equal(a:numrows(), b:numrows())
    a:close()
    b:close()
  end)

  it("types an asynchronous connection's rows too", function()
    local conn = fixtures.connect_with({ typed = true, async = true,
                                         waiter = function(_, events) return events end }, env)
    for _, path in ipairs(paths) do
      local cur = path[2](conn, "SELECT 7, '7', 0.5e0")
      assert.same({ 7, "7", 0.5 }, { cur:fetch() }, path[1])
      cur:close()
    end
    conn:close()
  end)

  it("leaves values as text without the option, or with typed = false", function()
    local conn = fixtures.connect_with({ typed = false }, env)
    assert.same({ "7", "0.5" }, { assert(conn:execute("SELECT 7, 0.5e0")):fetch() })
    conn:close()
    assert.same({ "7", "0.5" }, { assert(plain:execute("SELECT 7, 0.5e0")):fetch() })
  end)

  it("refuses a typed option that is not a boolean", function()
    local ok, err = pcall(env.connect, env, { database = "x", typed = 1 })
    assert.is_false(ok)
    assert.truthy(tostring(err):find("option 'typed': boolean expected, got number", 1, true),
                  tostring(err))
  end)
  end)
end)
