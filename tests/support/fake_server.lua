-- Starts and stops the stand-in protocol server (tests/support/fake_server.pl) for the busted
-- tests: a listener that never greets, a session that never answers, a request for a password
-- in clear, malformed answers, a greeting without TLS. Standard library only (io.popen,
-- os.execute), under Lua 5.1 to 5.4 and LuaJIT.
--
--   local fake = require "support.fake_server"
--   local server = fake.start("echo")          -- {port=, pid=, log=, host="127.0.0.1", mode=}
--   local conn = env:connect{ database = "db", user = "u", password = "p",
--                             host = server.host, port = server.port }
--   ...
--   local log = fake.stop(server)              -- kills it by pid, reaps it, returns its log
--   assert.is_nil(log:find("secret", 1, true))
--
-- The modes (see fake_server.pl): "silent", "stall", "cleartext", "dialog", "echo", "no_tls",
-- "no_commit".
local fake = {}

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
fake.script = here .. "fake_server.pl"
fake.modes = { "silent", "stall", "cleartext", "dialog", "echo", "no_tls", "no_commit" }

-- The options table of a connect to server (its password "secretpw"), with changes.
function fake.login(server, changes)
  local t = { database = "db", user = "u", password = "secretpw", host = server.host,
              port = server.port }
  for k, v in pairs(changes or {}) do t[k] = v end
  return t
end

local function quote(s)
  return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end

-- A sanitizer runtime preloaded into this process must not reach the commands it starts.
local clean_env = "unset LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; "

-- True when the shell command exited with status 0 (os.execute differs between versions).
local function shell(command)
  local status = os.execute(clean_env .. command)
  return status == true or status == 0
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

-- Starts the server in mode, logging to logfile (a new temporary file when omitted). Returns
-- { host = "127.0.0.1", port = <number>, pid = <number>, log = <path>, mode = mode }; raises
-- when the server does not come up.
--
-- The server is this process's own child (the shell of io.popen execs into it), so its pid
-- cannot be reused before stop reaps it. Its standard input is the popen pipe: it also ends
-- when that closes, so a server a test forgot is stopped when the collector (or the end of
-- this process) closes the pipe. Its pid and port come back through a named pipe.
function fake.start(mode, logfile)
  local own_log = logfile == nil
  logfile = logfile or os.tmpname()
  local fifo = os.tmpname()
  os.remove(fifo)
  if not shell("mkfifo -m 600 " .. quote(fifo)) then
    error("could not make a named pipe at " .. fifo, 2)
  end
  local pipe = io.popen(clean_env .. "exec >" .. quote(fifo) .. "; echo $$; exec perl "
                        .. quote(fake.script) .. " " .. quote(mode) .. " " .. quote(logfile)
                        .. " --exit-on-eof", "w")
  local reader = pipe and io.open(fifo, "r")  -- waits for the shell to open the other end
  local pid = reader and tonumber(reader:read("*l"))
  local port = reader and tonumber(reader:read("*l"))
  if reader then reader:close() end
  os.remove(fifo)
  if not (pid and port) then
    if pipe then pipe:close() end  -- the server has exited (a bad mode, or it could not listen)
    if own_log then os.remove(logfile) end
    error("the fake server did not start in mode " .. tostring(mode), 2)
  end
  return { host = "127.0.0.1", port = port, pid = pid, log = logfile, mode = mode,
           pipe = pipe, own_log = own_log }
end

-- The server's log so far (one line per event: "<connection> <event> <details>").
function fake.read_log(server)
  return read_file(server.log) or ""
end

-- Waits (up to seconds, default 5) until the log holds text (plain, not a pattern); returns
-- true, or false and the log. The server logs a client's hang-up as "<n> closed".
function fake.wait_log(server, text, seconds)
  local tries = math.floor((seconds or 5) / 0.05 + 0.5)
  for _ = 1, tries do
    if fake.read_log(server):find(text, 1, true) then return true end
    shell("sleep 0.05")
  end
  local log = fake.read_log(server)
  return log:find(text, 1, true) ~= nil, log
end

-- Stops the server: SIGTERM (it first reads and logs what clients have already sent), SIGKILL
-- if it is still there after about five seconds; then reaps it. Returns the whole log, and
-- removes the log file when start made it. A second call returns nil.
function fake.stop(server)
  if not server.pipe then return nil end
  local pid = assert(tonumber(server.pid))
  shell(([[
kill -TERM %d 2>/dev/null
i=0
while [ $i -lt 100 ]; do
  state=$(sed 's/.*) //' /proc/%d/stat 2>/dev/null | cut -c1)
  if [ -z "$state" ] || [ "$state" = Z ]; then exit 0; fi
  sleep 0.05
  i=$((i + 1))
done
kill -KILL %d 2>/dev/null
exit 0]]):format(pid, pid, pid))
  server.pipe:close()  -- waits for the process, which is gone or going: reaps it
  server.pipe = nil
  local log = fake.read_log(server)
  if server.own_log then os.remove(server.log) end
  return log
end

return fake
