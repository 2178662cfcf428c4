-- Load: one Lua state holding 200 open connections, each running some 170 statements (150
-- rounds; OSTREL_LOAD_ROUNDS changes that) in turn with the others, every result checked
-- against what that connection alone should see, and every session gone from the server once
-- they are closed.
local fixtures = require "support.fixtures"
local waiters = require "support.waiters"

local connection_count = 200
local rounds = tonumber(os.getenv("OSTREL_LOAD_ROUNDS")) or 150
local burst = 8

describe("load", function()
  fixtures.guard(before_each, after_each)

  it("keeps 200 interleaved connections apart and closes them all", function()
    local envs = { fixtures.env(), fixtures.env() }
    local conns, ids, seen_ids = {}, {}, {}
    finally(function()
      for i = 1, #conns do conns[i]:close() end
      for _, env in ipairs(envs) do env:close() end
    end)
    local baseline = fixtures.session_count()
    for i = 1, connection_count do
      conns[i] = fixtures.connect(envs[i % 2 + 1])
      ids[i] = fixtures.session_id(conns[i])
      assert(not seen_ids[ids[i]], "two connections share session " .. ids[i])
      seen_ids[ids[i]] = true
      -- A table each session alone can see, with its own AUTO_INCREMENT sequence.
      assert.equal(0, conns[i]:execute("CREATE TEMPORARY TABLE load_rows" ..
        " (id INT AUTO_INCREMENT PRIMARY KEY, conn INT, round INT, note VARCHAR(40))" ..
        " ENGINE=InnoDB"))
    end
    assert.equal(baseline + connection_count, fixtures.session_count())

    -- What connection i does in a round, by (round + i) % 8: mostly checked reads, an insert
    -- every fourth statement, a count every eighth, and in every third cycle a transaction
    -- that is rolled back. Each answer must be the one of the connection it was sent on.
    local plan = { [0] = "read", "insert", "read", "count", "read", "insert", "read", "undo" }
    local ids_used, inserted = {}, {}
    local function run_step(i, round)
      local conn = conns[i]
      local step = plan[(round + i) % 8]
      if step == "undo" and round % 24 >= 8 then step = "read" end
      if step == "read" then
        local cur = assert(conn:execute(
          ("SELECT %d AS conn, %d AS round, CONNECTION_ID() AS id, 'r%d' AS note")
            :format(i, round, round)))
        local row = cur:fetch({}, "a")
        assert(row.conn == tostring(i) and row.round == tostring(round) and row.id == ids[i]
               and row.note == "r" .. round, "crossed result on connection " .. i)
        assert.is_nil(cur:fetch())
        assert.is_true(cur:close())
      elseif step == "insert" then
        local note = conn:escape(("it's %d\0%d"):format(i, round))
        assert.equal(1, conn:execute(
          ("INSERT INTO load_rows (conn, round, note) VALUES (%d, %d, '%s')")
            :format(i, round, note)))
        ids_used[i] = (ids_used[i] or 0) + 1
        inserted[i] = (inserted[i] or 0) + 1
        assert.equal(ids_used[i], conn:getlastautoid())
      elseif step == "undo" then
        -- Leaves nothing, and uses up an id.
        assert.is_true(conn:setautocommit(false))
        assert.equal(1, conn:execute(
          ("INSERT INTO load_rows (conn, round) VALUES (%d, %d)"):format(i, -round)))
        assert.is_true(conn:rollback())
        assert.is_true(conn:setautocommit(true))
        ids_used[i] = (ids_used[i] or 0) + 1
      else
        local cur = assert(conn:execute(
          "SELECT COUNT(*), COALESCE(MIN(conn), 0), COALESCE(MAX(conn), 0) FROM load_rows"))
        local count, low, high = cur:fetch()
        assert.is_true(cur:close())
        assert.equal(tostring(inserted[i] or 0), count)
        if count ~= "0" then
          assert(low == tostring(i) and high == tostring(i), "another session's rows seen")
        end
      end
    end

    -- Every connection in turn, a few rounds each time, until every one has run them all.
    for first = 1, rounds, burst do
      for i = 1, connection_count do
        for round = first, math.min(first + burst - 1, rounds) do run_step(i, round) end
      end
    end

    -- Every row a connection inserted is there, each exactly once, with its zero byte.
    for i = 1, connection_count do
      local rows = fixtures.rows(conns[i], "SELECT round, note FROM load_rows ORDER BY id")
      local expected = {}
      for round = 1, rounds do
        if plan[(round + i) % 8] == "insert" then
          expected[#expected + 1] = { tostring(round), ("it's %d\0%d"):format(i, round) }
        end
      end
      assert.same(expected, rows)
    end

    for i = 1, connection_count do assert.is_true(conns[i]:close()) end
    io.stderr:write(("load: %d connections held, %d rounds each\n")
      :format(connection_count, rounds))
  end)

  -- The same load, asynchronous: 200 coroutines of one event loop, each with its connection,
  -- their statements in flight together; the memory each connection holds is reported.
  local loop = waiters.available()[1]
  local async_rounds = tonumber(os.getenv("OSTREL_LOAD_ASYNC_ROUNDS")) or 40

  local function resident_kib()
    local f = io.open("/proc/self/statm", "r")
    if not f then return 0 end
    local pages = tonumber((f:read("*l") or ""):match("^%d+%s+(%d+)")) or 0
    f:close()
    return pages * 4
  end

  it("keeps 200 asynchronous connections of one loop apart and closes them all", function()
    if not loop then pending("neither cqueues nor luv is installed") return end
    local settings = fixtures.settings
    local wait, cancel = waiters[loop]()
    local spawn, run = waiters.loops[loop]()
    local env = fixtures.env()
    local conns, done = {}, 0
    local baseline = fixtures.session_count()
    collectgarbage()
    collectgarbage()
    local lua_before, resident_before = collectgarbage("count"), resident_kib()
    local opened, lua_opened, resident_opened = 0, nil, nil
    for i = 1, connection_count do
      spawn(function()
        local conn = assert(env:connect({ database = settings.database, user = settings.user,
          password = settings.password, host = settings.host, port = settings.port,
          async = true, waiter = wait, cancel = cancel }))
        conns[i] = conn
        local id = fixtures.scalar(conn, "SELECT CONNECTION_ID()")
        assert.equal(0, conn:execute("CREATE TEMPORARY TABLE load_async (n INT)"))
        opened = opened + 1
        if opened == connection_count then
          collectgarbage()
          lua_opened, resident_opened = collectgarbage("count"), resident_kib()
        end
        local inserted = 0
        for round = 1, async_rounds do
          if (round + i) % 4 == 0 then
            assert.equal(1, conn:execute(("INSERT INTO load_async VALUES (%d)"):format(round)))
            inserted = inserted + 1
          else
            local cur = assert(conn:execute(("SELECT %d, %d, CONNECTION_ID(), COUNT(*) FROM load_async")
              :format(i, round)))
            local a, b, c, d = cur:fetch()
            assert(a == tostring(i) and b == tostring(round) and c == id and d == tostring(inserted),
                   "crossed result on connection " .. i)
            cur:close()
          end
        end
        done = done + 1
      end)
    end
    run()
    assert.equal(connection_count, done)
    assert.equal(baseline + connection_count, fixtures.session_count())
    for i = 1, connection_count do assert.is_true(conns[i]:close()) end
    env:close()
    if loop == "luv" then require("luv").run() end
    io.stderr:write(("load: %d asynchronous connections (%s), %d rounds each; per connection" ..
      " %.1f KiB of Lua memory, %.1f KiB resident\n"):format(connection_count, loop, async_rounds,
      (lua_opened - lua_before) / connection_count,
      (resident_opened - resident_before) / connection_count))
  end)
end)
