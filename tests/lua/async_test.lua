-- Asynchronous connections (connect{ async = true, waiter = ..., cancel = ... }), under each
-- event loop installed (cqueues, luv): the results equal the blocking forms' (of streams and
-- statements too), coroutines that wait on the server at once finish together while the loop
-- goes on (connect and a streamed fetch too), one operation runs at a time per connection (its
-- statements and streamed cursors included), and every way of abandoning an operation (close of
-- the connection, of the cursor or statement it works for, an error of the waiter, a coroutine
-- that never comes back, collection) ends it without waiting for the server.
local ostrel = require "ostrelmysql"
local fixtures = require "support.fixtures"
local waiters = require "support.waiters"
local fake = require "support.fake_server"
local settings = fixtures.settings

local unpack = table.unpack or unpack

local function pack(...)
  return { n = select("#", ...), ... }
end

-- The options of the test user over TCP, asynchronous with wait and cancel, with changes.
local function options(wait, cancel, changes)
  local t = { database = settings.database, user = settings.user, password = settings.password,
              host = settings.host, port = settings.port, async = true, waiter = wait,
              cancel = cancel }
  for k, v in pairs(changes or {}) do t[k] = v end
  return t
end

-- A cancel that counts its calls and remembers the descriptors, then calls through.
local function counting(cancel)
  local seen = { count = 0 }
  return function(fd)
    seen.count = seen.count + 1
    seen[#seen + 1] = fd
    if cancel then cancel(fd) end
  end, seen
end

-- Runs fn(...) in a coroutine of the loop and the loop to its end; returns fn's results.
local function in_loop(loop, fn, ...)
  local spawn, run = waiters.loops[loop]()
  local args, results = pack(...), nil
  spawn(function() results = pack(fn(unpack(args, 1, args.n))) end)
  run()
  return unpack(results, 1, results.n)
end

local function is_closed(obj)
  return tostring(obj):find("(closed)", 1, true) ~= nil
end

-- An outcome as plain values: a cursor becomes its rows (read by rows, whose failure is kept),
-- names, types, count and last error, and is closed.
local function plain(results)
  local out = { n = results.n }
  for i = 1, results.n do
    local v = results[i]
    if type(v) == "userdata" and tostring(v):find("^MySQL cursor") then
      local rows = {}
      local ok, failure = pcall(function()
        for row in v:rows("n") do rows[#rows + 1] = row end
      end)
      v = { rows = rows, names = v:getcolnames(), types = v:getcoltypes(), count = v:numrows(),
            failure = not ok and failure or nil, last_error = pack(v:getlasterror()) }
    end
    out[i] = v
  end
  return out
end

-- A statement's outcomes on conn: prepare, then each execute with its arguments (and the
-- statement's last error), then close.
local function prepared(conn, sql, ...)
  local st, err = conn:prepare(sql)
  if not st then return { n = 2, st, err } end
  local out = { n = select("#", ...) + 1, tostring(st):match("^(.-) %(") }
  for i = 1, select("#", ...) do
    local args = select(i, ...)
    out[i + 1] = { plain(pack(st:execute(unpack(args, 1, args.n)))), pack(st:getlasterror()) }
  end
  assert(st:close())
  return out
end

-- A statement's cursor read in part, then the statement executed again, and closed: the first
-- cursor keeps the rows it had not read.
local function reexecuted(conn, sql, first, second)
  local st, err = conn:prepare(sql)
  if not st then return { n = 2, st, err } end
  local cur = assert(st:execute(unpack(first, 1, first.n)))
  local head = pack(cur:fetch())
  local again = pack(st:execute(unpack(second, 1, second.n)))
  assert(st:close())
  return { n = 3, head, plain(pack(cur)), plain(again) }
end

local steps = {
  { "execute", "SELECT 1 AS a, NULL AS b, 'x\0y' AS c UNION ALL SELECT 2, 'n', ''" },
  { "execute", "CREATE TEMPORARY TABLE async_t (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT)" },
  { "execute", "INSERT INTO async_t (v) VALUES ('a'), ('b')" },
  { "getlastautoid" },
  { "setautocommit", false },
  { "execute", "INSERT INTO async_t (v) VALUES ('undone')" },
  { "rollback" },
  { "execute", "SELECT id, v FROM async_t ORDER BY id" },
  { "setautocommit", true },
  { "commit" },
  { "ping" },
  { "setcharset", "latin1" },
  { "execute", "SELECT @@character_set_client" },
  { "setcharset", "no_such_charset" },
  { "escape", "it's \0" },
  { "execute", "SELEKT 1" },
  { "getwarnings" },
  { "execute", "SELECT * FROM async_no_such_table" },
  { "execute", "CALL async_two_results()" },
  { "execute", "CALL async_later_fails()" },
  { "execute", "SELECT seq, REPEAT('v', seq * 50) FROM seq_1_to_300" },
  { "execute", "DO 1" },
  { "stream", "SELECT 1 AS a, NULL AS b, 'x\0y' AS c UNION ALL SELECT 2, 'n', ''" },
  { "stream", "SELECT seq, REPEAT('v', seq * 50) FROM seq_1_to_300" },
  { "stream", "INSERT INTO async_t (v) VALUES ('streamed')" },
  { "stream", "SELEKT 1" },
  { "stream", "CALL async_two_results()" },
  { "stream", "CALL async_later_fails()" },
  { "stream", "SELECT 1 FROM async_no_such_table" },
  { prepared, "SELECT ? AS a, ? AS b, CONCAT(?, 'x') AS c", pack(1, nil, "y\0z"),
    pack(2.5, true, "") },
  { prepared, "INSERT INTO async_t (v) VALUES (?)", pack("p"), pack(nil) },
  { prepared, "SELECT id, v FROM async_t WHERE id > ? ORDER BY id", pack(0), pack(100) },
  { reexecuted, "SELECT seq, REPEAT(?, seq * 30) FROM seq_1_to_5", pack("r"), pack("s") },
  { prepared, "SELEKT ?" },
  { prepared, "CALL async_two_results()", pack() },
  { prepared, "INSERT INTO async_t (id, v) VALUES (?, 'taken')", pack(1) },
  { "execute", "SET @async_kept = 1, autocommit = 0" },
  { "reset" },
  { "execute", "SELECT @async_kept, @@autocommit" },
  { "execute", "SELECT 1 FROM async_t" },
}

-- Every step's outcome and error code on conn.
local function run_steps(conn)
  local outcomes = {}
  for i, step in ipairs(steps) do
    local results
    if type(step[1]) == "function" then
      results = step[1](conn, unpack(step, 2))
    else
      results = plain(pack(conn[step[1]](conn, unpack(step, 2))))
    end
    outcomes[i] = { results, pack(conn:getlasterror()) }
  end
  return outcomes
end

-- Calls that wait for the server for about the seconds given (but prepare), each on what its
-- setup (which does not wait long) gives.
-- Runs body in a coroutine until it is suspended, then leaves it there for good: true when the
-- collector takes that coroutine (nothing the module keeps holds it).
local function collected_when_abandoned(body)
  local weak = setmetatable({}, { __mode = "v" })
  do
    local co = coroutine.create(body)
    assert.is_true((coroutine.resume(co)))
    assert.equal("suspended", coroutine.status(co))
    weak.co = co
  end
  collectgarbage()
  collectgarbage()
  return weak.co == nil
end

local function slow_second_row(seconds)
  return ("SELECT seq, SLEEP(IF(seq = 1, 0, %g)), REPEAT('x', 40000) FROM seq_1_to_2"):format(seconds)
end
local waiting_calls = {
  { "execute", function(conn) return conn end,
    function(conn, seconds) return conn:execute(("SELECT SLEEP(%g)"):format(seconds)) end },
  { "stream", function(conn) return conn end,
    function(conn, seconds) return conn:stream(("SELECT SLEEP(%g)"):format(seconds)) end },
  { "a streamed fetch", function(conn, seconds)
    local cur = assert(conn:stream(slow_second_row(seconds)))
    assert.equal("1", cur:fetch())
    return cur
  end, function(cur) return cur:fetch() end },
  -- A prepare may never wait on a server as fast as the test's: a server that never answers.
  { "prepare", function(conn) return conn end,
    function(conn) return conn:prepare("SELECT SLEEP(1)") end, "stall" },
  { "a statement's execute", function(conn) return assert(conn:prepare("SELECT SLEEP(?)")) end,
    function(st, seconds) return st:execute(seconds) end },
  { "a statement's results", function(conn) return assert(conn:prepare("SELECT SLEEP(?)")) end,
    function(st, seconds) return st:results(seconds) end },
}
local waiting_call = {}
for _, case in ipairs(waiting_calls) do waiting_call[case[1]] = case end

describe("asynchronous connections", function()
  fixtures.guard(before_each, after_each)

  setup(function()
    local conn, env = fixtures.connect()
    assert(conn:execute("DROP PROCEDURE IF EXISTS async_two_results"))
    assert(conn:execute("DROP PROCEDURE IF EXISTS async_later_fails"))
    assert(conn:execute("CREATE PROCEDURE async_two_results() BEGIN SELECT 1 AS a; SELECT 2 AS b; END"))
    assert(conn:execute("CREATE PROCEDURE async_later_fails() BEGIN SELECT 1 AS a; SELECT * FROM async_no_such_table; END"))
    assert(conn:execute("DROP PROCEDURE IF EXISTS async_slow_later"))
    assert(conn:execute("CREATE PROCEDURE async_slow_later() BEGIN SELECT 1 AS a; SELECT SLEEP(0.2) AS b; END"))
    conn:close()
    env:close()
  end)

  teardown(function()
    local conn, env = fixtures.connect()
    conn:execute("DROP PROCEDURE IF EXISTS async_two_results")
    conn:execute("DROP PROCEDURE IF EXISTS async_later_fails")
    conn:execute("DROP PROCEDURE IF EXISTS async_slow_later")
    conn:close()
    env:close()
  end)

  -- Misuse of the options: an argument error naming the field, and nothing opened.
  local misuse = {
    { { async = 1 }, "option 'async': boolean expected, got number" },
    { { async = true }, "option 'async': 'waiter' is missing" },
    { { async = true, waiter = "poll" }, "option 'waiter': function expected, got string" },
    { { async = true, waiter = print, cancel = {} }, "option 'cancel': function expected, got table" },
    { { waiter = print }, "option 'waiter': allowed only with 'async'" },
    { { async = false, cancel = print }, "option 'cancel': allowed only with 'async'" },
  }
  for _, case in ipairs(misuse) do
    it("raises for " .. case[2], function()
      local env = fixtures.env()
      local before = fixtures.session_count()
      local t = options()
      t.async, t.waiter, t.cancel = nil, nil, nil
      for k, v in pairs(case[1]) do t[k] = v end
      local ok, err = pcall(env.connect, env, t)
      assert.is_false(ok)
      assert.truthy(err:find("bad argument #2 to '?' (" .. case[2], 1, true), err)
      ok, err = pcall(function() local c = env:connect(t) return c end)
      assert.truthy(err:find("bad argument #1 to 'connect' (" .. case[2], 1, true), err)
      assert.equal(before, fixtures.session_count())
      env:close()
    end)
  end

  it("gives what the blocking forms give, with a waiter that never suspends", function()
    local env = fixtures.env()
    local blocking = fixtures.connect(env)
    local expected = run_steps(blocking)
    blocking:close()
    local conn = assert(env:connect(options(waiters.spin())))
    assert.same(expected, run_steps(conn))
    assert.is_true(conn:close())
    assert.is_false(conn:close())
    env:close()
  end)

  -- A waiter that never suspends and records each wait; from the wait numbered timeout_at on
  -- (counted from the last clear), it reports a timeout.
  local function recording()
    local log = { timeout_at = math.huge }
    return function(fd, events, timeout)
      log[#log + 1] = { fd = fd, events = events, timeout = timeout }
      if #log >= log.timeout_at then return "timeout" end
      return events
    end, log
  end

  -- Each sends sql (by default "SELECT 1") its way and gives the first value read, or nil and
  -- the failure.
  local texts = {
    { "execute", function(conn, sql)
      local cur, err = conn:execute(sql or "SELECT 1")
      if not cur then return nil, err end
      local value = cur:fetch()
      cur:close()
      return value
    end },
    { "stream", function(conn, sql)
      local cur, err = conn:stream(sql or "SELECT 1")
      if not cur then return nil, err end
      local value = cur:fetch()
      cur:close()
      return value
    end },
    { "results", function(conn, sql)
      local ok, value = pcall(function()
        for _, cur in conn:results(sql or "SELECT 1") do return (cur:fetch()) end
      end)
      if not ok then return nil, value end
      return value
    end },
  }

  for _, case in ipairs(texts) do
    it("waits for the answer of " .. case[1] .. " before reading it, within the read timeout, on one descriptor", function()
      local env = fixtures.env()
      for _, read_timeout in ipairs({ false, 7 }) do
        local wait, log = recording()
        local conn = assert(env:connect(options(wait, nil, { read_timeout = read_timeout or nil })))
        local fd = log[#log].fd
        for k in ipairs(log) do log[k] = nil end
        for _ = 1, 3 do
          local first = #log + 1
          assert.equal("1", case[2](conn))
          assert.same({ fd = fd, events = "r", timeout = read_timeout or nil }, log[first])
        end
        for _, seen in ipairs(log) do assert.equal(fd, seen.fd) end
        assert.is_true(conn:close())
      end
      env:close()
    end)
  end

  it("fails a text whose answer has not come when the waiter reports the read timeout", function()
    local env = fixtures.env()
    for _, case in ipairs(texts) do
      local wait, log = recording()
      local conn = assert(env:connect(options(wait, nil, { read_timeout = 1 })))
      for k in ipairs(log) do log[k] = nil end
      log.timeout_at = 1
      local value, err = case[2](conn, "SELECT SLEEP(0.5)")  -- an answer still to come
      assert.is_nil(value, case[1])
      assert.matches("^Ostrel: Error executing query%. MySQL: .", err)
      assert.equal(1, #log, case[1])  -- the first wait's timeout ends the call
      assert.is_true(conn:getlasterror() >= 2000, case[1])
      assert.is_true(conn:close())
    end
    env:close()
  end)

  it("sends a statement's execution or a command whole, then waits for its answer within the read timeout", function()
    local env = fixtures.env()
    local wait, log = recording()
    local conn = assert(env:connect(options(wait, nil, { read_timeout = 7 })))
    local fd = log[#log].fd
    local answer = { fd = fd, events = "r", timeout = 7 }
    local st = assert(conn:prepare("SELECT LENGTH(?)"))
    -- Waits for the socket to take more of what is sent (the long argument is more than it
    -- takes at once), then for the answer (again while this waiter, which never suspends,
    -- comes back before it).
    local function sent_then_answered(what, short)
      local writes = 0
      while log[writes + 1] and log[writes + 1].events == "w" do writes = writes + 1 end
      if short then assert.equal(0, writes, what) end
      assert.same(answer, log[writes + 1], what)
      for i = writes + 1, #log do assert.same(answer, log[i], what) end
      for i = 1, writes do assert.equal(fd, log[i].fd, what) end
    end
    for _, value in ipairs({ "x", ("y"):rep(8 * 1024 * 1024) }) do
      for k in ipairs(log) do log[k] = nil end
      local cur = assert(st:execute(value))
      assert.equal(tostring(#value), (cur:fetch()))
      assert.is_true(cur:close())
      sent_then_answered("execute", #value == 1)
    end
    assert.is_true(st:close())
    local calls = {
      { "prepare", "SELECT ?" }, { "commit" }, { "rollback" }, { "ping" },
      { "setautocommit", true }, { "setcharset", "utf8mb4" }, { "reset" },
    }
    for _, call in ipairs(calls) do
      for k in ipairs(log) do log[k] = nil end
      assert.is_truthy(conn[call[1]](conn, call[2]), call[1])
      sent_then_answered(call[1], true)
    end
    assert.is_true(conn:close())
    env:close()
  end)

  it("keeps a statement that only its own execute holds through a collection while it waits", function()
    local env = fixtures.env()
    local function collecting(_, events)  -- a full collection at every wait
      collectgarbage()
      return events
    end
    local conn = assert(env:connect(options(collecting)))
    local function run(value)  -- a tail call: no frame of the caller holds the statement
      return assert(conn:prepare("SELECT ?, SLEEP(0.01)")):execute(value)
    end
    for value = 1, 3 do
      local cur, err = run(value)
      assert.is_truthy(cur, tostring(err))
      assert.equal(tostring(value), (cur:fetch()))
      assert.is_true(cur:close())
    end
    collectgarbage()
    assert.is_true(conn:close())
    env:close()
  end)

  it("raises for a statement whose connection was closed, at the caller's line", function()
    local env = fixtures.env()
    local conn = assert(env:connect(options(waiters.spin())))
    local st = assert(conn:prepare("SELECT ?"))
    assert.is_true(conn:close())
    local gone = "Ostrel: the statement cannot run: its connection was closed"
    for _, call in ipairs({ function() local r = st:execute(1) return r end,
                            function() local r = st:executemany({ { 1 } }) return r end }) do
      local ok, err = pcall(call)
      assert.is_false(ok)
      assert.matches("^[^\n]*async_test%.lua:%d+: " .. gone:gsub("%p", "%%%0") .. "$", err)
    end
    assert.is_true(st:close())
    env:close()
  end)

  for _, loop in ipairs(waiters.available()) do
    describe("under " .. loop, function()
      local wait, cancel = waiters[loop]()
      -- luv closes a handle on its next round: a round for those cancel closed after the loop.
      if loop == "luv" then after_each(function() require("luv").run() end) end

      it("gives what the blocking forms give", function()
        local env = fixtures.env()
        local blocking = fixtures.connect(env)
        local expected = run_steps(blocking)
        blocking:close()
        local got = in_loop(loop, function()
          local conn = assert(env:connect(options(wait, cancel)))
          assert.equal("MySQL connection", tostring(conn):match("^(.-) %("))
          local outcomes = run_steps(conn)
          assert.is_true(conn:close())
          return outcomes
        end)
        assert.same(expected, got)
        env:close()
      end)

      -- Each kind of call of 8 coroutines, every one about 0.2 s on the server: the answers as
      -- pairs of values, the rows of a stream one pair each (made wide, so that the server sends
      -- each row as it comes, 0.1 s apart).
      local slow_calls = {
        { "execute", function(conn, i)
          return { assert(conn:execute("SELECT SLEEP(0.2), " .. i)):fetch() }
        end, function(i) return { "0", tostring(i) } end },
        { "stream, and fetch a slow row", function(conn, i)
          local cur = assert(conn:stream("SELECT SLEEP(0.1), " .. i ..
                                         ", REPEAT('x', 40000) FROM seq_1_to_2"))
          local got = {}
          while true do
            local sleep, value, wide = cur:fetch()
            if sleep == nil then break end
            got[#got + 1] = sleep .. ":" .. value .. ":" .. #wide
          end
          return got
        end, function(i) return { "0:" .. i .. ":40000", "0:" .. i .. ":40000" } end },
        { "prepare and execute", function(conn, i)
          local st = assert(conn:prepare("SELECT SLEEP(?), ?"))
          local answer = { assert(st:execute(0.2, i)):fetch() }
          assert.is_true(st:close())
          return answer
        end, function(i) return { "0", tostring(i) } end },
      }
      for _, case in ipairs(slow_calls) do
        it("runs " .. case[1] .. " of 8 coroutines at once while the loop goes on", function()
          local env = fixtures.env()
          local spawn, run, now, sleep = waiters.loops[loop]()
          local count, done, ticks = 8, 0, 0
          local first_start, last_end, answers = math.huge, 0, {}
          for i = 1, count do
            spawn(function()
              local conn = assert(env:connect(options(wait, cancel)))
              first_start = math.min(first_start, now())
              answers[i] = case[2](conn, i)
              last_end = math.max(last_end, now())
              assert.is_true(conn:close())
              done = done + 1
            end)
          end
          local ticks_while_waiting = 0
          local deadline = now() + 20  -- should a coroutine fail, the ticker still stops
          spawn(function()
            while done < count and now() < deadline do
              sleep(0.02)
              ticks = ticks + 1
              if first_start < math.huge and done == 0 then ticks_while_waiting = ticks_while_waiting + 1 end
            end
          end)
          run()
          for i = 1, count do assert.same(case[3](i), answers[i]) end
          -- Together about 0.2 s; one after another they would take 1.6 s.
          assert.is_true(last_end - first_start < 0.8, ("took %.3f s"):format(last_end - first_start))
          assert.is_true(ticks_while_waiting >= 3, "ticks while the statements ran: " .. ticks_while_waiting)
          env:close()
        end)
      end

      -- Over TLS too, every wait goes to the waiter: while a call waits for the server, the loop
      -- runs its other coroutines. A slow call of each kind, then a result of many rows (many
      -- rows to a TLS record: what the TLS layer holds is read without a wait), every row kept.
      local many = "SELECT seq, REPEAT(CHAR(65 + seq % 26), 300) FROM seq_1_to_3000"
      local function all_rows(cur)
        local count, sum = 0, 0
        while true do
          local seq, text = cur:fetch()
          if seq == nil then break end
          assert.equal(string.char(65 + seq % 26):rep(300), text)
          count, sum = count + 1, sum + seq
        end
        assert.is_true(cur:close())
        return { count, sum }
      end
      local tls_calls = {
        { "execute", function(conn)
          return { assert(conn:execute("SELECT SLEEP(0.2), 'x'")):fetch() }
        end, { "0", "x" } },
        { "stream, and fetch a slow row", function(conn)
          local cur = assert(conn:stream("SELECT SLEEP(0.1), seq FROM seq_1_to_2"))
          local got = {}
          while true do
            local _, seq = cur:fetch()
            if seq == nil then break end
            got[#got + 1] = seq
          end
          return got
        end, { "1", "2" } },
        { "prepare and execute", function(conn)
          local st = assert(conn:prepare("SELECT SLEEP(?), ?"))
          local answer = { assert(st:execute(0.2, 7)):fetch() }
          assert.is_true(st:close())
          return answer
        end, { "0", "7" } },
        { "a statement's results", function(conn)
          local st = assert(conn:prepare("SELECT SLEEP(?), ?"))
          local answer
          for _, res in st:results(0.2, 7) do answer = answer or { res:fetch() } end
          assert.is_true(st:close())
          return answer
        end, { "0", "7" } },
        { "execute of many rows", function(conn) return all_rows(assert(conn:execute(many))) end,
          { 3000, 4501500 } },
        { "stream of many rows", function(conn) return all_rows(assert(conn:stream(many))) end,
          { 3000, 4501500 } },
      }
      -- The connect's first wait (for its socket to be up) lasts until the server's greeting has
      -- come too, so that the library reads it at once: the handshake and login that follow
      -- still find the socket in non-blocking mode (the mode the library hands its TLS waits out
      -- in; whether they wait at all depends on how fast the server answers).
      local function nonblocking(fd)
        local f = io.open("/proc/self/fdinfo/" .. fd)
        if not f then return true end  -- (no /proc: not looked at)
        local flags = tonumber(f:read("*a"):match("flags:%s*(%d+)"), 8)
        f:close()
        return math.floor(flags / 2048) % 2 == 1  -- O_NONBLOCK, 04000
      end
      it("over TLS, hands the waiter every wait of a call while the loop goes on", function()
        local env = fixtures.env()
        finally(function() env:close() end)
        for _, case in ipairs(tls_calls) do
          local spawn, run, now, sleep = waiters.loops[loop]()
          local waits, connect_waits, calling, done, ticks, answer = 0, 0, false, false, 0, nil
          local socket
          local function counted(fd, events, timeout)
            if calling then waits = waits + 1 end
            if done == nil then
              connect_waits = connect_waits + 1
              if connect_waits == 1 then
                socket = fd
                local ready = wait(fd, events, timeout)
                wait(fd, "r", 5)
                return ready
              end
            end
            return wait(fd, events, timeout)
          end
          spawn(function()
            done = nil  -- connecting
            local conn = assert(env:connect(options(counted, cancel, { tls = { mode = "required" } })))
            done = false
            assert.is_not_nil(conn:getinfo().tls_cipher)
            assert.is_true(nonblocking(socket), "the connect left its socket in blocking mode")
            calling = true
            answer = case[2](conn)
            calling = false
            assert.equal("after", conn:execute("SELECT 'after'"):fetch())
            assert.is_true(conn:close())
            done = true
          end)
          spawn(function()
            local deadline = now() + 5  -- should the call fail, the ticker still stops
            while not done and now() < deadline do
              sleep(0.02)
              if calling then ticks = ticks + 1 end
            end
          end)
          run()
          assert.same(case[3], answer, case[1])
          assert.is_true(waits >= 1, case[1] .. ": the waiter was not called")
          if not case[1]:find("many", 1, true) then  -- (calls of 0.2 s on the server)
            assert.is_true(ticks >= 3, case[1] .. ": ticks while the call ran: " .. ticks)
          end
        end
      end)

      -- A fetch that waits: for a slow row, and for a slow later result of a CALL after the
      -- last row (the fetch that finds the end reads them). Under the first loop only.
      for _, case in ipairs({
        { "a slow row", slow_second_row(0.2), function(cur) assert.equal("2", cur:fetch()) end },
        { "the slow later result of a CALL", "CALL async_slow_later()",
          function(cur) assert.is_nil(cur:fetch()) end },
      }) do
        if loop == waiters.available()[1] then it("lets the loop go on while a streamed fetch waits for " .. case[1], function()
          local env = fixtures.env()
          local spawn, run, now, sleep = waiters.loops[loop]()
          local fetching, done, ticks, elapsed = false, false, 0, nil
          spawn(function()
            local conn = assert(env:connect(options(wait, cancel)))
            local cur = assert(conn:stream(case[2]))
            assert.equal("1", cur:fetch())
            fetching = true
            local started = now()
            case[3](cur)
            elapsed = now() - started
            fetching = false
            assert.is_nil(cur:fetch())
            assert.same({ n = 2, 0, "00000" }, pack(cur:getlasterror()))
            assert.equal("after", conn:execute("SELECT 'after'"):fetch())  -- the stream is done
            assert.is_true(conn:close())
            done = true
          end)
          spawn(function()
            local deadline = now() + 20
            while not done and now() < deadline do
              sleep(0.02)
              if fetching then ticks = ticks + 1 end
            end
          end)
          run()
          assert.is_true(elapsed > 0.15, ("the fetch took %.3f s"):format(elapsed))
          assert.is_true(ticks >= 3, "ticks while the fetch waited: " .. ticks)
          env:close()
        end) end
      end

      -- A second or so each: under the first loop only.
      local it_first = loop == waiters.available()[1] and it or function() end
      it_first("waits in connect too, and cancels the descriptor of a failed connect", function()
        local server = fake.start("silent")
        finally(function() fake.stop(server) end)
        local env = fixtures.env()
        local spawn, run, now, sleep = waiters.loops[loop]()
        local counted, seen = counting(cancel)
        local result, ticks, finished = nil, 0, false
        local started = now()
        spawn(function()
          result = pack(env:connect(options(wait, counted, { host = server.host, port = server.port,
                                                             connect_timeout = 1 })))
          finished = true
        end)
        spawn(function()
          while not finished and now() - started < 20 do sleep(0.05) ticks = ticks + 1 end
        end)
        run()
        local elapsed = now() - started
        assert.is_nil(result[1])
        assert.matches("^Ostrel: Error connecting to database%. MySQL: ", result[2])
        assert.is_true(elapsed > 0.8 and elapsed < 3, ("took %.3f s"):format(elapsed))
        assert.is_true(ticks >= 10, "ticks while connecting: " .. ticks)
        assert.is_true(seen.count >= 1, "cancel was not called")
        assert.is_true(env:getlasterror() >= 2000)
        env:close()
      end)

      it("runs one operation at a time on a connection", function()
        local env = fixtures.env()
        local blocking = fixtures.connect(env)
        local spawn, run, _, sleep = waiters.loops[loop]()
        local conn
        local refusals = {}
        spawn(function()
          conn = assert(env:connect(options(wait, cancel)))
          assert.same({ "0" }, { assert(conn:execute("SELECT SLEEP(0.3)")):fetch() })
        end)
        spawn(function()
          sleep(0.1)
          for _, call in ipairs({
            function() return conn:ping() end,
            function() return conn:execute("SELECT 1") end,
            function() return conn:setcharset("utf8mb4") end,
            function() return blocking.ping(conn) end,  -- the blocking class's method
          }) do
            refusals[#refusals + 1] = select(2, pcall(call))
          end
          assert.equal("it\\'s", conn:escape("it's"))  -- asks nothing of the server
          assert.same({ n = 2, 0, "00000" }, pack(conn:getlasterror()))
        end)
        run()
        assert.equal(4, #refusals)
        for _, err in ipairs(refusals) do
          assert.truthy(tostring(err):find("connection is busy", 1, true), tostring(err))
        end
        assert.is_true(in_loop(loop, function() return conn:ping() end))
        assert.is_true(conn:close())
        blocking:close()
        env:close()
      end)

      -- A streamed cursor closed before its end: the rest is read at once when it comes
      -- quickly (the connection goes on), else the session is dropped. Under the first loop only.
      if loop == waiters.available()[1] then
        for _, case in ipairs({
          { "reads the rest of a quick stream", "SELECT seq, REPEAT('x', 100) FROM seq_1_to_2000",
            function(conn, id)
              assert.equal("after", conn:execute("SELECT 'after'"):fetch())
              assert.equal(id, fixtures.session_id(conn))
            end },
          { "drops the session of a slow one", slow_second_row(0.2), function(conn)
              assert.same({ n = 2, nil, "Ostrel: Session dropped with an answer left unread; close the connection" },
                          pack(conn:execute("SELECT 'after'")))
            end },
        }) do
          it("closes a streamed cursor early without waiting: " .. case[1], function()
            local env = fixtures.env()
            local _, _, now = waiters.loops[loop]()
            in_loop(loop, function()
              local conn = assert(env:connect(options(wait, cancel)))
              local id = fixtures.session_id(conn)
              local cur = assert(conn:stream(case[2]))
              assert.equal("1", cur:fetch())
              local started = now()
              assert.is_true(cur:close())
              local took = now() - started
              assert.is_true(took < 0.15, ("the close took %.3f s"):format(took))
              case[3](conn, id)
              assert.is_true(conn:close())
            end)
            env:close()
          end)
        end
      end

      -- The tests of the new calls' refusals and closes in flight: under the first loop only.
      local it_first_loop = loop == waiters.available()[1] and it or function() end

      it_first_loop("refuses the calls of its statements and streamed cursors while a fetch waits", function()
        local env = fixtures.env()
        local blocking = fixtures.connect(env)
        local stored = assert(blocking:execute("SELECT 1"))
        local spawn, run, now, sleep = waiters.loops[loop]()
        local conn, st, other, cur, fetching
        local refusals = {}
        spawn(function()
          conn = assert(env:connect(options(wait, cancel)))
          st = assert(conn:prepare("SELECT ?"))
          other = assert(conn:prepare("SELECT 2"))
          cur = assert(conn:stream(slow_second_row(0.2)))
          assert.equal("1", cur:fetch())
          fetching = true
          assert.equal("2", cur:fetch())
          fetching = false
          assert.is_nil(cur:fetch())
        end)
        spawn(function()
          local deadline = now() + 20
          while not fetching and now() < deadline do sleep(0.01) end
          for _, call in ipairs({
            function() return cur:fetch() end,
            function() return cur:fetch({}, "a") end,
            function() return stored.fetch(cur) end,  -- the blocking class's method
            function() for _ in cur:rows() do end end,
            function() return st:execute(1) end,
            function() return st:executemany({ { 1 } }) end,
            function() return conn:stream("SELECT 1") end,
            function() return conn:prepare("SELECT 1") end,
            function() return blocking.stream(conn, "SELECT 1") end,
            function() return blocking.prepare(conn, "SELECT 1") end,
          }) do
            refusals[#refusals + 1] = select(2, pcall(call))
          end
          -- What asks nothing of the server still answers; a statement closes (its handle
          -- once the connection is free).
          assert.is_true(other:close())
          assert.equal(3, #cur:getcolnames())
          assert.equal(1, cur:numrows())
          assert.same({ n = 2, 0, "00000" }, pack(st:getlasterror()))
        end)
        run()
        assert.equal(10, #refusals)
        for _, err in ipairs(refusals) do
          assert.truthy(tostring(err):find("connection is busy", 1, true), tostring(err))
        end
        assert.same({ "7" }, { in_loop(loop, function() return assert(st:execute(7)):fetch() end) })
        assert.is_true(st:close())
        assert.is_true(conn:close())
        stored:close()
        blocking:close()
        env:close()
      end)

      it("ends an operation in flight when another coroutine closes the connection", function()
        local env = fixtures.env()
        local spawn, run, now, sleep = waiters.loops[loop]()
        local counted, seen = counting(cancel)
        local conn, closed_by_other
        local started = now()
        spawn(function()
          conn = assert(env:connect(options(wait, counted)))
          conn:execute("SELECT SLEEP(0.3)")
        end)
        spawn(function()
          sleep(0.1)
          closed_by_other = conn:close()
        end)
        local ok, err = pcall(run)
        assert.is_false(ok)
        assert.truthy(tostring(err):find("connection is closed", 1, true), tostring(err))
        assert.is_true(closed_by_other)
        assert.is_true(now() - started < 0.28, "the close waited for the statement")
        assert.equal(1, seen.count)
        env:close()
      end)

      -- The call in flight of one coroutine while another closes its connection, its cursor
      -- or its statement: the close returns at once; what the call raises then, and what the
      -- connection answers after it.
      local dropped = { n = 2, nil, "Ostrel: Session dropped with an answer left unread; close the connection" }
      for _, case in ipairs({
        { "stream", "the connection" },
        { "a streamed fetch", "the connection" },
        { "a statement's execute", "the connection" },
        { "a streamed fetch", "its cursor", "cursor is closed",
          function(conn) assert.same(dropped, pack(conn:ping())) end },
        { "a statement's execute", "its statement", "statement is closed",
          function(conn) assert.is_true(conn:ping()) end },
        { "a statement's results", "its statement", "statement is closed",
          function(conn) assert.is_true(conn:ping()) end },
      }) do
        local call, closes, raised, after = waiting_call[case[1]], case[2], case[3], case[4]
        it_first_loop(("ends %s in flight when another coroutine closes %s"):format(case[1], closes), function()
          local env = fixtures.env()
          local spawn, run, now, sleep = waiters.loops[loop]()
          local conn, obj, closed_by_other, close_took, call_started
          spawn(function()
            conn = assert(env:connect(options(wait, cancel)))
            obj = call[2](conn, 0.2)
            call_started = now()
            call[3](obj, 0.2)  -- raises (no pcall: Lua 5.1 cannot yield inside one)
          end)
          spawn(function()
            while not call_started do sleep(0.01) end
            sleep(0.05)
            local started = now()
            closed_by_other = (closes == "the connection" and conn or obj):close()
            close_took = now() - started
          end)
          local ok, err = pcall(run)
          local raised_after = now() - call_started
          assert.is_false(ok)
          assert.truthy(tostring(err):find(raised or "connection is closed", 1, true), tostring(err))
          assert.is_true(closed_by_other)
          assert.is_true(close_took < 0.1, ("the close took %.3f s"):format(close_took))
          if after then
            in_loop(loop, after, conn)
            assert.is_true(conn:close())
          else
            assert.is_true(raised_after < 0.18, "the call waited for the server")
            assert.is_true(is_closed(conn))
          end
          env:close()
        end)
      end

      -- An error of the waiter during each kind of call.
      for _, call in ipairs(waiting_calls) do
        it("closes the connection when the waiter raises during " .. call[1] ..
           ", and passes the error on", function()
          local env = fixtures.env()
          local failing_now = false
          local function failing(fd, events, timeout)
            if failing_now then error({ "a cancelled task" }) end
            return wait(fd, events, timeout)
          end
          local changes
          if call[4] then
            local server = fake.start(call[4])
            finally(function() fake.stop(server) end)
            changes = { host = server.host, port = server.port, user = "u", password = "p", database = "d" }
          end
          local conn
          local ok, err = pcall(in_loop, loop, function()
            conn = assert(env:connect(options(failing, cancel, changes)))
            local obj = call[2](conn, 0.05)
            failing_now = true
            call[3](obj, 0.05)
          end)
          assert.is_false(ok)
          assert.same({ "a cancelled task" }, err)
          -- Its session was in the middle of an answer: whatever call comes next finds it closed.
          local ok2, err2 = pcall(conn.ping, conn)
          assert.is_false(ok2)
          assert.truthy(err2:find("connection is closed", 1, true), err2)
          assert.is_true(is_closed(conn))
          env:close()
        end)
      end
    end)
  end

  it("closes the connection when its waiter cannot yield", function()
    local env = fixtures.env()
    local yielding = false
    local function wait(fd, events)
      if yielding then return coroutine.yield(fd, events) end
      return events
    end
    local conn = assert(env:connect(options(wait)))
    yielding = true
    -- A waiter that yields where no yield can go: inside a C call (as outside a coroutine).
    local ok, err = pcall(table.sort, { 1, 2 }, function() conn:execute("SELECT SLEEP(0.1)") return false end)
    assert.is_false(ok)
    assert.truthy(tostring(err):find("yield", 1, true), tostring(err))
    ok, err = pcall(conn.ping, conn)
    assert.is_false(ok)
    assert.truthy(err:find("connection is closed", 1, true), err)
    env:close()
  end)

  -- A coroutine whose streamed fetch handed over a row, then waits in its next fetch and is
  -- never resumed: the cursor, still held, does not keep that coroutine from being collected.
  it("releases a connection whose coroutine never comes back from its second streamed fetch", function()
    local env = fixtures.env()
    local spin = waiters.spin()
    local suspend = false
    local function wait(fd, events)
      if suspend then return coroutine.yield(fd, events) end
      return spin(fd, events)
    end
    local conn = assert(env:connect(options(wait)))
    local cur = assert(conn:stream(slow_second_row(0.05)))
    assert.is_true(collected_when_abandoned(function()
      assert.equal("1", cur:fetch())
      suspend = true
      return cur:fetch()
    end))
    local ok, err = pcall(conn.ping, conn)
    assert.is_false(ok)
    assert.truthy(err:find("connection is closed", 1, true), err)
    assert.error_matches(function() cur:fetch() end, "cursor is closed", 1, true)
    cur:close()
    env:close()
  end)

  -- A coroutine that read its stream to the end (the end there without a wait), then is
  -- suspended elsewhere and never resumed, holding the cursor: the cursor does not keep it.
  it("releases a coroutine that read its stream to the end and never comes back", function()
    local env = fixtures.env()
    local conn = assert(env:connect(options(waiters.spin())))
    assert.is_true(collected_when_abandoned(function()
      local cur = assert(conn:stream("SELECT 1"))
      assert.equal("1", cur:fetch())
      assert.is_nil(cur:fetch())
      coroutine.yield()
      return cur
    end))
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    assert.is_true(conn:close())
    env:close()
  end)

  -- A coroutine suspended in its waiter that nobody resumes: the connection with it (both
  -- dropped), or the coroutine alone (the connection kept, and used again); the coroutine in
  -- each kind of call that waits long.
  for _, case in ipairs({ { false, "execute" }, { true, "execute" }, { false, "a streamed fetch" },
                          { true, "a streamed fetch" }, { false, "stream" },
                          { true, "a statement's execute" }, { true, "a statement's results" } }) do
    local keep_connection, call = case[1], waiting_call[case[2]]
    it(("releases %s whose coroutine never comes back from %s"):format(
         keep_connection and "a connection" or "everything of a connection", call[1]), function()
      local env = fixtures.env()
      local before = fixtures.session_count()
      local counted, seen = counting()
      local spin = waiters.spin()
      local suspend = false
      local function wait(fd, events)
        if suspend then return coroutine.yield(fd, events) end
        return spin(fd, events)
      end
      local weak = setmetatable({}, { __mode = "v" })
      local kept
      do
        local conn = assert(env:connect(options(wait, counted)))
        local obj = call[2](conn, 0.05)
        suspend = true
        local co = coroutine.create(function() return call[3](obj, 0.05) end)
        assert.is_true((coroutine.resume(co)))
        assert.equal("suspended", coroutine.status(co))
        weak.conn, weak.co = conn, co
        if keep_connection then kept = conn end
      end
      collectgarbage()
      collectgarbage()
      assert.is_nil(weak.co)
      if keep_connection then
        local ok, err = pcall(kept.ping, kept)
        assert.is_false(ok)
        assert.truthy(err:find("connection is closed", 1, true), err)
      else
        assert.is_nil(weak.conn)
      end
      assert.equal(1, seen.count)
      assert.equal(before, fixtures.settled_session_count(before))
      env:close()
    end)
  end
end)
