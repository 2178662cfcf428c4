-- SPDX-License-Identifier: MIT
-- The coroutine side of asynchronous connections, built into the module and run once as it
-- loads (async.cpp). Lua 5.1 cannot yield across a C call, so the C steps never wait: each runs
-- the client library until it would, and returns the waiter with the descriptor, the events
-- and the timeout to wait for; the loop here calls the waiter, which suspends the coroutine,
-- and hands back what is ready. The C steps word their argument errors for the caller of these
-- functions, so a method reads as its blocking form.
local steps, environment, connection = ...

local error, pcall, rawget, type = error, pcall, rawget, type
local connect, resume, finish, abandon = steps.connect, steps.resume, steps.finish, steps.abandon

-- Where a coroutine can yield inside pcall (LuaJIT, Lua 5.2 and later), an error of the waiter
-- closes the connection at once and goes on to the caller. Under Lua 5.1 it goes on unseen,
-- and the next call on the connection (or its collection) finds the operation abandoned and
-- closes it then.
local protected = steps.protected

-- Waits with conn's waiter until the operation in flight needs nothing more (then finish gives
-- its results). The connection's methods, a statement's execute and a streamed fetch wait
-- through go_on below instead, which finishes in the step that sees the operation done.
local drive
if protected then
  function drive(conn, wait, fd, events, timeout)
    repeat
      local ok, ready = pcall(wait, fd, events, timeout)
      if not ok then
        abandon(conn)
        error(ready, 0)
      end
      wait, fd, events, timeout = resume(conn, ready)
    until not wait
  end
else
  function drive(conn, wait, fd, events, timeout)
    repeat
      wait, fd, events, timeout = resume(conn, (wait(fd, events, timeout)))
    until not wait
  end
end

-- env:connect: the C function's own results for a blocking connection (one value, or nil and
-- a message), the asynchronous one driven to its end first.
function environment.connect(env, ...)
  local options = ...
  if type(options) ~= "table" or rawget(options, "async") ~= true then
    local conn, message = connect(env, ...)
    if conn then return conn end
    return nil, message
  end
  local conn, wait, fd, events, timeout = connect(env, ...)
  if not conn then return nil, wait end
  if wait then drive(conn, wait, fd, events, timeout) end
  return finish(conn)
end

if not connection then return end  -- a client library without the non-blocking interface

-- Waits as drive does, from a first step that asked for a wait, and gives the results of the
-- finished operation: steps.go_on resumes it, and finishes it in the same call once it is done
-- (then nil comes first, and the results after it). Under Lua 5.1, which calls the waiter
-- unprotected, the first wait is made in place by the method (no Lua call of ours beside
-- results_after, which strips the nil).
local go_on, wait_and_go_on = steps.go_on, nil
if protected then
  function wait_and_go_on(conn, wait, fd, events, timeout)
    local ok, ready = pcall(wait, fd, events, timeout)
    if not ok then
      abandon(conn)
      error(ready, 0)
    end
    return go_on(conn, ready)
  end
else
  function wait_and_go_on(conn, wait, fd, events, timeout)
    return go_on(conn, (wait(fd, events, timeout)))
  end
end
local function results_after(conn, wait, ...)
  if wait == nil then return ... end
  return results_after(conn, wait_and_go_on(conn, wait, ...))
end

-- The same for a statement's execute, stmt kept on the stack while its execution runs: the
-- operation does not anchor the statement (whose connection it would then keep alive), and a
-- `return stmt:execute(...)` leaves no other frame that holds it.
local function statement_results_after(stmt, conn, wait, ...)
  if wait == nil then return ... end
  return statement_results_after(stmt, conn, wait_and_go_on(conn, wait, ...))
end

-- A method of the asynchronous class from its first step; a connection that is not
-- asynchronous (the method taken from the class and called on another) gets the blocking one.
-- Every method of the connection reads one argument at most after the connection.
local function method(start, blocking)
  if not protected then
    return function(conn, a)
      local wait, fd, events, timeout = start(conn, a)
      if wait then return results_after(conn, go_on(conn, (wait(fd, events, timeout)))) end
      if wait == false then return blocking(conn, a) end
      return finish(conn)
    end
  end
  return function(conn, a)
    local wait, fd, events, timeout = start(conn, a)
    if wait then return results_after(conn, wait_and_go_on(conn, wait, fd, events, timeout)) end
    if wait == false then return blocking(conn, a) end
    return finish(conn)
  end
end

local blocking = steps.blocking
connection.execute = method(steps.execute, blocking.execute)
connection.commit = method(steps.commit, blocking.commit)
connection.rollback = method(steps.rollback, blocking.rollback)
connection.setautocommit = method(steps.setautocommit, blocking.setautocommit)
connection.ping = method(steps.ping, blocking.ping)
connection.setcharset = method(steps.setcharset, blocking.setcharset)
connection.stream = method(steps.stream, blocking.stream)
connection.prepare = method(steps.prepare, blocking.prepare)
connection.reset = method(steps.reset, blocking.reset)
connection.results = method(steps.results, blocking.results)

-- conn:getwarnings(): SHOW WARNINGS through the asynchronous execute, its rows as the blocking
-- method gives them; no round trip when the last statement left none.
local warning_count, blocking_getwarnings = steps.warning_count, blocking.getwarnings
local tonumber = tonumber
function connection.getwarnings(conn, ...)
  local count = warning_count(conn, ...)
  if count == false then return blocking_getwarnings(conn, ...) end
  local list = {}
  if count == 0 then return list end
  local cur, message = connection.execute(conn, "SHOW WARNINGS")
  if not cur then return nil, message end
  while true do
    local level, code, text = cur:fetch()
    if level == nil then break end
    list[#list + 1] = { level = level, code = tonumber(code), message = text }
  end
  cur:close()
  return list
end

-- The streamed cursors of asynchronous connections: fetch reads the next row (or the results
-- after the last) through the waiter first, then the blocking fetch hands it over as it would
-- have, so the values, the failures and the errors raised are its own. A cursor of another
-- connection, or one with nothing to read, goes to the blocking fetch directly.
-- The wait goes on through go_on, which finishes the read in the step that sees it done.
local cursor, fetch_step, blocking_fetch = steps.cursor, steps.fetch, blocking.fetch
local function fetch(cur, t, mode)
  local conn, wait, fd, events, timeout = fetch_step(cur, t, mode)
  if wait then
    repeat
      wait, fd, events, timeout = wait_and_go_on(conn, wait, fd, events, timeout)
    until not wait
  elseif conn then
    finish(conn)
  end
  return blocking_fetch(cur, t, mode)
end
cursor.fetch = fetch

-- cur:rows([mode]): each step a new table, filled by fetch; a failure is raised. Lua 5.1 cannot
-- yield inside the iterator of a generic for: there its steps read without yielding.
local rows_mode, rows_fetch = steps.rows, protected and fetch or blocking_fetch
function cursor.rows(cur, mode)
  mode = rows_mode(cur, mode)
  return function()
    local row, message = rows_fetch(cur, {}, mode)
    if row == nil and message ~= nil then error(message, 0) end
    return row
  end
end

-- The statements of asynchronous connections: execute waits through the waiter.
local execute_step, blocking_execute = steps.statement_execute, blocking.statement_execute
function steps.statement.execute(stmt, ...)
  local conn, wait, fd, events, timeout = execute_step(stmt, ...)
  if conn == false then return blocking_execute(stmt, ...) end
  if wait then
    if not protected then
      return statement_results_after(stmt, conn, go_on(conn, (wait(fd, events, timeout))))
    end
    return statement_results_after(stmt, conn, wait_and_go_on(conn, wait, fd, events, timeout))
  end
  return finish(conn)
end

-- stmt:results(...): waits through the waiter while the statement runs and its results come;
-- the loop's steps then only hand them out.
local results_step, blocking_results = steps.statement_results, blocking.statement_results
function steps.statement.results(stmt, ...)
  local conn, wait, fd, events, timeout = results_step(stmt, ...)
  if conn == false then return blocking_results(stmt, ...) end
  if wait then drive(conn, wait, fd, events, timeout) end
  return finish(conn)
end
