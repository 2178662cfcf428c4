-- Waiters for asynchronous connections, as docs/async.md gives them: each returns wait and cancel
-- for the options table of connect. cqueues and luv suspend the running coroutine; spin never
-- suspends anything (it reports every event ready, and the client library tries again until
-- the answer is there), for tests that run without an event loop.
local waiters = {}

-- Errors of coroutines resumed from luv's callbacks, for loops.luv's run to raise.
local luv_failures = {}

-- cqueues: the coroutine must run in a cqueues controller (or outside any, where poll blocks).
function waiters.cqueues()
  local cqueues = require "cqueues"
  local pollables = {}
  local function wait(fd, events, timeout)
    local pollable = pollables[fd]
    if not pollable then
      pollable = { pollfd = fd }
      pollables[fd] = pollable
    end
    pollable.events = events
    if cqueues.poll(pollable, timeout) ~= pollable then return "timeout" end
    return events
  end
  local function cancel(fd)
    pollables[fd] = nil
    cqueues.cancel(fd)
  end
  return wait, cancel
end

-- luv: one poll handle per descriptor, a timer for the timeout; the loop resumes the coroutine.
function waiters.luv()
  local uv = require "luv"
  local polls, wakers = {}, {}
  local function wait(fd, events, timeout)
    local co = coroutine.running()
    local poll = polls[fd] or uv.new_poll(fd)
    polls[fd] = poll
    local timer
    local function wake(ready)
      if wakers[fd] ~= wake then return end
      wakers[fd] = nil
      if polls[fd] then poll:stop() end
      if timer then timer:close() end
      local ok, err = coroutine.resume(co, ready)
      if not ok then luv_failures[#luv_failures + 1] = err end
    end
    wakers[fd] = wake
    poll:start(events, function(err, ready) wake(ready or events) end)
    if timeout then
      timer = uv.new_timer()
      timer:start(math.ceil(timeout * 1000), 0, function() wake("timeout") end)
    end
    return coroutine.yield()
  end
  local function cancel(fd)
    local poll, wake = polls[fd], wakers[fd]
    polls[fd] = nil
    if poll then poll:close() end
    if wake then  -- a coroutine still waits on it: it comes back (to a closed connection) soon
      local later = uv.new_timer()
      later:start(0, 0, function() later:close() wake("rw") end)
    end
  end
  return wait, cancel
end

function waiters.spin()
  return function(_, events) return events end
end

-- The loops the tests run coroutines on, by name: each returns spawn(fn) and run(), which runs
-- every spawned coroutine to its end (raising the first error one of them raised), and now().
local loops = {}

function loops.cqueues()
  local cqueues = require "cqueues"
  local cq = cqueues.new()
  local function run()
    local ok, err = cq:loop()
    if not ok then error(err, 0) end
  end
  return function(fn) cq:wrap(fn) end, run, cqueues.monotime, cqueues.sleep
end

function loops.luv()
  local uv = require "luv"
  local function resume(co, ...)
    local ok, err = coroutine.resume(co, ...)
    if not ok then luv_failures[#luv_failures + 1] = err end
  end
  local function spawn(fn)
    local co = coroutine.create(fn)
    local timer = uv.new_timer()
    timer:start(0, 0, function()
      timer:close()
      resume(co)
    end)
  end
  local function run()
    uv.run()
    local err = luv_failures[1]
    for i = #luv_failures, 1, -1 do luv_failures[i] = nil end
    if err then error(err, 0) end
  end
  local function now() return uv.hrtime() / 1e9 end
  local function sleep(seconds)
    local co = coroutine.running()
    local timer = uv.new_timer()
    timer:start(math.floor(seconds * 1000), 0, function()
      timer:close()
      resume(co)
    end)
    coroutine.yield()
  end
  return spawn, run, now, sleep
end

-- The event loops installed for this Lua, by name, each with its waiter and cancel.
function waiters.available()
  local found = {}
  for _, name in ipairs({ "cqueues", "luv" }) do
    if pcall(require, name == "luv" and "luv" or "cqueues") then found[#found + 1] = name end
  end
  return found
end

waiters.loops = loops
return waiters
