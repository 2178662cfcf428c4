-- The connect option max_result_bytes: execute's stored result is read row by row and counted
-- (each value's bytes, and 4 per value); one past the limit fails and ends the session, while
-- one within it gives the same cursor as a connection without the option.
local fixtures = require "support.fixtures"

local abandoned = "Ostrel: Session dropped with an answer left unread; close the connection"

local describe_cursor = fixtures.describe_cursor

describe("max_result_bytes", function()
  fixtures.guard(before_each, after_each)

  it("gives the same results as a connection without it", function()
    for _, typed in ipairs({ false, true }) do
      local plain = fixtures.connect_with({ typed = typed })
      local bounded = fixtures.connect_with({ typed = typed, max_result_bytes = 1000000 })
      for _, sql in ipairs({
        "SELECT 1 AS a, NULL AS b, 'text' AS c, 2.5 AS d, CAST(18446744073709551615 AS UNSIGNED) AS e",
        "SELECT 'a\\0b' AS zero, '' AS empty, REPEAT('x', 70000) AS wide",
        "SELECT seq, seq * 1.5 AS f, CONCAT('v', seq) AS v FROM seq_1_to_300",
        "SELECT 1 FROM DUAL WHERE 1 = 0",
        "SELECT NOW() = NOW() AS t, DATE('2024-02-29') AS d, CAST(1e300 AS DOUBLE) AS big",
        "DO 1",
      }) do
        assert.same(describe_cursor(assert(plain:execute(sql))),
                    describe_cursor(assert(bounded:execute(sql))), sql)
      end
      assert.is_true(bounded:close())
      assert.is_true(plain:close())
    end
  end)

  it("fails a result one byte past the limit, ends the session, and takes one at the limit",
    function()
      -- One row of one value of 96 bytes, and a NULL: 4 + 96 + 4 bytes.
      local sql = "SELECT REPEAT('x', 96) AS v, NULL AS n"
      local at_limit = fixtures.connect_with({ max_result_bytes = 104 })
      local cur = assert(at_limit:execute(sql))
      assert.equal(("x"):rep(96), cur:fetch())
      cur:close()
      assert.equal(1, at_limit:ping() and 1)
      at_limit:close()

      for _, case in ipairs({
        { sql = sql, limit = 103 },
        { sql = "SELECT seq FROM seq_1_to_100000", limit = 50000 },  -- many small rows
      }) do
        local conn = fixtures.connect_with({ max_result_bytes = case.limit })
        local res, err = conn:execute(case.sql)
        assert.is_nil(res)
        assert.equal(("Ostrel: Result larger than max_result_bytes (%d); use conn:stream")
                     :format(case.limit), err)
        assert.equal(2020, (conn:getlasterror()))
        -- The rest was not read: the session is gone, and every later call says so.
        for _, call in ipairs({ function() return conn:execute("SELECT 1") end,
                                function() return conn:ping() end,
                                function() return conn:stream("SELECT 1") end }) do
          local r, e = call()
          assert.is_nil(r)
          assert.equal(abandoned, e)
        end
        assert.is_true(conn:close())
      end
    end)

  it("leaves streams, counts and a CALL's later results to be read as they come", function()
    local conn = fixtures.connect_with({ max_result_bytes = 100, multi_statements = true })
    local cur = assert(conn:stream("SELECT seq FROM seq_1_to_1000"))
    local count = 0
    while cur:fetch() do count = count + 1 end
    assert.equal(1000, count)
    assert.equal(0, conn:execute("DO 1"))
    -- The later results are read and dropped row by row, never stored whole.
    cur = assert(conn:execute("SELECT 1; SELECT seq FROM seq_1_to_10000; SELECT REPEAT('y', 500)"))
    assert.equal("1", cur:fetch())
    cur:close()
    assert.equal("1", (fixtures.scalar(conn, "SELECT 1")))
    assert.is_true(conn:close())
  end)

  it("is a whole number of bytes above 0, on a blocking connection", function()
    local env = fixtures.env()
    local settings = fixtures.settings
    local expected = "Ostrel: option 'max_result_bytes': a whole number of bytes above 0 and at "
                     .. "most 2^53 expected"
    for _, case in ipairs({
      { 0, expected }, { -1, expected }, { 1.5, expected }, { 2 ^ 53 * 2, expected },
      { 0 / 0, expected },
      { "10", "option 'max_result_bytes': number expected, got string" },
      { 10, "Ostrel: option 'max_result_bytes': not available with 'async'",
        { async = true, waiter = function(_, events) return events end } },
    }) do
      local options = { database = settings.database, user = settings.user,
                        password = settings.password, host = settings.host, port = settings.port,
                        max_result_bytes = case[1] }
      for k, v in pairs(case[3] or {}) do options[k] = v end
      local ok, err = pcall(env.connect, env, options)
      assert.is_false(ok)
      assert.truthy(err:find(case[2], 1, true), err)
    end
    env:close()
  end)
end)
