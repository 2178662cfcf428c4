-- The nodes of tools/cluster keep their temporary files in their own folders: a MariaDB server
-- deletes every #sql* file of its tmpdir when it starts (install-db's bootstrap too), and one
-- given no tmpdir takes $TMPDIR, else /tmp, so nodes would remove the temporary tables of every
-- other server on the machine. tools/test starts the cluster with TMPDIR a folder of its own,
-- standing in for /tmp, that holds such a file (OSTREL_CLUSTER_TMP_MARKER): it must still be
-- there once the cluster runs.
local cluster = require "support.cluster"

describe("the cluster's temporary files", function()
  if not cluster.available then
    it("run against the cluster of tools/cluster", function()
      pending(cluster.unavailable_message)
    end)
    return
  end
  cluster.guard(before_each, after_each)

  it("stay in each node's folder, leaving another server's #sql file in /tmp", function()
    local marker = os.getenv("OSTREL_CLUSTER_TMP_MARKER")
    if marker and marker ~= "" then
      assert.is_true(cluster.exists(marker), marker .. " was removed")
    end
    local dirs = {}
    for dir in (os.getenv("OSTREL_CLUSTER_NODE_DIRS") or ""):gmatch("[^,]+") do
      dirs[#dirs + 1] = dir
    end
    assert.equal(3, #dirs, "OSTREL_CLUSTER_NODE_DIRS names no three folders")
    local env = cluster.env()
    for n = 1, 3 do
      local conn = cluster.connect(n, env)
      assert.same({ { dirs[n] .. "/tmp" } }, cluster.rows(conn, "SELECT @@tmpdir"))
      conn:close()
    end
    env:close()
    if not marker or marker == "" then
      pending("OSTREL_CLUSTER_TMP_MARKER is not set (tools/test sets it)")
    end
  end)
end)
