-- Shared helpers of the fault tests: the private server of tools/dev-server stopped and started
-- under a running test, a concurrent actor that acts on a session while it sleeps in a
-- statement, and the server-bound methods' failures on a session that is gone.
local fixtures = require "support.fixtures"
local settings = fixtures.settings

local faults = {}

local dev_server = "tools/dev-server"  -- the tests run from the top of the tree
faults.dev_server = dev_server

-- s quoted for sh.
function faults.quote(s)
  return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end
local quote = faults.quote

-- True when the shell command exited with status 0 (os.execute differs between versions).
-- A sanitizer runtime preloaded into this process must not reach the server it starts.
function faults.shell(command)
  local status = os.execute("unset LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; " .. command)
  return status == true or status == 0
end
local shell = faults.shell

local function dev_server_does(action)
  return shell(dev_server .. " " .. action .. " " .. quote(settings.server_dir) .. " >/dev/null 2>&1")
end

function faults.server_running()
  return dev_server_does("status")
end

function faults.start_server()
  assert(dev_server_does("start"), "the test server did not start")
  fixtures.forget_monitor()  -- its session ended with the old server
end

function faults.stop_server()
  assert(dev_server_does("stop"), "the test server did not stop")
end

-- Pauses without a busy loop.
function faults.pause()
  shell("sleep 0.05")
end

-- A concurrent actor: a background shell that waits (bounded, some 10 s) until session id runs
-- a statement starting with "SELECT SLEEP", then runs action (CLIENT stands for the monitor's
-- client), then creates the file done. The monitor's password travels in the environment, not
-- on a command line.
function faults.when_sleeping(id, action, done)
  local client = ("mariadb --no-defaults -N -B -h %s -P %d -u %s"):format(
    quote(settings.host), settings.port, quote(settings.monitor_user))
  local script = table.concat({
    "for i in $(seq 200); do",
    "  n=$(" .. client .. " -e \"SELECT COUNT(*) FROM information_schema.PROCESSLIST" ..
      " WHERE ID = " .. id .. " AND INFO LIKE 'SELECT SLEEP%'\")",
    "  if [ \"$n\" = 1 ]; then break; fi",
    "  sleep 0.05",
    "done",
    action:gsub("CLIENT", client),
    "touch " .. quote(done),
  }, "\n")
  assert(shell("MYSQL_PWD=" .. quote(settings.monitor_password or "") .. " sh -c " ..
               quote(script) .. " </dev/null >/dev/null 2>&1 &"))
end

-- Waits (bounded, 90 s: a stop may take 60) for the background actor's file.
function faults.wait_for_file(path)
  for _ = 1, 1800 do
    local f = io.open(path, "r")
    if f then
      f:close()
      os.remove(path)
      return
    end
    faults.pause()
  end
  error("the background actor did not finish")
end

-- Every row of sql, each a table by position, read on a connection of its own.
function faults.rows(sql)
  local conn, env = fixtures.connect()
  local result = fixtures.rows(conn, sql)
  conn:close()
  env:close()
  return result
end

-- What each server-bound connection method gives on a session that is gone.
faults.failing_calls = {
  { "execute", { "SELECT 1" }, "^Ostrel: Error executing query%. MySQL: ." },
  { "commit", {}, "^Ostrel: Error committing transaction%. MySQL: ." },
  { "rollback", {}, "^Ostrel: Error rolling back transaction%. MySQL: ." },
  { "setautocommit", { true }, "^Ostrel: Error setting autocommit%. MySQL: ." },
  { "ping", {}, "^Ostrel: Error pinging server%. MySQL: ." },
  { "setcharset", { "latin1" }, "^Ostrel: Error setting character set%. MySQL: ." },
}

return faults
