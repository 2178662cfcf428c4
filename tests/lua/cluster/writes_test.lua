-- Writes to every node at once: autocommit inserts from three connections, one per node,
-- taken in turn. Each reports its one row, the AUTO_INCREMENT ids handed out on the three
-- nodes never meet, and every node ends up holding the same rows.
local cluster = require "support.cluster"

describe("cluster writes", function()
  if not cluster.available then
    it("run against the cluster of tools/cluster", function()
      pending(cluster.unavailable_message)
    end)
    return
  end
  cluster.guard(before_each, after_each)
  cluster.table_around(setup, teardown, "cluster_writes",
                       "(id INT AUTO_INCREMENT PRIMARY KEY, note VARCHAR(40) NOT NULL)")

  it("takes inserts on all three nodes, with unique ids and the same rows on each", function()
    local env = cluster.env()
    local conns = { cluster.connect(1, env), cluster.connect(2, env), (cluster.connect(3, env)) }
    local notes_by_id, expected = {}, {}
    for round = 1, 30 do
      for n, conn in ipairs(conns) do
        local note = ("node %d, insert %d"):format(n, round)
        assert.equal(1, conn:execute("INSERT INTO cluster_writes (note) VALUES ('" .. note .. "')"))
        local id = conn:getlastautoid()
        assert(id > 0, "no id for " .. note)
        assert(notes_by_id[id] == nil,
               ("id %d given to both %q and %q"):format(id, tostring(notes_by_id[id]), note))
        notes_by_id[id] = note
        expected[#expected + 1] = { id, note }
      end
    end
    table.sort(expected, function(a, b) return a[1] < b[1] end)
    for i, row in ipairs(expected) do expected[i] = { tostring(row[1]), row[2] } end

    assert.equal(90, #expected)
    assert.same(cluster.everywhere(expected),
                cluster.rows_on_each_node("SELECT id, note FROM cluster_writes ORDER BY id"))
    for _, conn in ipairs(conns) do conn:close() end
    env:close()
  end)
end)
