-- SPDX-License-Identifier: MIT
-- The waiters of the asynchronous benches (async.lua, async_floor.lua, async_syscalls.lua,
-- pool.lua), one definition for all of them. Each function opens one event loop and returns
-- a table: wait and cancel for the options table of connect, spawn(fn) to start fn in a
-- coroutine of the loop, run() to run every spawned coroutine to its end (raising the first
-- error), pass() to let the loop's other coroutines run once (from inside one), now() (seconds).
--   cqueues: the waiter of docs/async.md: one pollable table per descriptor, kept from one
--            wait to the next and let go by cancel, so a wait makes no table.
--   luv:     one poll handle per descriptor with its callback, made on its first wait and kept
--            until cancel, so a wait makes no closure; the handle stays started while its
--            coroutine, resumed from its callback, waits on it again for the same events; a
--            timer per descriptor for a timeout.
-- A bench script finds this file next to itself:
--   package.path = arg[0]:match("^(.-)[^/]*$") .. "?.lua;" .. package.path
--   local loop = require("waiter")[os.getenv("OSTREL_BENCH_LOOP") or "cqueues"]()
local waiter = {}

function waiter.cqueues()
  local cqueues = require "cqueues"
  local poll, cancel_fd = cqueues.poll, cqueues.cancel
  local pollables = {}
  local function wait(fd, events, timeout)
    local pollable = pollables[fd]
    if pollable == nil then
      pollable = { pollfd = fd }
      pollables[fd] = pollable
    end
    pollable.events = events
    if poll(pollable, timeout) ~= pollable then return "timeout" end
    return events
  end
  local function cancel(fd)
    pollables[fd] = nil
    cancel_fd(fd)
  end
  local controller = cqueues.new()
  return {
    name = "cqueues", wait = wait, cancel = cancel, now = cqueues.monotime,
    spawn = function(fn) controller:wrap(fn) end,
    run = function() assert(controller:loop()) end,
    pass = function() cqueues.sleep(0) end,
  }
end

function waiter.luv()
  local uv = require "luv"
  local running, resume, yield = coroutine.running, coroutine.resume, coroutine.yield
  local failure
  local function go(co, ...)
    local ok, err = resume(co, ...)
    if not ok and not failure then failure = debug.traceback(co, err) end
  end
  -- Per descriptor: its poll handle and the events it was started for (a poll handle started
  -- again makes the loop take the descriptor out of its epoll set and put it back: two more
  -- system calls a wait), its timer, the coroutine waiting and the events asked.
  local polls, started, timers, waiting, asked, wakes = {}, {}, {}, {}, {}, {}
  local on_poll, on_timeout = {}, {}
  local function wake_for(fd)
    return function(ready)
      local co = waiting[fd]
      if co ~= nil then
        waiting[fd] = nil
        if timers[fd] then timers[fd]:stop() end
        go(co, ready)
      end
      -- The coroutine waits on fd again (its next query), or the handle stops until it does.
      if waiting[fd] == nil and polls[fd] then
        polls[fd]:stop()
        started[fd] = nil
      end
    end
  end
  local function wait(fd, events, timeout)
    local poll = polls[fd]
    if poll == nil then
      poll = uv.new_poll(fd)
      polls[fd] = poll
      local wake = wake_for(fd)
      wakes[fd] = wake
      on_poll[fd] = function(_, ready) wake(ready or asked[fd]) end
      on_timeout[fd] = function() wake("timeout") end
    end
    waiting[fd], asked[fd] = running(), events
    if started[fd] ~= events then
      poll:start(events, on_poll[fd])
      started[fd] = events
    end
    if timeout then
      local timer = timers[fd]
      if timer == nil then
        timer = uv.new_timer()
        timers[fd] = timer
      end
      timer:start(math.ceil(timeout * 1000), 0, on_timeout[fd])
    end
    return yield()
  end
  local function cancel(fd)
    local poll, timer, co = polls[fd], timers[fd], waiting[fd]
    polls[fd], started[fd], timers[fd], wakes[fd], on_poll[fd], on_timeout[fd] = nil, nil, nil, nil, nil, nil
    waiting[fd] = nil
    if poll then poll:close() end
    if timer then timer:close() end
    if co then  -- a coroutine still waits on it: it comes back (to a closed connection) soon
      local later = uv.new_timer()
      later:start(0, 0, function() later:close() go(co, "rw") end)
    end
  end
  local function later(fn)
    local timer = uv.new_timer()
    timer:start(0, 0, function()
      timer:close()
      fn()
    end)
  end
  return {
    name = "luv", wait = wait, cancel = cancel,
    now = function() return uv.hrtime() / 1e9 end,
    spawn = function(fn)
      local co = coroutine.create(fn)
      later(function() go(co) end)
    end,
    run = function()
      uv.run()
      uv.run()  -- luv closes handles on its next round
      if failure then
        local err = failure
        failure = nil
        error(err, 0)
      end
    end,
    pass = function()
      local co = running()
      later(function() go(co) end)
      yield()
    end,
  }
end

return waiter
