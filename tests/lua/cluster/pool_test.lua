-- Pools over the three nodes: a node killed in the middle of a run of requests (the pool moves
-- on, and back once the node rejoins), transactions of pools on different nodes that conflict
-- (each retried, none lost, none applied twice), a COMMIT whose node froze before it answered
-- (never retried: reported as of unknown outcome), and a node cut off from the others.
local cluster = require "support.cluster"
local ostrel = require "ostrelmysql"

local counter_sql = "SELECT n FROM cluster_pool WHERE id = 1"

-- A limit for a call that must not hang: the timeouts below, with room.
local at_most = 15
local timeouts = { connect_timeout = 2, read_timeout = 2, write_timeout = 2 }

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
