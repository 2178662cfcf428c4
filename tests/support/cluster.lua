-- Helpers for the cluster tests: the settings of the three-node cluster that tools/cluster runs
-- (OSTREL_CLUSTER_* in the environment), connections to a chosen node, the rows each node holds,
-- the node controls, and the "nothing left open" check run around every test.
local ostrel = require "ostrelmysql"

local function setting(name)
  local value = os.getenv("OSTREL_CLUSTER_" .. name)
  if value == "" then return nil end
  return value
end

local ports = {}
for port in (setting("PORTS") or ""):gmatch("%d+") do ports[#ports + 1] = tonumber(port) end

local cluster = {
  host = setting("HOST") or "127.0.0.1",
  ports = ports,
  user = setting("USER") or "ostrel",
  password = setting("PASSWORD"),
  database = setting("DATABASE") or "ostrel_test",
  dir = setting("DIR"),
}
-- The node controls need the cluster's directory; without it the cluster tests are pending.
cluster.available = cluster.dir ~= nil and #ports == 3
cluster.unavailable_message =
  "needs the cluster of tools/cluster (OSTREL_CLUSTER_DIR): run tools/test, or" ..
  " eval \"$(tools/cluster start DIR)\" first"

local tool = "tools/cluster"  -- the tests run from the top of the tree

local function quote(s)
  return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end

-- True when the shell command exited with status 0 (os.execute differs between versions).
local function shell(command)
  local status = os.execute(command)
  return status == true or status == 0
end

local function read_file(path)
  local f = io.open(path, "r")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

-- Runs `tools/cluster ACTION DIR [NODE]`. Raises with the tool's messages when it fails.
function cluster.control(action, node)
  local log = os.tmpname()
  local command = ("%s %s %s %s >/dev/null 2>%s </dev/null"):format(
    tool, action, quote(cluster.dir), node and tostring(node) or "", quote(log))
  local ok = shell(command)
  local text = read_file(log) or ""
  os.remove(log)
  if not ok then
    error(("%s %s %s failed:\n%s"):format(tool, action, tostring(node or ""), text), 2)
  end
end

-- Starts a shell script in the background, with CLUSTER standing for `tools/cluster` and DIR
-- for the cluster's directory; returns at once.
function cluster.background(script)
  script = script:gsub("CLUSTER", tool):gsub("DIR", quote(cluster.dir))
  assert(shell("sh -c " .. quote(script) .. " </dev/null >/dev/null 2>&1 &"))
end

function cluster.exists(path)
  local f = io.open(path, "r")
  if f then f:close() end
  return f ~= nil
end

-- Seconds since some fixed moment, to the millisecond (os.time counts whole seconds).
function cluster.now()
  local pipe = assert(io.popen("date +%s.%N"))
  local text = pipe:read("*a")
  pipe:close()
  return assert(tonumber(text))
end

-- Objects made through the helpers; weak, so the collector still decides their fate.
local made = setmetatable({}, { __mode = "k" })

local function track(obj)
  if obj then made[obj] = true end
  return obj
end

function cluster.env()
  return track(ostrel.mysql())
end

-- A connection to node n (1-3) as the test user, through the positional connect, or nil and
-- the message.
function cluster.try_connect(n, env)
  env = env or cluster.env()
  local conn, err = env:connect(cluster.database, cluster.user, cluster.password, cluster.host,
                                assert(ports[n], "no such node"))
  return track(conn), err
end

-- A connection to node n; raises with the server's message when that fails.
function cluster.connect(n, env)
  env = env or cluster.env()
  local conn, err = env:connect(cluster.database, cluster.user, cluster.password, cluster.host,
                                assert(ports[n], "no such node"))
  assert(conn, err)
  return track(conn), env
end

-- The table form of connect for node n, with the extra fields given (timeouts): whatever
-- env:connect{...} returns.
function cluster.connect_with(n, fields, env)
  local options = {
    host = cluster.host, port = assert(ports[n], "no such node"), user = cluster.user,
    password = cluster.password, database = cluster.database,
  }
  for k, v in pairs(fields) do options[k] = v end
  local conn, err = env:connect(options)
  return track(conn), err
end

-- Registers (with the file's setup and teardown) the table name with the given columns, made
-- anew on node 1 before the file's tests and dropped after them, the cluster made whole first.
function cluster.table_around(setup, teardown, name, columns)
  setup(function()
    local conn, env = cluster.connect(1)
    assert(conn:execute("DROP TABLE IF EXISTS " .. name))
    assert(conn:execute("CREATE TABLE " .. name .. " " .. columns .. " ENGINE=InnoDB"))
    conn:close()
    env:close()
  end)
  teardown(function()
    cluster.control("heal")
    local conn, env = cluster.connect(1)
    conn:execute("DROP TABLE IF EXISTS " .. name)
    conn:close()
    env:close()
  end)
end

-- Every row of sql on conn, each a table by position.
cluster.rows = require("support.fixtures").rows

-- Makes conn's reads wait until its node has applied every write the cluster committed before
-- them (wsrep_sync_wait), so a read on one node sees a commit made on another.
function cluster.read_causally(conn)
  local count, err = conn:execute("SET SESSION wsrep_sync_wait = 1")
  assert(count == 0, err)
  return conn
end

-- The rows sql gives on each of the nodes listed (default all three), each read causally
-- through a connection of its own: { rows on the first node listed, ... }.
function cluster.rows_on_each_node(sql, nodes)
  local result = {}
  for i, n in ipairs(nodes or { 1, 2, 3 }) do
    local conn, env = cluster.connect(n)
    cluster.read_causally(conn)
    result[i] = cluster.rows(conn, sql)
    conn:close()
    env:close()
  end
  return result
end

-- { value, value, value }: what rows_on_each_node gives when every node agrees.
function cluster.everywhere(value)
  return { value, value, value }
end

-- Checks that obj:getlasterror() gives code and state, and returns true; returns false without
-- checking while objects have no getlasterror (the test then ends as pending, its other
-- checks done).
function cluster.check_last_error(obj, code, state)
  local got_code, got_state = obj:getlasterror()
  assert(got_code == code and got_state == state,
         ("getlasterror gave %s, %s; expected %s, %s"):format(
           tostring(got_code), tostring(got_state), tostring(code), tostring(state)))
  return true
end

-- How many sessions the test user holds on each node, besides the one counting.
local function session_counts()
  local counts = {}
  for n = 1, 3 do
    local conn, env = cluster.connect(n)
    local cur = assert(conn:execute(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID()" ..
      " AND USER = '" .. conn:escape(cluster.user) .. "'"))
    counts[n] = tonumber(cur:fetch())
    cur:close()
    conn:close()
    env:close()
  end
  return counts
end

local baseline

-- Registers, around every test of the calling file: first the cluster made whole again
-- (whatever the test before did to it), then the check that every object made through these
-- helpers is closed after two full collections and that no node counts more sessions of the
-- test user than before the test.
function cluster.guard(before_each_fn, after_each_fn)
  before_each_fn(function()
    cluster.control("heal")
    collectgarbage()
    collectgarbage()
    baseline = session_counts()
  end)
  after_each_fn(function()
    cluster.control("heal")  -- a failed test may have left a node frozen or cut off
    collectgarbage()
    collectgarbage()
    for obj in pairs(made) do
      assert(tostring(obj):find("(closed)", 1, true), "left open: " .. tostring(obj))
    end
    -- A server ends a closed session asynchronously; give it a moment.
    local counts
    for _ = 1, 50 do
      counts = session_counts()
      local settled = true
      for n = 1, 3 do settled = settled and counts[n] <= baseline[n] end
      if settled then return end
      shell("sleep 0.1")
    end
    error(("the test left sessions open: %d, %d, %d on the three nodes (before: %d, %d, %d)")
      :format(counts[1], counts[2], counts[3], baseline[1], baseline[2], baseline[3]))
  end)
end

return cluster
