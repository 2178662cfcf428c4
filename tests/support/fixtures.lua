-- Shared helpers for the Lua tests: connections made from the settings, a second
-- (monitoring) session, and the "nothing left open" check that every test file runs after
-- each test.
local ostrel = require "ostrelmysql"
local settings = require "support.settings"

local fixtures = { settings = settings }

-- Objects made through the fixtures; weak, so the collector still decides their fate.
local made = setmetatable({}, { __mode = "k" })

local function track(obj)
  made[obj] = true
  return obj
end

function fixtures.env()
  return track(ostrel.mysql())
end

-- A connection as the test user; raises with the server's message when that fails.
function fixtures.connect(env)
  env = env or fixtures.env()
  local conn, err = env:connect(settings.database, settings.user, settings.password,
                                settings.host, settings.port)
  assert(conn, err)
  return track(conn), env
end

-- A connection as the test user over TCP from an options table: the settings with changes.
function fixtures.connect_with(changes, env)
  env = env or fixtures.env()
  local options = { database = settings.database, user = settings.user,
                    password = settings.password, host = settings.host, port = settings.port }
  for k, v in pairs(changes) do options[k] = v end
  local conn, err = env:connect(options)
  assert(conn, err)
  return track(conn), env
end

-- Everything a cursor tells, closing it: names, types, row count, and every row by position
-- and by name; anything else (a count, nil) as it is.
function fixtures.describe_cursor(cur)
  if type(cur) ~= "userdata" then return cur end
  local told = { names = cur:getcolnames(), types = cur:getcoltypes(), count = cur:numrows(),
                 rows = {} }
  while true do
    local row = cur:fetch({}, "na")
    if row == nil then break end
    told.rows[#told.rows + 1] = row
  end
  assert(cur:close() == true, "the cursor did not close")
  return told
end

-- Runs sql on conn and returns every row as a table by position (a new table per row).
function fixtures.rows(conn, sql)
  local cur = assert(conn:execute(sql))
  local rows = {}
  while true do
    local row = cur:fetch({}, "n")
    if not row then break end
    rows[#rows + 1] = row
  end
  cur:close()
  return rows
end

-- The first value of the first row of sql.
function fixtures.scalar(conn, sql)
  local cur = assert(conn:execute(sql))
  local value = cur:fetch()
  cur:close()
  return value
end

-- The monitoring session: another user, who can see and end the test user's sessions. Not
-- tracked and not counted: it stays open across tests.
local monitor
function fixtures.monitor()
  if monitor == nil then
    assert(settings.monitor_user, "OSTREL_TEST_MONITOR_USER is not set")
    local err
    monitor, err = ostrel.mysql():connect(settings.database, settings.monitor_user,
                                          settings.monitor_password, settings.host, settings.port)
    assert(monitor, err)
  end
  return monitor
end

-- Drops the monitoring session (closing it if still open), so the next fixtures.monitor()
-- connects anew: for tests that restart the server, which ends every session.
function fixtures.forget_monitor()
  if monitor ~= nil then monitor:close() end
  monitor = nil
end

-- The server's id of conn's session.
function fixtures.session_id(conn)
  return fixtures.scalar(conn, "SELECT CONNECTION_ID()")
end

-- Ends conn's session from the monitoring session, as an administrator would.
function fixtures.kill(conn)
  local id = fixtures.session_id(conn)
  assert(fixtures.monitor():execute("KILL " .. id))
end

-- How many sessions the test user holds on the server, as the monitor sees them.
function fixtures.session_count()
  local quoted = fixtures.monitor():escape(settings.user)
  return tonumber(fixtures.scalar(fixtures.monitor(),
    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" .. quoted .. "'"))
end

-- The test user's session count once it has fallen to limit or below; the server ends a
-- closed session asynchronously, so this waits up to about two seconds, then returns the count
-- it last saw (the caller's assertion reports it).
function fixtures.settled_session_count(limit)
  local count
  for _ = 1, 100 do
    count = fixtures.session_count()
    if count <= limit then return count end
    fixtures.scalar(fixtures.monitor(), "SELECT SLEEP(0.02)")
  end
  return count
end

-- Leaves garbage whose finalizer calls fn: a fresh object that nothing holds, under every host.
function fixtures.on_collect(fn)
  if newproxy then
    local proxy = newproxy(true)
    getmetatable(proxy).__gc = fn
  else
    setmetatable({}, { __gc = fn })
  end
end

local baseline
function fixtures.before_each()
  collectgarbage()
  collectgarbage()
  baseline = fixtures.session_count()
end

-- Fails the test if an object made through the fixtures is still open after two full
-- collections, or the server still counts more sessions of the test user than before the test.
function fixtures.after_each()
  collectgarbage()
  collectgarbage()
  for obj in pairs(made) do
    assert(tostring(obj):find("(closed)", 1, true), "left open: " .. tostring(obj))
  end
  -- The server ends a closed session asynchronously; give it a moment.
  local count
  for _ = 1, 100 do
    count = fixtures.session_count()
    if count <= baseline then return end
    fixtures.scalar(fixtures.monitor(), "SELECT SLEEP(0.02)")
  end
  error(("the test left %d server session(s) open"):format(count - baseline))
end

-- Registers the leak check around every test of the calling file.
function fixtures.guard(before_each_fn, after_each_fn)
  before_each_fn(fixtures.before_each)
  after_each_fn(fixtures.after_each)
end

return fixtures
