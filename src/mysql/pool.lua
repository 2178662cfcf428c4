-- SPDX-License-Identifier: MIT
-- Pools of connections, built into the module and run once as it loads (pool.cpp), after the
-- layer of asynchronous connections: env:pool(options) and the methods of the pool class. The
-- policy lives here (which node, which connection, when to retry); everything that touches a
-- client handle is a method of the connection, so it runs as a call of its family.
--
-- A pool keeps its idle connections per node, newest last, and the ones handed out in a table
-- with weak keys: a connection that is never released and collected frees its slot (its own
-- finalizer closes it). A state never refers to its pool object, so a pool nobody holds is
-- collected, and its finalizer closes what it still had. The usual acquire and release of a
-- run (a fresh idle connection taken, a settled one kept as it is) are single steps in C, which
-- read the state where it says; whatever else a case needs, they leave to the functions here.
-- The connection those steps kept last may wait in a slot of C's (the hot one, pool.cpp): every
-- function here that reads the idle lists or the handed-out table first folds it back (fold).
local class, steps, environment, variant = ...

local error, ipairs, pairs, pcall, select, setmetatable, tonumber, tostring, type = error,
    ipairs, pairs, pcall, select, setmetatable, tonumber, tostring, type
local floor, remove, huge = math.floor, table.remove, math.huge
local unpack = table.unpack or unpack
local new_pool, mark_closed, is_pool = steps.new, steps.mark, steps.is
local count_open, keys, sqlstate_of = steps.count_open, steps.keys, steps.sqlstate
local quick_take, quick_keep = steps.take, steps.keep  -- the usual acquire, release: one step
local rethrow = steps.rethrow
local standing, now, check_options, argument_error = steps.standing, steps.now,
    steps.check_options, steps.argument_error
local signal_new, signal_raise, signal_clear, signal_close = steps.signal_new,
    steps.signal_raise, steps.signal_clear, steps.signal_close
local facts_new, set_down = steps.facts_new, steps.set_down
local fold = steps.fold  -- the hot connection back among the idle ones (pool.cpp)
local connect = environment.connect  -- the layer's, which drives an asynchronous connect

-- Where a coroutine can yield inside pcall; under Lua 5.1 an asynchronous pool calls the user's
-- functions unprotected (a connection that an error leaves out is freed when collected).
local yields_in_pcall = coroutine.wrap(function()
  return pcall(coroutine.yield, true)
end)()

local states = setmetatable({}, { __mode = "k" })  -- pool -> its state
-- The functions run and transaction were given and found to be functions: a lookup here is
-- cheaper than asking type() on every call.
local functions = setmetatable({}, { __mode = "k" })

-- Error numbers after which a connection is not used again: the session is gone or unusable.
local connection_level = {
  [1047] = true,  -- ER_UNKNOWN_COM_ERROR: a Galera node that is not ready (non-primary)
  [1053] = true,  -- ER_SERVER_SHUTDOWN
  [1927] = true,  -- ER_CONNECTION_KILLED
  [2006] = true,  -- CR_SERVER_GONE_ERROR
  [2013] = true,  -- CR_SERVER_LOST
  [2027] = true,  -- CR_MALFORMED_PACKET
  [2055] = true,  -- CR_SERVER_LOST_EXTENDED
  [4031] = true,  -- ER_CLIENT_INTERACTION_TIMEOUT
}
-- Error numbers of a conflict, after which the transaction can run again.
local conflict = { [1213] = true, [1205] = true }
-- A call past call_timeout: its session was ended (a COMMIT's outcome is then unknown), but the
-- node need not be down (its idle connections are kept).
local timed_out_code = 3024

local outcome_unknown_code, outcome_unknown_sqlstate = 8007, "08007"
local outcome_unknown_message =
    "Ostrel: Transaction outcome unknown: the connection failed during COMMIT. MySQL: "

local pool_fields = {
  hosts = true, balance = true, size = true, idle = true, ping_after = true,
  acquire_timeout = true, down_for = true, check = true, reset = true,
}

local receiver  -- the env of the env:pool call being read

local function field_error(name, message)
  argument_error(receiver, 2, "option '" .. name .. "': " .. message)
end

local function type_error(name, expected, value)
  field_error(name, expected .. " expected, got " .. type(value))
end

local function seconds_field(options, name, default, above_zero)
  local value = options[name]
  if value == nil then return default end
  if type(value) ~= "number" then type_error(name, "number", value) end
  if above_zero and not (value > 0) or not (value >= 0) or value == 1 / 0 then
    field_error(name, above_zero and "a number of seconds above 0 expected"
                                 or "a number of seconds from 0 up expected")
  end
  return value
end

-- "host", "host:port" or {host=, port=, socket=} as a node.
local function read_node(given, index, defaults)
  local label = "hosts[" .. index .. "]"
  local host, port, socket
  if type(given) == "string" then
    local h, p = given:match("^([^:]*):(%d+)$")
    if h then
      host, port = h, tonumber(p)
    else
      host = given
    end
    if host == "" or host:find("\0", 1, true) then field_error(label, "a host name expected") end
  elseif type(given) == "table" then
    host, port, socket = given.host, given.port, given.socket
    for key in pairs(given) do
      if key ~= "host" and key ~= "port" and key ~= "socket" then
        field_error(label, "unknown field '" .. tostring(key) .. "'")
      end
    end
    if host ~= nil and type(host) ~= "string" then type_error(label .. ".host", "string", host) end
    if socket ~= nil and type(socket) ~= "string" then
      type_error(label .. ".socket", "string", socket)
    end
    if port ~= nil and type(port) ~= "number" then type_error(label .. ".port", "number", port) end
  else
    type_error(label, "string or table", given)
  end
  if port ~= nil and not (port >= 0 and port <= 65535 and port == floor(port)) then
    field_error(label, "port must be an integer from 0 to 65535")
  end
  local options = {}
  for key, value in pairs(defaults) do options[key] = value end
  options.host, options.port, options.socket = host, port, socket
  local name = host or socket or "localhost"
  if port then name = name .. ":" .. port end
  -- free: its idle connections, oldest first; since: when each was released (also at [1] and
  -- [2], where the quick steps read them). Neither is ever replaced.
  local free, since = {}, {}
  return { free, since, options = options, name = name, free = free, since = since,
           index = index, down_until = 0 }
end

-- env:pool(options) -> pool. Every field is checked before anything connects.
function environment.pool(env, options)
  receiver = env
  if type(options) ~= "table" then
    argument_error(env, 2, "table expected, got " .. type(options))
  end
  local connect_options = {}
  for key, value in pairs(options) do
    if not pool_fields[key] then connect_options[key] = value end
  end
  check_options(env, connect_options)  -- raises what env:connect would raise of them
  local size = options.size
  if size == nil then
    size = 10
  elseif type(size) ~= "number" then
    type_error("size", "number", size)
  elseif not (size >= 1 and size == floor(size) and size < 2 ^ 31) then
    field_error("size", "a whole number from 1 up expected")
  end
  local balance = options.balance
  if balance == nil then
    balance = "first"
  elseif type(balance) ~= "string" then
    type_error("balance", "string", balance)
  elseif balance ~= "first" and balance ~= "round_robin" then
    field_error("balance", "'first' or 'round_robin' expected")
  end
  local check = options.check
  if check ~= nil and check ~= "galera" and type(check) ~= "function" then
    field_error("check", "'galera' or a function expected, got " ..
                (type(check) == "string" and "'" .. check .. "'" or type(check)))
  end
  local reset = options.reset
  if reset == nil then
    reset = true
  elseif type(reset) ~= "boolean" then
    type_error("reset", "boolean", reset)
  end
  -- Where the quick steps (pool.cpp) read them: [1] the facts they decide by, [2] out (each
  -- handed-out connection, and the hot one, to the index of its node), [3] the hot connection
  -- (false: none), and node i, its free and its since at [3i + 1], [3i + 2] and [3i + 3].
  local nodes, out = {}, setmetatable({}, { __mode = "k" })
  local state = {
    false, out, false,
    env = env, size = size, balance = balance, check = check, reset = reset,
    idle = seconds_field(options, "idle", 60),
    ping_after = seconds_field(options, "ping_after", 5),
    acquire_timeout = seconds_field(options, "acquire_timeout", 10, true),
    down_for = seconds_field(options, "down_for", 5),
    async = connect_options.async == true, queue = {},
    waiter = connect_options.waiter, cancel = connect_options.cancel,
    nodes = nodes, out = out,
    mine = setmetatable({}, { __mode = "k" }), closed = false,
    created = 0, opening = 0, closed_count = 0, retries = 0, waiting = 0,
    last_sqlstate = "00000",
  }
  -- Whether the user's functions run under pcall.
  state.protected = not state.async or yields_in_pcall
  local hosts = options.hosts
  if hosts == nil then
    local node = read_node({ host = connect_options.host, port = connect_options.port,
                             socket = connect_options.socket }, 1, connect_options)
    state.nodes[1] = node
  else
    if type(hosts) ~= "table" then type_error("hosts", "table", hosts) end
    if hosts[1] == nil then field_error("hosts", "a list of at least one node expected") end
    for key in pairs(hosts) do
      if type(key) ~= "number" or key < 1 or key > #hosts or key ~= floor(key) then
        field_error("hosts", "a list of at least one node expected")
      end
    end
    for i = 1, #hosts do state.nodes[i] = read_node(hosts[i], i, connect_options) end
  end
  state.count, state.round_robin = #state.nodes, balance == "round_robin"
  -- The facts (state.facts): stalled (closed, or acquires waiting in the queue: the quick steps
  -- step aside), as_is (neither stalled nor resetting, so a release may keep a settled
  -- connection as it is), sweep_at (no idle connection is due for closing before this: a lower
  -- bound; huge: none is idle), next_node (the node an acquire tries first), last_code (of the
  -- last acquire or transaction), and each node's down_until (set_down).
  local facts = facts_new(state.count, state.protected, state.round_robin, state.ping_after,
                          state.idle, not reset, not state.async)
  state[1], state.facts = facts, facts
  for i, node in ipairs(nodes) do
    state[3 * i + 1], state[3 * i + 2], state[3 * i + 3] = node, node.free, node.since
  end
  -- Its user table: quick_take and quick_keep find the state there. Of the class's variant,
  -- whose run is the Lua one, when run must be Lua (see class.run).
  local pool = new_pool(state, state.async and not yields_in_pcall)
  states[pool] = state
  return pool
end

local function state_of(pool)
  local state = states[pool]
  if state == nil then
    argument_error(pool, 1, "MySQL pool expected, got " .. (is_pool(pool) and "a closed pool" or type(pool)))
  end
  return state
end

local function fail(state, message, code, sqlstate)
  state.facts.last_code, state.last_sqlstate = code or 2000, sqlstate or "HY000"
  return nil, message
end

-- Closes conn and counts it; never raises.
local function forget(state, conn)
  if standing(conn) ~= "closed" then pcall(conn.close, conn) end
  state.closed_count = state.closed_count + 1
end

-- The connections handed out and not yet released that are still open.
-- (Counted in C: a walk here could run a finalizer that changes the table under it.)
local function in_use(state)
  fold(state)
  return count_open(state.out)
end

local function idle_count(state)
  fold(state)
  local n = 0
  for _, node in ipairs(state.nodes) do n = n + #node.free end
  return n
end

-- A sweep is due from a millisecond before the oldest idle connection has been idle for
-- `idle` seconds: early rather than late, whatever the rounding (the sweep itself decides).
local early = 1e-3

-- Notes when the next sweep is due, after idle ones were closed.
local function note_sweep(state)
  fold(state)
  local oldest = huge
  for _, node in ipairs(state.nodes) do
    local since = node.since[1]
    if since and since < oldest then oldest = since end
  end
  state.facts.sweep_at = oldest + state.idle - early
end

-- Notes whether the quick paths must step aside: the pool is closed or acquires wait.
local function note_stalled(state)
  local stalled = state.closed or state.queue[1] ~= nil
  local facts = state.facts
  facts.stalled, facts.as_is = stalled, not stalled and not state.reset
end

-- Closes the idle connections kept longer than `idle`, and every idle one of node if given.
local function sweep(state, t, node_down)
  fold(state)
  for _, node in ipairs(state.nodes) do
    local free, since = node.free, node.since
    if node == node_down then
      while free[1] do
        since[#free] = nil
        forget(state, remove(free))
      end
    elseif free[1] and t - since[1] >= state.idle then
      while free[1] and t - since[1] >= state.idle do
        remove(since, 1)
        forget(state, remove(free, 1))
      end
    end
  end
  note_sweep(state)
end

-- Keeps conn idle on node, released at t (now).
local function keep(state, node, conn, t)
  fold(state)
  local free = node.free
  local last = #free + 1
  free[last], node.since[last] = conn, t
  local facts = state.facts
  if facts.sweep_at == huge then facts.sweep_at = t + state.idle - early end
end

-- The oldest idle connection of any node closed, to make room; false when there is none.
local function close_oldest(state)
  fold(state)
  local oldest, from
  for _, node in ipairs(state.nodes) do
    local since = node.since[1]
    if node.free[1] and (oldest == nil or since < oldest) then oldest, from = since, node end
  end
  if not from then return false end
  remove(from.since, 1)
  forget(state, remove(from.free, 1))
  return true
end

local function galera_check(conn)
  local cur, err = conn:execute(
      "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state')")
  if not cur then return nil, err end
  local values = {}
  while true do
    local name, value = cur:fetch()
    if name == nil then break end
    values[name:lower()] = value
  end
  cur:close()
  if values.wsrep_ready == "ON" and values.wsrep_local_state == "4" then return true end
  if values.wsrep_ready == nil then return nil, "Ostrel: the node is not a Galera node" end
  return nil, "Ostrel: the node is not ready: wsrep_ready = " .. tostring(values.wsrep_ready) ..
      ", wsrep_local_state = " .. tostring(values.wsrep_local_state)
end

-- Calls fn(...) and returns true and its results, or false and the error; unprotected where a
-- yield inside pcall is impossible and the pool is asynchronous.
local function call(state, fn, ...)
  if state.async and not yields_in_pcall then return true, fn(...) end
  return pcall(fn, ...)
end

local function pack(...) return { n = select("#", ...), ... } end

local function strip(message)
  message = tostring(message)
  return (message:gsub("^Ostrel: ", ""))
end

-- A new connection to node that passed the check, or nil and the failure.
local function open_on(state, node)
  state.opening = state.opening + 1
  local conn, err = connect(state.env, node.options)
  state.opening = state.opening - 1
  if not conn then
    local code, sqlstate = state.env:getlasterror()
    return nil, err, code, sqlstate
  end
  local check = state.check
  if check ~= nil then
    local ok, good, why
    if check == "galera" then
      ok, good, why = call(state, galera_check, conn)
    else
      ok, good, why = call(state, check, conn)
    end
    if not ok then
      pcall(conn.close, conn)
      rethrow(good)
    end
    if not good then
      pcall(conn.close, conn)
      return nil, why ~= nil and tostring(why) or "Ostrel: the pool's check refused the node",
          1047, "08S01"
    end
  end
  state.created = state.created + 1
  state.mine[conn] = true
  return conn
end

-- An idle connection of node ready to be handed out, or nil.
local function take_idle(state, node, t)
  fold(state)
  local free, since = node.free, node.since
  local last = #free
  while last > 0 do
    local conn, released = free[last], since[last]
    free[last], since[last] = nil, nil
    last = last - 1
    local usable = standing(conn) == "open"
    if usable and t - released >= state.ping_after then
      usable = conn:ping() == true
      if state.closed then usable = false end  -- a finalizer closed the pool meanwhile
    end
    if usable then return conn end
    forget(state, conn)
    last = #free  -- a finalizer may have changed the list
  end
end

local function hand_out(state, conn, node)
  fold(state)  -- also forgets what a quick take lent: conn may stand where a collected one was
  state.out[conn] = node.index
  state.facts.last_code = 0
  return conn
end

local function try_acquire(state)
  if state.closed then return fail(state, "Ostrel: the pool is closed") end
  local t = now()
  local facts = state.facts
  if t >= facts.sweep_at then sweep(state, t) end
  local nodes, count = state.nodes, #state.nodes
  local start = 1
  if state.round_robin then
    start = facts.next_node
    facts.next_node = start % count + 1
  end
  local last_node, last_err, last_code, last_sqlstate
  local full = false
  for k = 0, count - 1 do
    local node = nodes[(start - 1 + k) % count + 1]
    if node.down_until <= t then
      local conn = take_idle(state, node, t)
      if conn then return hand_out(state, conn, node) end
      if state.closed then return fail(state, "Ostrel: the pool is closed") end
      if in_use(state) + idle_count(state) + state.opening >= state.size and
          not close_oldest(state) then
        full = true
        break
      end
      local err, code, sqlstate
      conn, err, code, sqlstate = open_on(state, node)
      if conn then
        if state.closed then
          forget(state, conn)
          return fail(state, "Ostrel: the pool is closed")
        end
        node.down_until, node.last_error = 0, nil
        set_down(facts, node.index, 0)
        return hand_out(state, conn, node)
      end
      node.down_until, node.last_error = now() + state.down_for, err
      set_down(facts, node.index, node.down_until)
      sweep(state, t, node)
      last_node, last_err, last_code, last_sqlstate = node, err, code, sqlstate
      t = now()
    elseif last_node == nil and node.last_error then
      last_node, last_err = node, node.last_error
    end
  end
  if full then
    return nil, "full"
  end
  if last_node == nil then
    -- Every node is down and none has failed yet in this pool (cannot happen) or all skipped.
    return fail(state, "Ostrel: no node of the pool could be used")
  end
  return fail(state, "Ostrel: no node of the pool could be used; the last failure (" ..
      last_node.name .. "): " .. strip(last_err), last_code, last_sqlstate)
end

local full_message = "Ostrel: the pool is full: all %d of its connections are in use"
local timeout_message =
    "Ostrel: the pool is full: no connection was released within the acquire timeout (%g s)"

-- Waits through the waiter, behind those that came first, until a release hands this acquire a
-- connection, a slot comes free, the pool closes or acquire_timeout passes.
local function wait_for_connection(state)
  local signal, fd = signal_new()
  if not signal then return fail(state, fd) end
  local ticket = { signal = signal }
  local queue = state.queue
  queue[#queue + 1] = ticket
  state.facts.stalled, state.facts.as_is = true, false
  state.waiting = state.waiting + 1
  local deadline = now() + state.acquire_timeout
  local wait = state.waiter
  local failure, raised
  while ticket.conn == nil and not ticket.closed do
    if ticket.slot then
      ticket.slot = nil
      local conn, err = try_acquire(state)
      if conn then
        ticket.conn = conn
        break
      end
      if err ~= "full" then
        failure = err
        break
      end
    end
    local left = deadline - now()
    if left <= 0 then break end
    -- At least once a second: a connection collected without a release frees its slot unseen.
    if left > 1 then left = 1 end
    if yields_in_pcall then
      local ok, result = pcall(wait, fd, "r", left)
      if not ok then
        raised = result
        break
      end
    else
      wait(fd, "r", left)
    end
    signal_clear(signal)
    if ticket.conn == nil and queue[1] == ticket and not state.closed and
        in_use(state) + idle_count(state) + state.opening < state.size then
      ticket.slot = true
    end
  end
  for i = #queue, 1, -1 do
    if queue[i] == ticket then remove(queue, i) end
  end
  note_stalled(state)
  state.waiting = state.waiting - 1
  if state.cancel then pcall(state.cancel, fd) end
  signal_close(signal)
  local conn = ticket.conn
  if raised then
    if conn then state.out[conn] = nil; forget(state, conn) end
    rethrow(raised)
  end
  if conn then return conn end
  if ticket.closed or state.closed then return fail(state, "Ostrel: the pool is closed") end
  if failure then return nil, failure end
  return fail(state, timeout_message:format(state.acquire_timeout), 2000, "HY000")
end

-- pool:acquire() -> connection | nil, message
local function acquire(pool)
  local conn = quick_take(pool)  -- the usual case, in one step; nil when anything else holds
  if conn then return conn end
  local state = states[pool] or state_of(pool)
  fold(state)
  if state.async and state.queue[1] and not state.closed then
    return wait_for_connection(state)  -- behind those that came first
  end
  local err
  conn, err = try_acquire(state)
  if conn then return conn end
  if err == "full" then
    if state.async then return wait_for_connection(state) end
    return fail(state, full_message:format(state.size), 2000, "HY000")
  end
  return nil, err
end
class.acquire = acquire

-- A slot came free: the first waiter tries it.
local function slot_freed(state)
  local ticket = state.queue[1]
  if ticket then
    ticket.slot = true
    signal_raise(ticket.signal)
  end
end

-- Puts conn back (or closes it) when it is not to be kept as it is; never raises. Returns true.
local function put_back_slowly(state, conn)
  fold(state)
  local node = state.nodes[state.out[conn]]
  state.out[conn] = nil
  local how, code, in_transaction = standing(conn)
  if how ~= "open" or state.closed or connection_level[code] then
    if connection_level[code] and node then sweep(state, now(), node) end
    forget(state, conn)
    slot_freed(state)
    return true
  end
  if in_transaction then
    local ok = conn:rollback()
    if not ok then
      forget(state, conn)
      slot_freed(state)
      return true
    end
  end
  if state.reset then
    local ok = conn:reset()
    if not ok then
      forget(state, conn)
      slot_freed(state)
      return true
    end
  end
  if (in_transaction or state.reset) and (state.closed or standing(conn) ~= "open") then
    -- Closed by a finalizer while the rollback or reset ran.
    forget(state, conn)
    slot_freed(state)
    return true
  end
  local ticket = state.queue[1] and remove(state.queue, 1)
  note_stalled(state)
  if ticket then  -- the first waiter takes it as it is
    hand_out(state, conn, node)
    ticket.conn = conn
    signal_raise(ticket.signal)
    return true
  end
  keep(state, node, conn, now())
  return true
end

-- Puts conn back (or closes it); never raises. Returns true. Kept as it is, in one step, when
-- nothing is to roll back or reset and nobody waits.
local function put_back(state, conn)
  return quick_keep(state, conn) or put_back_slowly(state, conn)
end

-- Whether conn is handed out (not idle, not released).
local function handed_out(state, conn)
  fold(state)
  return state.out[conn] ~= nil
end

-- pool:release(conn) -> true
function class.release(pool, conn)
  local state = state_of(pool)
  if standing(conn) == nil then
    argument_error(pool, 2, "MySQL connection expected, got " .. type(conn))
  end
  if not state.mine[conn] then
    argument_error(pool, 2, "Ostrel: the connection does not come from this pool")
  end
  fold(state)
  if state.out[conn] == nil then
    argument_error(pool, 2, "Ostrel: the connection was released already")
  end
  return put_back(state, conn)
end

-- The end of a run of an asynchronous pool: conn released, then fn's results, or its error
-- raised again.
local function after_run(pool, conn, ok, ...)
  local state = states[pool]
  if not quick_keep(state, conn) then put_back_slowly(state, conn) end
  if not ok then rethrow((...)) end
  return ...
end

-- The same for a blocking pool, in one step: its release never yields.
local finish = steps.finisher(put_back_slowly)

-- Raises the argument error of a function argument that is not a function.
local function check_function(pool, fn)
  if type(fn) ~= "function" then argument_error(pool, 2, "function expected, got " .. type(fn)) end
  functions[fn] = true
end

-- pool:run(fn, ...) -> what fn(conn, ...) returned | nil, message when no connection was had
local function run(pool, fn, ...)
  -- The usual acquire in one step (nil when anything else holds); then true: a blocking pool,
  -- false: an asynchronous one that calls fn under pcall, nil: one that calls it unprotected.
  local conn, blocking = quick_take(pool, fn)
  if blocking then return finish(pool, conn, pcall(fn, conn, ...)) end
  local protected = blocking == false
  if conn == nil then
    local state = states[pool] or state_of(pool)
    check_function(pool, fn)
    local err
    conn, err = acquire(pool)
    if not conn then return nil, err end
    if not state.async then return finish(pool, conn, pcall(fn, conn, ...)) end
    protected = state.protected
  end
  if protected then return after_run(pool, conn, pcall(fn, conn, ...)) end
  return after_run(pool, conn, true, fn(conn, ...))
end
-- Where no coroutine yields inside a pcall (Lua 5.1), a blocking pool's run is a C step whose
-- usual case is whole in C (pool.cpp's run), and the rest this run; an asynchronous pool, whose
-- user's functions yield through the waiter, is of the variant, whose run is this one.
if yields_in_pcall then
  class.run = run
else
  class.run, variant.run = steps.runner(class, variant, run, put_back_slowly), run
end

local function retries_of(pool, opts)
  if opts == nil then return 3 end
  if type(opts) ~= "table" then argument_error(pool, 3, "table expected, got " .. type(opts)) end
  for key in pairs(opts) do
    if key ~= "retries" then
      argument_error(pool, 3, "unknown option '" .. tostring(key) .. "'")
    end
  end
  local retries = opts.retries
  if retries == nil then return 3 end
  if type(retries) ~= "number" then
    argument_error(pool, 3, "option 'retries': number expected, got " .. type(retries))
  end
  if not (retries >= 0 and retries == floor(retries) and retries < 2 ^ 31) then
    argument_error(pool, 3, "option 'retries': a whole number from 0 up expected")
  end
  return retries
end

-- pool:transaction(fn, opts) -> what fn(conn) returned, once committed | nil, message
function class.transaction(pool, fn, opts)
  local state = states[pool] or state_of(pool)
  if not functions[fn] then check_function(pool, fn) end
  local retries = retries_of(pool, opts)
  local attempt = 0
  while true do
    local conn, err = acquire(pool)
    if not conn then return nil, err end
    -- again: the failure to give if no retry is left; nil when the attempt is over.
    local again, raised
    local ok, begin_err = conn:execute("START TRANSACTION")
    local results
    if not ok then
      again = begin_err
    else
      results = pack(call(state, fn, conn))
      if not results[1] then
        raised, again = true, results[2]
      elseif not results[2] then
        again = results[3]
      end
    end
    local _, code = standing(conn)
    if again ~= nil or (results and not results[2]) then
      -- No COMMIT was sent: a conflict, or a connection that failed, is worth another attempt.
      local retry = code and (conflict[code] or connection_level[code]) or standing(conn) ~= "open"
      if handed_out(state, conn) then put_back(state, conn) end
      if not (retry and attempt < retries) then
        if raised then rethrow(again) end
        if ok then return unpack(results, 2, results.n) end
        return nil, again
      end
    else
      local how = standing(conn)
      if how == "closed" or how == "dropped" then
        -- Closed or dropped before COMMIT was sent.
        if handed_out(state, conn) then put_back(state, conn) end
        if attempt >= retries then return nil, "Ostrel: connection is closed" end
      else
        local committed, commit_err = conn:commit()
        if committed then
          if handed_out(state, conn) then put_back(state, conn) end
          return unpack(results, 2, results.n)
        end
        local _, commit_code = standing(conn)
        local commit_sqlstate = sqlstate_of(conn)
        if commit_code and (connection_level[commit_code] or commit_code == timed_out_code) then
          -- COMMIT was sent and no answer came: whether it took effect is not known.
          if handed_out(state, conn) then
            state.out[conn] = nil
            forget(state, conn)
          end
          local text = tostring(commit_err):match("MySQL: (.*)$") or strip(commit_err)
          return fail(state, outcome_unknown_message .. text, outcome_unknown_code,
                      outcome_unknown_sqlstate)
        end
        if handed_out(state, conn) then put_back(state, conn) end
        if not (commit_code and conflict[commit_code] and attempt < retries) then
          return fail(state, commit_err, commit_code, commit_sqlstate)
        end
      end
    end
    attempt = attempt + 1
    state.retries = state.retries + 1
  end
end

-- pool:stats() -> { open, idle, in_use, waiting, created, closed, retries, nodes = {...} }
function class.stats(pool)
  local state = state_of(pool)
  local t = now()
  local busy, idle = in_use(state), idle_count(state)
  local nodes = {}
  for i, node in ipairs(state.nodes) do
    local down = node.down_until > t
    nodes[i] = {
      name = node.name, host = node.options.host, port = node.options.port,
      socket = node.options.socket, idle = #node.free,
      state = down and "down" or "up", retry_in = down and node.down_until - t or nil,
      last_error = node.last_error,
    }
  end
  return {
    open = busy + idle, idle = idle, in_use = busy, waiting = state.waiting,
    created = state.created, closed = state.closed_count, retries = state.retries, nodes = nodes,
  }
end

-- pool:getlasterror() -> error number, SQLSTATE of its last acquire or transaction
function class.getlasterror(pool)
  local state = state_of(pool)
  local code = state.facts.last_code
  if code == 0 then return 0, "00000" end
  return code, state.last_sqlstate
end

-- Closes the idle connections, and with everything also those handed out.
local function shut(pool, everything)
  local state = states[pool]
  mark_closed(pool)  -- first: the quick steps forget it there
  if state == nil or state.closed then return false end
  fold(state)
  state.closed, state.facts.stalled, state.facts.as_is = true, true, false
  local queue = state.queue
  for i = #queue, 1, -1 do
    local ticket = queue[i]
    if ticket then
      ticket.closed = true
      signal_raise(ticket.signal)
    end
  end
  for _, node in ipairs(state.nodes) do
    local free = node.free
    while free[1] do
      node.since[#free] = nil
      forget(state, remove(free))
    end
  end
  if everything then
    local list = keys(state.out)
    for i = 1, #list do
      local conn = list[i]
      if state.out[conn] ~= nil then
        state.out[conn] = nil
        forget(state, conn)
      end
    end
  end
  return true
end

-- pool:close() -> true when this call closed the pool, false if it was closed already
function class.close(pool)
  if not is_pool(pool) then argument_error(pool, 1, "MySQL pool expected, got " .. type(pool)) end
  return shut(pool, false)
end
class.__close = class.close
class.__gc = function(pool) return shut(pool, true) end

-- The variant has every method of the class, its own run aside.
for name, method in pairs(class) do
  if type(method) == "function" and name ~= "__tostring" and name ~= "run" then
    variant[name] = method
  end
end
