-- Faults in the middle of a stream: the statement interrupted (KILL QUERY, also inside a CALL),
-- the session killed, the server stopped, a read timeout. Each time the rows that came are
-- handed over and then fetch fails with nil and a message, repeated by every later fetch, with
-- getlasterror giving the code: never a silent short result. Afterwards the connection is
-- usable (KILL QUERY) or fails cleanly, close works, and nothing is left on the server.
--
-- The restart needs the private server of tools/dev-server (OSTREL_TEST_SERVER_DIR); against
-- any other server that test is left pending.
local fixtures = require "support.fixtures"
local settings = fixtures.settings

local server_dir = settings.server_dir
local faults = require "support.faults"
local server_running, start_server = faults.server_running, faults.start_server

local fetch_failed = "Ostrel: Error fetching row. MySQL: "

local function pack(...)
  return { n = select("#", ...), ... }
end

-- Reads cur to its end (at most limit rows after the first), checking each row is the next of
-- seq; returns the rows read and the values of the fetch that ended it.
local function read_to_the_end(cur, limit)
  local n = 1
  while n <= limit do
    local row = pack(cur:fetch())
    if row[1] == nil then return n, row end
    n = n + 1
    assert.equal(tostring(n), row[1])
  end
  error("the stream did not end within " .. limit .. " rows")
end

-- The failure after the rows that came: nil and the message with the client's text, every time,
-- in every form, with the code in getlasterror.
local function check_failure(cur, last, text, code)
  assert.equal(2, last.n)
  assert.is_nil(last[1])
  assert.equal(fetch_failed, last[2]:sub(1, #fetch_failed))
  if text then assert.equal(fetch_failed .. text, last[2]) end
  local rows = cur:numrows()
  for _, again in ipairs({ pack(cur:fetch()), pack(cur:fetch({}, "a")) }) do
    assert.same(last, again)
  end
  assert.equal(rows, cur:numrows())
  local got = cur:getlasterror()
  if code then assert.equal(code, got) else assert.is_true(got > 0) end
end

-- A stream long enough that the fault always lands while rows are still coming.
local endless = "SELECT seq, REPEAT('x', 100) FROM seq_1_to_100000000"

describe("stream faults", function()
  -- Before the leak check's own before_each, which needs the server.
  before_each(function()
    if server_dir and not server_running() then start_server() end
  end)
  fixtures.guard(before_each, after_each)

  teardown(function()
    -- Whatever happened above, leave the server running for the files after this one.
    if server_dir and not server_running() then start_server() end
  end)

  local interruptions = {
    { "a SELECT", endless },
    { "a CALL, before its later results", "CALL stream_faults_rows()" },
  }
  for _, case in ipairs(interruptions) do
    it("fails a stream when KILL QUERY interrupts " .. case[1] .. "; the connection goes on",
       function()
      local conn, env = fixtures.connect()
      assert.equal(0, conn:execute("CREATE PROCEDURE IF NOT EXISTS stream_faults_rows() BEGIN "
                                   .. endless .. "; SELECT 'later'; END"))
      local id = fixtures.session_id(conn)
      local cur = assert(conn:stream(case[2]))
      assert.equal("1", cur:fetch())
      assert(fixtures.monitor():execute("KILL QUERY " .. id))
      -- The rows already sent come first (some thousands at most), then the failure.
      local _, last = read_to_the_end(cur, 1000000)
      check_failure(cur, last, "Query execution was interrupted", 1317)
      assert.equal("after", fixtures.scalar(conn, "SELECT 'after'"))
      assert.is_true(cur:close())
      assert.equal(id, fixtures.session_id(conn))
      assert.equal(0, conn:execute("DROP PROCEDURE stream_faults_rows"))
      conn:close()
      env:close()
    end)
  end

  it("fails a stream whose session is killed, and every call after it", function()
    local conn, env = fixtures.connect()
    local id = fixtures.session_id(conn)  -- asked first: the stream keeps the connection busy
    local cur = assert(conn:stream(endless))
    assert.equal("1", cur:fetch())
    assert(fixtures.monitor():execute("KILL " .. id))
    local _, last = read_to_the_end(cur, 1000000)
    check_failure(cur, last)
    local ok, err = conn:execute("SELECT 1")
    assert.is_nil(ok)
    assert.matches("^Ostrel: Error executing query%. MySQL: .", err)
    assert.is_true(cur:close())
    assert.is_true(conn:close())
    env:close()
  end)

  it("fails a stream when the server stops answering within the read timeout", function()
    local env = fixtures.env()
    local conn = assert(env:connect{ database = settings.database, user = settings.user,
                                     password = settings.password, host = settings.host,
                                     port = settings.port, read_timeout = 1 })
    local id = fixtures.session_id(conn)
    local cur = assert(conn:stream("SELECT seq, IF(seq = 3000, SLEEP(30), 0) FROM seq_1_to_5000"))
    assert.equal("1", cur:fetch())
    local rows, last = read_to_the_end(cur, 5000)
    assert.is_true(rows < 3000)
    check_failure(cur, last, nil, 2013)
    assert(fixtures.monitor():execute("KILL " .. id))  -- the server side still sleeps
    assert.is_true(cur:close())
    assert.is_true(conn:close())
    env:close()
  end)

  it("fails a stream when the server stops, and does not reconnect once it is back", function()
    if not server_dir then pending("needs the private server of tools/dev-server") return end
    local conn, env = fixtures.connect()
    local cur = assert(conn:stream(endless))
    assert.equal("1", cur:fetch())
    faults.stop_server()
    local _, last = read_to_the_end(cur, 100000000)
    check_failure(cur, last)
    start_server()
    local ok, err = conn:execute("SELECT 1")
    assert.is_nil(ok)
    assert.matches("^Ostrel: Error executing query%. MySQL: .", err)
    assert.is_true(conn:close())
    assert.equal("MySQL cursor (closed)", tostring(cur))
    env:close()
  end)
end)
