-- Conflicting transactions on two nodes of the cluster: both change one row, the first to
-- commit wins on every node, and the other learns it at its commit (a certification conflict)
-- or at its next statement (aborted by the replicated write), as a deadlock. Its connection
-- works again after a rollback, so the transaction can be run again.
local cluster = require "support.cluster"

local row_sql = "SELECT v FROM cluster_conflicts WHERE id = 1"

describe("cluster conflicts", function()
  if not cluster.available then
    it("run against the cluster of tools/cluster", function()
      pending(cluster.unavailable_message)
    end)
    return
  end
  cluster.guard(before_each, after_each)
  cluster.table_around(setup, teardown, "cluster_conflicts", "(id INT PRIMARY KEY, v VARCHAR(20))")

  before_each(function()
    local conn, env = cluster.connect(1)
    assert(conn:execute("DELETE FROM cluster_conflicts"))
    assert.equal(1, conn:execute("INSERT INTO cluster_conflicts VALUES (1, 'start')"))
    conn:close()
    env:close()
    -- Applied everywhere before a test updates it on another node (a causal read waits).
    assert.same(cluster.everywhere({ { "start" } }), cluster.rows_on_each_node(row_sql))
  end)

  it("commits the first of two conflicting transactions and fails the second as a deadlock",
     function()
    local env = cluster.env()
    local first, second = cluster.connect(1, env), cluster.connect(2, env)
    assert.is_true(first:setautocommit(false))
    assert.is_true(second:setautocommit(false))
    assert.equal(1, first:execute("UPDATE cluster_conflicts SET v = 'first' WHERE id = 1"))
    assert.equal(1, second:execute("UPDATE cluster_conflicts SET v = 'second' WHERE id = 1"))

    assert.is_true(first:commit())
    local ok, err = second:commit()
    assert.is_nil(ok)
    assert.matches("^Ostrel: Error committing transaction%. MySQL: Deadlock found when trying" ..
                   " to get lock; try restarting transaction$", err)
    assert.is_true(cluster.check_last_error(second, 1213, "40001"))
    assert.same(cluster.everywhere({ { "first" } }), cluster.rows_on_each_node(row_sql))

    -- The retry: roll back, read again (waiting for this node to apply what won), redo.
    assert.is_true(second:rollback())
    assert.is_true(cluster.check_last_error(second, 0, "00000"))
    cluster.read_causally(second)
    assert.same({ { "first" } }, cluster.rows(second, row_sql))
    assert.equal(1, second:execute("UPDATE cluster_conflicts SET v = 'second' WHERE id = 1"))
    assert.is_true(second:commit())
    assert.same(cluster.everywhere({ { "second" } }), cluster.rows_on_each_node(row_sql))

    first:close()
    second:close()
    env:close()
  end)

  it("fails the next statement of a transaction aborted by a replicated write", function()
    local env = cluster.env()
    local victim, writer = cluster.connect(2, env), cluster.connect(1, env)
    local reader = cluster.read_causally(cluster.connect(2, env))
    assert.is_true(victim:setautocommit(false))
    assert.equal(1, victim:execute("UPDATE cluster_conflicts SET v = 'victim' WHERE id = 1"))
    assert.equal(1, writer:execute("UPDATE cluster_conflicts SET v = 'writer' WHERE id = 1"))
    -- Once node 2 has applied the write (a causal read there waits for it), the victim's
    -- transaction has been rolled back under it.
    assert.same({ { "writer" } }, cluster.rows(reader, row_sql))

    local ok, err = victim:execute(row_sql)
    assert.is_nil(ok)
    assert.matches("^Ostrel: Error executing query%. MySQL: Deadlock found when trying to get" ..
                   " lock; try restarting transaction$", err)
    assert.is_true(cluster.check_last_error(victim, 1213, "40001"))
    assert.is_true(victim:rollback())
    assert.same({ { "writer" } }, cluster.rows(victim, row_sql))
    assert.equal(1, victim:execute("UPDATE cluster_conflicts SET v = 'victim' WHERE id = 1"))
    assert.is_true(victim:commit())
    assert.same(cluster.everywhere({ { "victim" } }), cluster.rows_on_each_node(row_sql))

    victim:close()
    writer:close()
    reader:close()
    env:close()
  end)
end)
