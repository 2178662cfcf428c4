-- Pools over the three nodes: a node killed in the middle of a run of requests (the pool moves
-- on, and back once the node rejoins), a node frozen when a connection is asked for (the pool
-- moves on within the connect timeout, and tries the node again after down_for), transactions
-- of pools on different nodes, and of coroutines sharing an asynchronous pool, that conflict
-- (each retried, none lost, none applied twice), a COMMIT whose node froze before it answered
-- (never retried: reported as of unknown outcome), and a node cut off from the others.
local cluster = require "support.cluster"
local ostrel = require "ostrelmysql"
local waiters = require "support.waiters"

local counter_sql = "SELECT n FROM cluster_pool WHERE id = 1"

-- A limit for a call that must not hang: the timeouts below, with room.
local at_most = 15
local timeouts = { connect_timeout = 2, read_timeout = 2, write_timeout = 2 }

-- The longest an acquire may take that meets one frozen node: its connect, bounded by the
-- timeouts, with room.
local frozen_bound = 3 * 2 + 5

local made = setmetatable({}, { __mode = "k" })

local function new_pool(env, nodes, changes)
  local hosts = {}
  for i, n in ipairs(nodes) do hosts[i] = { host = cluster.host, port = cluster.ports[n] } end
  local options = { user = cluster.user, password = cluster.password, database = cluster.database,
                    hosts = hosts }
  for k, v in pairs(timeouts) do options[k] = v end
  for k, v in pairs(changes or {}) do options[k] = v end
  local pool = env:pool(options)
  made[pool] = true
  return pool
end

-- The index (1-3) of the node conn is connected to.
local function node_of(conn)
  local cur = assert(conn:execute("SELECT @@port"))
  local port = tonumber(cur:fetch())
  cur:close()
  for n = 1, 3 do
    if cluster.ports[n] == port then return n end
  end
end

local function timed(fn, ...)
  local started = cluster.now()
  local results = { fn(...) }
  local elapsed = cluster.now() - started
  assert(elapsed < at_most, ("a call took %.1f s"):format(elapsed))
  return unpack(results)
end

-- Sleeps until node n of pool is no longer skipped (down_for has passed).
local function until_up(pool, n)
  local retry_in = pool:stats().nodes[n].retry_in
  if retry_in then os.execute(("sleep %.2f"):format(retry_in + 0.1)) end
  assert.equal("up", pool:stats().nodes[n].state)
end

local function increment(conn)
  return conn:execute("UPDATE cluster_pool SET n = n + 1 WHERE id = 1")
end

describe("cluster pools", function()
  if not cluster.available then
    it("run against the cluster of tools/cluster", function()
      pending(cluster.unavailable_message)
    end)
    return
  end
  cluster.guard(before_each, after_each)
  cluster.table_around(setup, teardown, "cluster_pool", "(id INT PRIMARY KEY, n INT)")
  local env
  before_each(function()
    local conn, setup_env = cluster.connect(1)
    assert(conn:execute("DELETE FROM cluster_pool"))
    assert(conn:execute("INSERT INTO cluster_pool VALUES (1, 0)"))
    conn:close()
    setup_env:close()
    env = ostrel.mysql()
  end)
  after_each(function()
    for pool in pairs(made) do pool:close() end
    env:close()
  end)

  it("moves on from a killed node at once, and back to it once it rejoins", function()
    local pool = new_pool(env, { 1, 2, 3 }, { ping_after = 0, down_for = 1 })
    local function which()
      return timed(pool.run, pool, node_of)
    end
    for _ = 1, 3 do assert.equal(1, which()) end
    cluster.control("kill-node", 1)
    for _ = 1, 5 do assert.equal(2, which()) end  -- every run succeeds, on the next node
    assert.equal("down", pool:stats().nodes[1].state)
    assert.matches("^Ostrel: Error connecting to database%. MySQL: .", pool:stats().nodes[1].last_error)
    cluster.control("restart-node", 1)
    local back
    for _ = 1, 50 do
      back = which()
      if back == 1 then break end
      os.execute("sleep 0.1")
    end
    assert.equal(1, back)
    assert.is_true(pool:close())
  end)

  it("moves on from a node frozen at acquire time, and tries it again after down_for", function()
    local pool = new_pool(env, { 1, 2, 3 }, { down_for = 2 })
    cluster.control("freeze", 1)
    -- Runs node_of through the pool: the node it ran on, and the seconds the run took.
    local function which()
      local started = cluster.now()
      local n = pool:run(node_of)
      return n, cluster.now() - started
    end
    local n, took = which()
    assert.equal(2, n)  -- the next node, once the connect to node 1 timed out
    assert(took >= 1.5 and took < frozen_bound, ("the first acquire took %.1f s"):format(took))
    local node = pool:stats().nodes[1]
    assert.equal("down", node.state)
    assert(node.retry_in > 0 and node.retry_in <= 2, "retry in " .. tostring(node.retry_in))
    assert.matches("^Ostrel: Error connecting to database%. MySQL: .", node.last_error)
    -- Within down_for node 1 is skipped: the idle connection to node 2 serves, nothing opens.
    assert.equal(2, (which()))
    assert.same({ 1, 1 }, { pool:stats().created, pool:stats().open })
    -- Past down_for node 1 is tried again: still frozen, it fails again within the bound.
    until_up(pool, 1)
    n, took = which()
    assert.equal(2, n)
    assert(took >= 1.5 and took < frozen_bound, ("the second try took %.1f s"):format(took))
    assert.equal("down", pool:stats().nodes[1].state)
    -- Resumed, it serves again once down_for has passed.
    cluster.control("resume", 1)
    cluster.control("wait")
    until_up(pool, 1)
    assert.equal(1, timed(pool.run, pool, node_of))
    assert.is_true(pool:close())
  end)

  it("loses no update and applies none twice when transactions on two nodes conflict", function()
    local pools = { new_pool(env, { 1 }), new_pool(env, { 2 }), new_pool(env, { 3 }) }
    local committed = 0
    for i = 1, 12 do
      local outer, inner = pools[i % 3 + 1], pools[(i + 1) % 3 + 1]
      local attempts = 0
      assert.is_true(timed(outer.transaction, outer, function(conn)
        attempts = attempts + 1
        assert.equal(1, increment(conn))
        if attempts == 1 and i % 2 == 0 then
          -- Another node commits a change of the same row first: this one fails certification.
          assert.is_true(inner:transaction(function(c) return increment(c) == 1 end))
          committed = committed + 1
        end
        return true
      end, { retries = 5 }))
      committed = committed + 1
    end
    local retries = 0
    for _, pool in ipairs(pools) do retries = retries + pool:stats().retries end
    assert(retries >= 6, "conflicts retried: " .. retries)
    assert.equal(18, committed)
    assert.same(cluster.everywhere({ { "18" } }), cluster.rows_on_each_node(counter_sql))
  end)

  it("loses no update and applies none twice when coroutines on an asynchronous pool conflict",
     function()
    if not pcall(require, "cqueues") then
      pending("needs cqueues")
      return
    end
    local wait, cancel = waiters.cqueues()
    local spawn, run, _, sleep = waiters.loops.cqueues()
    -- Round robin: the coroutines' transactions run on all three nodes at once.
    local pool = new_pool(env, { 1, 2, 3 }, { async = true, waiter = wait, cancel = cancel,
                                               balance = "round_robin", size = 6 })
    local coroutines, each = 6, 5
    local committed, failures = 0, {}
    for _ = 1, coroutines do
      spawn(function()
        for _ = 1, each do
          local ok, err = pool:transaction(function(conn)
            if increment(conn) ~= 1 then return nil end  -- a conflict: the attempt is retried
            sleep(0.02)  -- holds the row while the others change it on their nodes
            return true
          end, { retries = 100 })
          if ok then committed = committed + 1 else failures[#failures + 1] = err end
        end
      end)
    end
    timed(run)
    assert.same({}, failures)
    assert.equal(coroutines * each, committed)
    local retries = pool:stats().retries
    assert(retries > 0, "no conflict was retried")
    print(("\n%d transactions of %d coroutines on an asynchronous pool: %d retries"):format(
          committed, coroutines, retries))
    assert.same(cluster.everywhere({ { tostring(coroutines * each) } }),
                cluster.rows_on_each_node(counter_sql))
    assert.is_true(pool:close())
    run()  -- the loop lets go of the descriptors the close cancelled
  end)

  it("reports a COMMIT that got no answer from a frozen node as of unknown outcome", function()
    local pool = new_pool(env, { 3 })
    local calls = 0
    local ok, err = timed(pool.transaction, pool, function(conn)
      calls = calls + 1
      assert.equal(1, increment(conn))
      cluster.control("freeze", 3)
      return true
    end)
    assert.is_nil(ok)
    assert.matches("^Ostrel: Transaction outcome unknown: the connection failed during COMMIT%." ..
                   " MySQL: .", err)
    assert.same({ 8007, "08007" }, { pool:getlasterror() })
    assert.equal(1, calls)
    assert.equal(0, pool:stats().retries)
    -- The other two went on without node 3, which held the COMMIT unanswered: it did not commit,
    -- on any node, once node 3 is back.
    cluster.control("wait-excluded", 3)
    cluster.control("resume", 3)
    cluster.control("wait")
    assert.same(cluster.everywhere({ { "0" } }), cluster.rows_on_each_node(counter_sql))
  end)

  it("skips a non-primary node with check = 'galera', and reports its failure without", function()
    cluster.control("isolate", 1)
    local checked = new_pool(env, { 1, 2 }, { check = "galera" })
    assert.equal(2, timed(checked.run, checked, node_of))
    local node = checked:stats().nodes[1]
    assert.equal("down", node.state)
    assert.matches("^Ostrel: the node is not ready: wsrep_ready = OFF", node.last_error)

    local unchecked = new_pool(env, { 1, 2 })
    local n, err = timed(unchecked.run, unchecked, function(conn)
      return conn:execute("UPDATE cluster_pool SET n = n + 1 WHERE id = 1")
    end)
    assert.is_nil(n)
    assert.equal("Ostrel: Error executing query. MySQL: WSREP has not yet prepared node for" ..
                 " application use", err)
    assert.equal(0, unchecked:stats().open)  -- forgotten at its release
    cluster.control("rejoin", 1)
  end)
end)
