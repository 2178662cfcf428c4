-- The values of prepared statements, both ways. A statement reads its rows through the binary
-- protocol and the client library turns each value into text: every column type the server has,
-- with NULLs, extremes and awkward values, must read exactly as conn:execute reads it, names and
-- type strings included. And each kind of parameter must arrive as the value it stands for.
local fixtures = require "support.fixtures"

local integer_subtype = math.type ~= nil  -- Lua 5.3 and later

local all_bytes_hex, all_bytes = {}, {}
for b = 0, 255 do
  all_bytes_hex[#all_bytes_hex + 1] = ("%02X"):format(b)
  all_bytes[#all_bytes + 1] = string.char(b)
end
all_bytes_hex, all_bytes = "X'" .. table.concat(all_bytes_hex) .. "'", table.concat(all_bytes)

local emoji = "\240\159\152\128"  -- U+1F600, four bytes of UTF-8

-- Each column type with the literals of its rows; a column with fewer literals than the
-- longest list is NULL in the rows beyond its own (and every column is NULL in one more row).
local columns = {
  { "TINYINT", { "-128", "127", "0" } },
  { "TINYINT UNSIGNED", { "0", "255" } },
  { "SMALLINT", { "-32768", "32767" } },
  { "SMALLINT UNSIGNED ZEROFILL", { "0", "65535", "7" } },
  { "MEDIUMINT", { "-8388608", "8388607" } },
  { "MEDIUMINT UNSIGNED", { "0", "16777215" } },
  { "INT", { "-2147483648", "2147483647" } },
  { "INT(5) ZEROFILL", { "42", "4294967295", "0" } },
  { "BIGINT", { "-9223372036854775808", "9223372036854775807" } },
  { "BIGINT UNSIGNED", { "0", "18446744073709551615" } },
  { "BIGINT(25) UNSIGNED ZEROFILL", { "1", "18446744073709551615" } },
  { "DECIMAL(65,30)", { "-99999999999999999999999999999999999.999999999999999999999999999999",
                        "99999999999999999999999999999999999.999999999999999999999999999999",
                        "0.000000000000000000000000000001" } },
  { "DECIMAL(5,2)", { "-999.99", "0.5", "0" } },
  { "DECIMAL(10,3) UNSIGNED ZEROFILL", { "1.5", "0" } },
  { "FLOAT", { "-3.40282e38", "3.40282e38", "1.17549e-38", "-0.0", "0.1", "1.5", "123456789" } },
  { "FLOAT(7,3)", { "-9999.999", "1.5", "0.001" } },
  { "FLOAT ZEROFILL", { "1.5", "3.40282e38" } },
  { "DOUBLE", { "-1.7976931348623157e308", "1.7976931348623157e308", "2.2250738585072014e-308",
                "-0.0", "4.9e-324", "0.30000000000000004", "0.1", "1e-300",
                "123456789012345680", "0.3333333333333333" } },
  { "DOUBLE(20,10)", { "-1234567890.0123456789", "0.5" } },
  { "DOUBLE ZEROFILL", { "1.5", "1.7976931348623157e308" } },
  { "BIT(1)", { "b'0'", "b'1'" } },
  { "BIT(8)", { "b'10101010'", "b'0'", "b'11111111'" } },
  { "BIT(33)", { "b'101010101010101010101010101010101'" } },
  { "BIT(64)", { "b'" .. ("1"):rep(64) .. "'", "0", "1" } },
  { "DATE", { "'1000-01-01'", "'9999-12-31'", "'0000-00-00'", "'2024-02-29'" } },
  { "TIME", { "'-838:59:59'", "'838:59:59'", "'00:00:00'", "'25:00:00'", "'-00:00:01'" } },
  { "TIME(3)", { "'12:34:56.789'", "'-838:59:58.999'" } },
  { "TIME(6)", { "'-838:59:58.999999'", "'00:00:00.000001'" } },
  { "DATETIME", { "'1000-01-01 00:00:00'", "'9999-12-31 23:59:59'", "'0000-00-00 00:00:00'" } },
  { "DATETIME(6)", { "'2024-02-29 12:34:56.123456'", "'0000-00-00 00:00:00.000000'",
                     "'9999-12-31 23:59:59.999999'" } },
  { "DATETIME(2)", { "'2024-02-29 12:34:56.12'" } },
  { "TIMESTAMP NULL", { "'1970-01-01 00:00:01'", "'2038-01-19 03:14:07'",
                        "'0000-00-00 00:00:00'" } },
  { "TIMESTAMP(6) NULL", { "'2024-02-29 12:34:56.123456'" } },
  { "YEAR", { "1901", "2155", "0", "2024" } },
  { "CHAR(10)", { "'ab '", "''", "'h" .. emoji .. "'" } },
  { "VARCHAR(100)", { "'ab '", "''", "'" .. emoji .. " four bytes'", "'h\195\169llo'" } },
  { "BINARY(4)", { "X'6100'", "X'00000000'" } },
  { "VARBINARY(256)", { all_bytes_hex, "X''", "X'00'" } },
  { "TINYBLOB", { "X'00FF'" } },
  { "BLOB", { all_bytes_hex, "''" } },
  { "MEDIUMBLOB", { "REPEAT('m', 70000)" } },
  { "LONGBLOB", { "REPEAT('x', 16777216)" } },  -- 16 MiB
  { "TINYTEXT", { "'t'" } },
  { "TEXT", { "X'610062'" } },
  { "MEDIUMTEXT", { "'" .. emoji .. "'" } },
  { "LONGTEXT", { "REPEAT('" .. emoji .. "', 1000)" } },
  { "ENUM('a','bb','')", { "'bb'", "''", "'a'" } },
  { "SET('x','yy','zzz')", { "'yy,x'", "''", "'x,yy,zzz'" } },
  { "JSON", { [['{"a": [1, 2.5, "\\u00e9"], "b": null}']], "'[]'", "'\"" .. emoji .. "\"'" } },
  { "GEOMETRY", { "ST_GeomFromText('POINT(1 2)')",
                  "ST_GeomFromText('POLYGON((0 0,1 0,1 1,0 0))')" } },
  { "POINT", { "POINT(-1.5, 2.25)" } },
  { "INET6", { "'::1'", "'2001:db8::ff00:42:8329'", "'::ffff:192.0.2.1'" } },
  { "INET4", { "'192.0.2.1'" } },
  { "UUID", { "'123e4567-e89b-12d3-a456-426614174000'" } },
}

-- Expressions, whose columns the server types and formats on its own.
local expressions = {
  "0.1 + 0.2", "0.1e0 + 0.2e0", "PI()", "1/3", "1e0/3", "SQRT(2)", "CAST(1e-7 AS DOUBLE)",
  "CAST(123456789.123 AS FLOAT)", "-0e0", "2e-308/1e10", "AVG(k)", "SUM(k/7)", "STD(k)",
  "CAST(1.5 AS DECIMAL(65,30))", "TIMEDIFF('2024-01-02', '2024-01-01 00:00:00.5')",
  "SEC_TO_TIME(3600000)", "MAKETIME(-838, 59, 59.999)", "-9223372036854775808 - 0",
  "CONVERT('\195\169' USING latin1)", "_binary'\\0'", "CAST('2024-02-29' AS DATE)",
  "CAST(12.3456 AS TIME)", "FROM_UNIXTIME(1.5)", "3.0e0", "100000000000000000000e0",
  "1.0000001e0", "CAST(0.1 AS FLOAT)", "LEAST(1.5e0, 2)", "GREATEST(1, 2.5)",
  "9007199254740993", "9007199254740993e0", "-1.5e-45", "COUNT(*)", "BIT_OR(k)", "b'1010' + 0",
  "b'1010'", "JSON_OBJECT('a', 1.5e0)", "1 = 1", "NULL = 1", "NULL",
}

local function all_rows(cur)
  local rows = {}
  for _ = 1, cur:numrows() do rows[#rows + 1] = cur:fetch({}, "n") end
  assert.is_nil(cur:fetch({}))
  return rows
end

-- The differences between two sets of rows, as short texts.
local function differences(what, names, expected, got)
  local found = {}
  local function show(v) return v == nil and "nil" or ("%q (%d bytes)"):format(v:sub(1, 40), #v) end
  assert.equal(#expected, #got, what .. ": rows")
  for r = 1, #expected do
    for i = 1, #names do
      if expected[r][i] ~= got[r][i] then
        found[#found + 1] = ("%s row %d %s: %s, not %s"):format(what, r, names[i],
                                                                show(got[r][i]), show(expected[r][i]))
      end
    end
  end
  return found
end

describe("a prepared statement", function()
  fixtures.guard(before_each, after_each)

  describe("", function()
    local conn, env
    before_each(function()
      conn, env = fixtures.connect()
      assert(conn:setcharset("utf8mb4"))
      assert(conn:execute("SET time_zone = '+00:00', sql_mode = ''"))  -- zero dates allowed
    end)
    after_each(function()
      conn:close()
      env:close()
    end)

    it("reads every column type exactly as conn:execute reads it", function()
      local definitions, rows = { "k INT PRIMARY KEY" }, 1
      for i, column in ipairs(columns) do
        definitions[#definitions + 1] = ("c%d %s NULL"):format(i, column[1])
        rows = math.max(rows, #column[2] + 1)
      end
      assert(conn:execute("CREATE TEMPORARY TABLE statement_values (" ..
                          table.concat(definitions, ", ") .. ")"))
      for r = 1, rows do
        local literals = { tostring(r) }
        for _, column in ipairs(columns) do literals[#literals + 1] = column[2][r] or "NULL" end
        assert(conn:execute("INSERT INTO statement_values VALUES (" ..
                            table.concat(literals, ", ") .. ")"))
      end
      local queries = {
        "SELECT *, NULL AS nothing FROM statement_values ORDER BY k",
        "SELECT " .. table.concat(expressions, ", ") .. " FROM statement_values",
      }
      local found = {}
      for q, sql in ipairs(queries) do
        local text = assert(conn:execute(sql))
        local st = assert(conn:prepare(sql))
        local prepared = assert(st:execute())
        local names = text:getcolnames()
        assert.same(names, prepared:getcolnames())
        assert.same(text:getcoltypes(), prepared:getcoltypes())
        assert.equal(text:numrows(), prepared:numrows())
        local labels = {}
        for i, name in ipairs(names) do
          labels[i] = q == 1 and columns[i - 1] and columns[i - 1][1] or name
        end
        for _, d in ipairs(differences("query " .. q, labels, all_rows(text), all_rows(prepared))) do
          found[#found + 1] = d
        end
        text:close()
        prepared:close()
        st:close()
      end
      assert.same({}, found)
    end)

    -- The one exception: under a result character set whose digits are not ASCII, the server
    -- converts the text protocol's numbers and dates into it, but sends binary values, which
    -- the client library writes in ASCII.
    it("gives numbers and dates in ASCII under a result character set such as utf32", function()
      assert(conn:execute("SET character_set_results = 'utf32'"))
      local sql = "SELECT 42 AS n, CAST('2024-02-29' AS DATE) AS d"
      local text = assert(conn:execute(sql))
      assert.same({ "\0\0\0" .. "4" .. "\0\0\0" .. "2",
                    (("2024-02-29"):gsub(".", "\0\0\0%0")) }, { text:fetch() })
      text:close()
      local st = assert(conn:prepare(sql))
      local prepared = assert(st:execute())
      assert.same({ "42", "2024-02-29" }, { prepared:fetch() })
      prepared:close()
      st:close()
    end)

    -- Lua value, the column it is stored in, and the text conn:execute reads back.
    local parameter_cases = {
      { "nil", nil, "INT", nil },
      { "true", true, "TINYINT", "1" },
      { "false", false, "TINYINT", "0" },
      { "an integer", 42, "INT", "42" },
      { "the smallest INT", -2147483648, "INT", "-2147483648" },
      { "the smallest 64-bit integer", math.mininteger or -2 ^ 63, "BIGINT", "-9223372036854775808" },
      { "the largest 64-bit integer", math.maxinteger or 2 ^ 53, "BIGINT",
        integer_subtype and "9223372036854775807" or "9007199254740992" },
      { "2^63", 2 ^ 63, "BIGINT UNSIGNED", "9223372036854775808" },
      { "the largest double below 2^64", 2 ^ 64 - 2048, "BIGINT UNSIGNED", "18446744073709549568" },
      { "BIGINT UNSIGNED's largest, as a string", "18446744073709551615", "BIGINT UNSIGNED",
        "18446744073709551615" },
      { "0.1", 0.1, "DOUBLE", "0.1" },
      { "1/3", 1 / 3, "DOUBLE", "0.3333333333333333" },
      { "the largest double", 1.7976931348623157e308, "DOUBLE", "1.7976931348623157e308" },
      { "the smallest double", 4.9e-324, "DOUBLE", "5e-324" },
      { "-0.0", -0.0, "DOUBLE", "0" },  -- the server keeps no sign on zero
      { "1.5", 1.5, "FLOAT", "1.5" },
      { "2.5 into a decimal", 2.5, "DECIMAL(10,2)", "2.50" },
      { "65 digits", "12345678901234567890123456789012345.123456789012345678901234567890",
        "DECIMAL(65,30)", "12345678901234567890123456789012345.123456789012345678901234567890" },
      { "every byte", all_bytes, "VARBINARY(256)", all_bytes },
      { "a zero byte", "a\0b", "BLOB", "a\0b" },
      { "four bytes of UTF-8", "h" .. emoji, "VARCHAR(20)", "h" .. emoji },
      { "an empty string", "", "VARCHAR(20)", "" },
      { "a number into text", 42, "VARCHAR(20)", "42" },
      { "a date", "2024-02-29", "DATE", "2024-02-29" },
      { "a date and time", "2024-02-29 12:34:56.123456", "DATETIME(6)", "2024-02-29 12:34:56.123456" },
      { "a negative time", "-838:59:59", "TIME", "-838:59:59" },
      { "a year", 2024, "YEAR", "2024" },
      { "bits", 255, "BIT(8)", "\255" },
      { "a member", "bb", "ENUM('a','bb')", "bb" },
      { "members", "yy,x", "SET('x','yy')", "x,yy" },
      { "JSON", '{"a": 1}', "JSON", '{"a": 1}' },
      { "a MiB", ("z"):rep(1048576), "LONGBLOB", ("z"):rep(1048576) },
    }

    it("stores each kind of parameter as the value it stands for", function()
      local definitions, markers = {}, {}
      for i, case in ipairs(parameter_cases) do
        definitions[i] = ("p%d %s NULL"):format(i, case[3])
        markers[i] = "?"
      end
      assert(conn:execute("SET sql_mode = 'STRICT_ALL_TABLES'"))
      assert(conn:execute("CREATE TEMPORARY TABLE statement_parameters (" ..
                          table.concat(definitions, ", ") .. ")"))
      local st = assert(conn:prepare("INSERT INTO statement_parameters VALUES (" ..
                                     table.concat(markers, ", ") .. ")"))
      local args = { n = #parameter_cases }
      for i, case in ipairs(parameter_cases) do args[i] = case[2] end
      assert.equal(1, st:execute((table.unpack or unpack)(args, 1, args.n)))
      st:close()
      local row = fixtures.rows(conn, "SELECT * FROM statement_parameters")[1]
      for i, case in ipairs(parameter_cases) do
        assert.is_true(row[i] == case[4], ("%s: %q"):format(case[1], tostring(row[i]):sub(1, 40)))
      end
    end)

    it("sends a string whole as a parameter of a query", function()
      local st = assert(conn:prepare("SELECT ?, LENGTH(?), HEX(?), ? IS NULL"))
      for _, value in ipairs({ "", "\0", all_bytes, "a\0b\0" }) do
        local cur = assert(st:execute(value, value, value, value))
        assert.same({ value, tostring(#value), (value:gsub(".", function(c)
          return ("%02X"):format(c:byte())
        end)), "0" }, { cur:fetch() })
        cur:close()
      end
      st:close()
    end)
  end)
end)
