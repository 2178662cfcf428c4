-- A node that fails in the middle of a transaction: killed, frozen, or cut off from the other
-- two. Every call on its sessions ends in nil and a message (at once for a killed node, within
-- the timeouts for a frozen one, not before it resumes without them), a commit that did not
-- happen is never reported as done, the other nodes go on taking writes, and once the node is
-- back every node holds the same rows.
local cluster = require "support.cluster"

local all_rows_sql = "SELECT id, note FROM cluster_faults ORDER BY id"

-- A generous limit for a call that must not wait for anything: the node's sockets are closed.
local at_once = 10

-- Timeouts for the frozen node, and the longest any one call may take with them.
local timeouts = { connect_timeout = 2, read_timeout = 2, write_timeout = 2 }
local timeout_bound = 3 * 2 + 5

-- Runs call and checks that it returns nil and a message matching pattern within limit
-- seconds.
local function check_fails(call, pattern, limit, what)
  local started = cluster.now()
  local ok, err = call()
  local elapsed = cluster.now() - started
  assert(ok == nil, ("%s returned %s"):format(what, tostring(ok)))
  assert.matches(pattern, err)
  assert(elapsed < limit, ("%s took %.1f s (limit %d s)"):format(what, elapsed, limit))
end

local commit_failed = "^Ostrel: Error committing transaction%. MySQL: ."
local execute_failed = "^Ostrel: Error executing query%. MySQL: ."

describe("cluster node faults", function()
  if not cluster.available then
    it("run against the cluster of tools/cluster", function()
      pending(cluster.unavailable_message)
    end)
    return
  end
  cluster.guard(before_each, after_each)
  cluster.table_around(setup, teardown, "cluster_faults", "(id INT PRIMARY KEY, note VARCHAR(20))")

  before_each(function()
    local conn, env = cluster.connect(1)
    assert(conn:execute("DELETE FROM cluster_faults"))
    conn:close()
    env:close()
  end)

  it("fails the sessions of a killed node at once, and the node rejoins without their work",
     function()
    local env = cluster.env()
    local writer, idle = cluster.connect(2, env), cluster.connect(2, env)
    local pinged = cluster.connect(2, env)
    local first, third = cluster.connect(1, env), cluster.connect(3, env)
    assert.is_true(writer:setautocommit(false))
    assert.equal(1, writer:execute("INSERT INTO cluster_faults VALUES (1, 'uncommitted')"))

    cluster.control("kill-node", 2)
    check_fails(function() return writer:commit() end, commit_failed, at_once, "commit")
    check_fails(function() return idle:execute("SELECT 1") end, execute_failed, at_once, "execute")
    check_fails(function() return pinged:ping() end, "^Ostrel: Error pinging server%. MySQL: .",
                at_once, "ping")

    -- The survivors take writes (once they have agreed that node 2 is gone).
    assert.equal(1, first:execute("INSERT INTO cluster_faults VALUES (2, 'on node 1')"))
    assert.equal(1, third:execute("INSERT INTO cluster_faults VALUES (3, 'on node 3')"))
    assert.same({ { { "2", "on node 1" }, { "3", "on node 3" } },
                  { { "2", "on node 1" }, { "3", "on node 3" } } },
                cluster.rows_on_each_node(all_rows_sql, { 1, 3 }))

    cluster.control("restart-node", 2)
    assert.same(cluster.everywhere({ { "2", "on node 1" }, { "3", "on node 3" } }),
                cluster.rows_on_each_node(all_rows_sql))
    for _, conn in ipairs({ writer, idle, pinged, first, third }) do
      assert.is_true(conn:close())
    end
    env:close()
  end)

  it("holds a commit on a frozen node until the node resumes, then fails it", function()
    -- Without timeouts a call waits as long as the node is frozen.
    local env = cluster.env()
    local conn = cluster.connect(3, env)
    assert.is_true(conn:setautocommit(false))
    assert.equal(1, conn:execute("INSERT INTO cluster_faults VALUES (1, 'frozen')"))

    cluster.control("freeze", 3)
    local resumed = os.tmpname()
    os.remove(resumed)
    -- In the background, once the other two have left node 3 behind: note it, resume node 3.
    cluster.background("CLUSTER wait-excluded DIR 3; touch '" .. resumed .. "';" ..
                       " CLUSTER resume DIR 3")
    local ok, err = conn:commit()
    assert(cluster.exists(resumed), "the commit returned while the node was frozen")
    os.remove(resumed)
    assert.is_nil(ok)
    assert.matches(commit_failed, err)

    cluster.control("wait")
    assert.same(cluster.everywhere({}), cluster.rows_on_each_node(all_rows_sql))
    assert.is_true(conn:close())
    env:close()
  end)

  it("fails commit, execute and connect on a frozen node within the timeouts", function()
    local env = cluster.env()
    local conn = assert(cluster.connect_with(3, timeouts, env))
    local idle = assert(cluster.connect_with(3, timeouts, env))
    assert.is_true(conn:setautocommit(false))
    assert.equal(1, conn:execute("INSERT INTO cluster_faults VALUES (1, 'frozen')"))

    cluster.control("freeze", 3)
    check_fails(function() return conn:commit() end, commit_failed, timeout_bound, "commit")
    check_fails(function() return conn:execute("SELECT 1") end, execute_failed, timeout_bound,
                "execute after the commit")
    check_fails(function() return idle:execute("SELECT 1") end, execute_failed, timeout_bound,
                "execute")
    check_fails(function() return cluster.connect_with(3, timeouts, env) end,
                "^Ostrel: Error connecting to database%. MySQL: .", timeout_bound, "connect")

    -- The row reaches neither the other nodes nor, once it is back, node 3 itself.
    cluster.control("wait-excluded", 3)
    assert.same({ {}, {} }, cluster.rows_on_each_node(all_rows_sql, { 1, 2 }))
    cluster.control("resume", 3)
    cluster.control("wait")
    assert.same(cluster.everywhere({}), cluster.rows_on_each_node(all_rows_sql))
    assert.is_true(conn:close())
    assert.is_true(idle:close())
    env:close()
  end)

  it("fails statements on a node cut off from the others, and serves again once it rejoins",
     function()
    local env = cluster.env()
    local conn, other = cluster.connect(3, env), cluster.connect(1, env)
    cluster.control("isolate", 3)
    for _, sql in ipairs({ "SELECT note FROM cluster_faults",
                           "INSERT INTO cluster_faults VALUES (1, 'cut off')" }) do
      local ok, err = conn:execute(sql)
      assert.is_nil(ok)
      assert.equal("Ostrel: Error executing query. MySQL: WSREP has not yet prepared node for" ..
                   " application use", err)
      assert.is_true(cluster.check_last_error(conn, 1047, "08S01"))
    end
    assert.is_true(conn:ping())  -- the server answers; it is the cluster it cannot reach
    assert.equal(1, other:execute("INSERT INTO cluster_faults VALUES (2, 'primary')"))

    cluster.control("rejoin", 3)
    cluster.read_causally(conn)
    assert.same({ { "2", "primary" } }, cluster.rows(conn, all_rows_sql))
    assert.equal(1, conn:execute("INSERT INTO cluster_faults VALUES (3, 'rejoined')"))
    assert.same(cluster.everywhere({ { "2", "primary" }, { "3", "rejoined" } }),
                cluster.rows_on_each_node(all_rows_sql))
    assert.is_true(conn:close())
    assert.is_true(other:close())
    env:close()
  end)
end)
