-- Bad input: every function and method of the module called with random receivers and
-- arguments, and random bytes sent as SQL. Every call must end in a normal result, nil plus an
-- "Ostrel: " message, or a Lua error; the process must never crash, and the server must stay
-- usable afterwards.
--
-- The runs are seeded and reproducible: OSTREL_FUZZ_SEED picks the seed (the seed in use is
-- printed at the start, so a crash log names it), OSTREL_FUZZ_CALLS the most calls per run and
-- OSTREL_FUZZ_SECONDS the most processor seconds per run, whichever limit comes first.
local ostrel = require "ostrelmysql"
local fixtures = require "support.fixtures"
local settings = fixtures.settings

local seed = math.floor(tonumber(os.getenv("OSTREL_FUZZ_SEED")) or 20240229)
if seed < 1 or seed > 2147483646 then seed = seed % 2147483646 + 1 end
local max_calls = tonumber(os.getenv("OSTREL_FUZZ_CALLS")) or 30000
local max_seconds = tonumber(os.getenv("OSTREL_FUZZ_SECONDS")) or 1.5

local unpack = table.unpack or unpack

-- The values of a call with their count, trailing nils included.
local function pack(...)
  return { n = select("#", ...), ... }
end

-- Park-Miller generator: the same sequence under every Lua version (math.random is not), exact
-- in doubles and in 5.3's integers alike.
local function generator(start)
  local state = start
  local rng = {}
  function rng.int(n)  -- 1..n
    state = (state * 16807) % 2147483647
    return state % n + 1
  end
  function rng.chance(percent)
    return rng.int(100) <= percent
  end
  function rng.pick(list)
    return list[rng.int(#list)]
  end
  function rng.bytes(length, low, high)
    local out = {}
    for i = 1, length do out[i] = string.char(low + rng.int(high - low + 1) - 1) end
    return table.concat(out)
  end
  return rng
end

-- A short printable form of a value, for failure messages.
local function show(v)
  if type(v) == "string" then
    local text = ("%q"):format(v:sub(1, 40)):gsub("\r", "\\r"):gsub("%c", function(c)
      return ("\\%d"):format(c:byte())
    end)
    return #v > 40 and text .. ("..(%d bytes)"):format(#v) or text
  end
  local ok, text = pcall(tostring, v)
  return ok and text or type(v)
end

local function show_call(name, args)
  local parts = {}
  for i = 1, args.n do parts[i] = show(args[i]) end
  return name .. "(" .. table.concat(parts, ", ") .. ")"
end

local function is_closed(obj)
  return tostring(obj):find("(closed)", 1, true) ~= nil
end

local function kind_of(v)
  if type(v) ~= "userdata" then return nil end
  local ok, text = pcall(tostring, v)
  if not ok then return nil end
  return (text:match("^MySQL (%a+) %("))
end

local function trap()
  error("fuzz trap", 2)
end

-- Leaves garbage whose finalizer closes obj: with the collector working constantly, it runs at
-- some allocation inside the next call, perhaps in the middle of a method of obj itself.
local function plant_closer(obj)
  fixtures.on_collect(function() obj:close() end)
end

-- Tables whose every metamethod raises: the module must never be fooled into running them
-- where it does not mean to, and if it runs one, the error must come out as a Lua error.
local trap_metatable = {
  __index = trap, __newindex = trap, __len = trap, __call = trap, __tostring = trap,
  __concat = trap, __eq = trap, __lt = trap, __le = trap, __unm = trap, __add = trap,
}

local long_text = ("0123456789abcdef"):rep(4096)  -- 64 KiB

-- A host name that can never reach a network: its first label is longer than DNS allows, so the
-- resolver fails before it sends anything.
local unresolvable_host = ("x"):rep(70)

local function credentials_pool()
  return { settings.database, settings.user, settings.password or "", "ostrel_test" }
end

-- Statements the call fuzzer may pass to execute: all read-only.
local sql_pool = {
  "SELECT 1", "SELECT NULL, 'a\0b', 2.5", "SELECT 1 AS a, 2 AS a", "DO 1", "", "\0",
  "SELECT seq FROM seq_1_to_300", "SELECT * FROM fuzz_no_such_table", "SHOW TABLES",
  "SELECT 1 WHERE 0", "SELECT", "SELECT 'h\195\169llo' AS `\195\169`", "SET @fuzz = 1",
  "SELECT @fuzz", "SELECT 1;SELECT 2",
}

-- The live objects of the call fuzzer: open ones of each class, some closed ones, and a weak
-- set of every object any call produced, so the run can close what the collector has not.
local function new_world()
  local world = { produced = setmetatable({}, { __mode = "k" }) }

  function world.note(v)
    if kind_of(v) then world.produced[v] = true end
    return v
  end

  function world.env()
    if world.open_env == nil or is_closed(world.open_env) then
      world.open_env = world.note(ostrel.mysql())
    end
    return world.open_env
  end

  function world.conn()
    if world.open_conn == nil or is_closed(world.open_conn) then
      world.open_conn = world.note(assert(world.env():connect(settings.database, settings.user,
        settings.password, settings.host, settings.port)))
    end
    return world.open_conn
  end

  function world.cursor()
    if world.open_cursor == nil or is_closed(world.open_cursor) then
      world.open_cursor = world.note(assert(world.conn():execute(
        "SELECT seq AS n, NULL AS z, REPEAT('x', seq) AS s FROM seq_1_to_50")))
    end
    return world.open_cursor
  end

  local closed_env = ostrel.mysql()
  closed_env:close()
  local closed_conn = world.conn()
  world.open_conn = nil
  local closed_cursor = world.cursor()
  world.open_cursor = nil
  closed_cursor:close()
  closed_conn:close()
  world.closed = { environment = closed_env, connection = closed_conn, cursor = closed_cursor }

  function world.close_all()
    for obj in pairs(world.produced) do
      if kind_of(obj) == "cursor" then obj:close() end
    end
    for obj in pairs(world.produced) do
      if kind_of(obj) ~= "cursor" then obj:close() end
    end
  end

  return world
end

-- One random value of any kind the module might be handed.
local function random_value(rng, world)
  local choice = rng.int(13)
  if choice == 1 then
    return rng.pick({ true, false })
  elseif choice == 2 then
    return rng.pick({ 0, 1, -1, 2, 3, 0.5, -2.5, 2 ^ 31 - 1, 2 ^ 31, 2 ^ 32 + 5, 2 ^ 53,
                      2 ^ 63, -2 ^ 63, 1e308, -1e308, 1e-308, -0.0, 0 / 0, 1 / 0, -1 / 0 })
  elseif choice == 3 then
    return rng.pick({ "", "n", "a", "na", "an", "x", "\0", "n\0a", "\0a", "A", "N",
                      "\255\254\253", "\237\160\128", "\192\128", long_text, "utf8mb4",
                      "latin1", "binary", "1", "0x10", " 42 ", "nan", "inf" })
  elseif choice == 4 then
    -- Random bytes that start with a byte no statement can start with (see the SQL fuzzer).
    return "\255" .. rng.bytes(rng.int(40) - 1, 0, 255)
  elseif choice == 5 then
    return rng.pick(sql_pool)
  elseif choice == 6 then
    return rng.pick(credentials_pool())
  elseif choice == 7 then
    local t = rng.pick({ {}, { 1, 2, 3 }, { n = 1, a = "x" } })
    if rng.chance(50) then setmetatable(t, trap_metatable) end
    return t
  elseif choice == 8 then
    return rng.pick({ function() end, trap, print, coroutine.create(function() end),
                      coroutine.wrap(function() end) })
  elseif choice == 9 then
    local foreign = { io.stdout, ostrel }
    if newproxy then foreign[#foreign + 1] = newproxy(true) end
    return rng.pick(foreign)
  elseif choice == 10 then
    return rng.pick({ world.closed.env, world.closed.connection, world.closed.cursor })
  elseif choice == 11 then
    return rng.pick({ world.env, world.conn, world.cursor })()
  elseif choice == 12 then
    -- The cursor's own column tables as a fetch target, or anything else.
    local cur = world.cursor()
    return rng.pick({ cur:getcolnames(), cur:getcoltypes() })
  end
  return nil
end

-- Where connect may point: loopback hosts, names that fail before any lookup, values that are
-- not strings at all, and only ports on this machine's loopback address.
local function connect_arguments(rng, world, args)
  for i = 2, 4 do
    if rng.chance(60) then
      args[i] = rng.pick(credentials_pool())
    else
      args[i] = random_value(rng, world)
    end
  end
  if rng.chance(40) then
    -- The right credentials with at most one of them changed, so some connects succeed.
    args[2], args[3], args[4] = settings.database, settings.user, settings.password
    if rng.chance(50) then args[rng.int(3) + 1] = random_value(rng, world) end
  end
  local host = rng.pick({ "127.0.0.1", "127.0.0.1", "nil", "localhost", unresolvable_host, "",
                          "127.0.0.1\0evil", true, {}, settings.host })
  if host == "nil" then host = nil end
  args[5] = host
  if host == "127.0.0.1" then
    args[6] = rng.pick({ settings.port, settings.port, 1, tostring(settings.port),
                         settings.port + 0.5, "port", {}, false })
  elseif rng.chance(50) then
    args[6] = settings.port
  end
  args.n = rng.int(3) + 4
  if host ~= "127.0.0.1" and args.n < 6 then args.n = 6 end
end

-- Arguments of the right type for the methods that take one.
local argument_hints = {
  ["connection:execute"] = sql_pool,
  ["connection:escape"] = { "", "it's", "a\0b\\\"'\26", "\255\254", long_text },
  ["connection:setcharset"] = { "utf8mb4", "latin1", "binary", "utf8", "", "no_such_set" },
  ["connection:setautocommit"] = { true, false },
  ["cursor:fetch"] = { {}, {}, setmetatable({}, trap_metatable), { "kept", x = 1 } },
}

-- Every function and method, as a user can reach it.
local function targets(world)
  local list = { { "ostrel.mysql", ostrel.mysql }, { "tostring", tostring } }
  local samples = { environment = world.env(), connection = world.conn(), cursor = world.cursor() }
  local methods = {
    environment = { "close", "connect" },
    connection = { "close", "execute", "commit", "rollback", "setautocommit", "escape",
                   "getlastautoid", "ping", "setcharset" },
    cursor = { "close", "getcolnames", "getcoltypes", "fetch", "numrows" },
  }
  for kind, names in pairs(methods) do
    for _, name in ipairs(names) do
      list[#list + 1] = { kind .. ":" .. name, samples[kind][name], kind }
    end
    list[#list + 1] = { kind .. ".__tostring", samples[kind].__tostring, kind }
    list[#list + 1] = { kind .. ".__gc", samples[kind].__gc, kind }
  end
  table.sort(list, function(a, b) return a[1] < b[1] end)  -- pairs order is not reproducible
  return list
end

-- Checks one call's outcome; returns a complaint, or nil when the outcome is allowed.
local function judge(name, ok, results)
  if not ok then
    if type(results[1]) ~= "string" then
      return "raised a non-string error: " .. show(results[1])
    end
    return nil
  end
  local first = results[1]
  if first == nil and results.n >= 2 and not name:find("fetch", 1, true) then
    if type(results[2]) ~= "string" or not results[2]:find("^Ostrel: ") then
      return "nil without an Ostrel message: " .. show(results[2])
    end
  end
  if name:find(":close$") or name:find("%.__gc$") then
    if type(first) ~= "boolean" then return "close returned " .. show(first) end
  elseif name:find("%.__tostring$") then
    if type(first) ~= "string" or not first:find("^MySQL %a+ %(") then
      return "tostring returned " .. show(first)
    end
  end
  return nil
end

describe("fuzzing", function()
  fixtures.guard(before_each, after_each)

  io.stderr:write(("fuzz: seed %d (set OSTREL_FUZZ_SEED to change it)\n"):format(seed))

  -- Fails with the seed and the call, so the run can be repeated.
  local function fuzz(label, body)
    local started = os.clock()
    local calls, last = 0, "(none)"
    local function budget_left()
      return calls < max_calls and os.clock() - started < max_seconds
    end
    local function step(description)
      calls, last = calls + 1, description
    end
    local ok, err = xpcall(function() body(budget_left, step) end, debug.traceback)
    io.stderr:write(("fuzz: %s: %d calls, seed %d\n"):format(label, calls, seed))
    if not ok then
      error(("%s, seed %d, call %d: %s\n  %s"):format(label, seed, calls, last, tostring(err)), 0)
    end
  end

  local function fresh_connection_works()
    local conn, env = fixtures.connect()
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    conn:close()
    env:close()
  end

  it("survives every function and method called with random receivers and arguments", function()
    local rng = generator(seed)
    local world = new_world()
    finally(world.close_all)
    local list = targets(world)
    local receivers = {
      environment = world.env, connection = world.conn, cursor = world.cursor,
    }
    fuzz("calls", function(budget_left, step)
      while budget_left() do
        local target = rng.pick(list)
        local name, fn, kind = target[1], target[2], target[3]
        local args = { n = rng.int(4) - 1 }
        if rng.chance(5) then args.n = rng.int(8) end
        for i = 1, args.n do args[i] = random_value(rng, world) end
        if kind then
          args.n = math.max(args.n, 1)
          local roll = rng.int(100)
          if roll <= 65 then
            args[1] = receivers[kind]()
          elseif roll <= 80 then
            args[1] = world.closed[kind]
          end
        end
        if name == "environment:connect" then
          connect_arguments(rng, world, args)
        elseif argument_hints[name] and rng.chance(60) then
          -- Mostly the kind of argument the method wants, so calls get past the checks.
          args[2] = rng.pick(argument_hints[name])
          if name == "cursor:fetch" and rng.chance(70) then
            args[3] = rng.pick({ "n", "a", "na", "", "x", "\0a", "an" })
          end
          args.n = math.max(args.n, name == "cursor:fetch" and 3 or 2)
        end
        step(show_call(name, args))

        local closer = rng.chance(8)
        if closer then
          local victim = rng.pick({ args[1], args[1], world.env(), world.conn(), world.cursor() })
          if kind_of(victim) then plant_closer(victim) end
          collectgarbage("setpause", 0)
          collectgarbage("setstepmul", 1000)
        end
        local outcome
        if rng.chance(10) then
          -- The same call from another Lua thread: the module must use the state it is given.
          outcome = pack(coroutine.wrap(function()
            return pcall(fn, unpack(args, 1, args.n))
          end)())
        else
          outcome = pack(pcall(fn, unpack(args, 1, args.n)))
        end
        if closer then
          collectgarbage("setpause", 200)
          collectgarbage("setstepmul", 200)
        end
        local ok, results = outcome[1], pack(unpack(outcome, 2, outcome.n))
        local complaint = judge(name, ok, results)
        if complaint then error(complaint, 0) end
        for i = 1, results.n do world.note(results[i]) end
        -- Keep some of what the calls made: later calls then meet objects from odd paths.
        local made = results[1]
        local made_kind = ok and kind_of(made)
        if made_kind and not is_closed(made) and rng.chance(30) then
          if made_kind == "environment" then world.open_env = made
          elseif made_kind == "connection" then world.open_conn = made
          else world.open_cursor = made end
        end
        if rng.chance(1) then collectgarbage() end
      end
    end)
    world.close_all()
    fresh_connection_works()
  end)

  -- Random statements. A statement made of random bytes could in theory spell a command that
  -- changes something; each one is sent either after "SELECT " or starting with a byte at or
  -- above 0x80, which no statement, comment or keyword can start with, so the server can only
  -- read it as a query or reject it.
  local select_tokens = {
    "1", "-1", "0", "2.5", "1e308", "-9223372036854775808", "18446744073709551615", "NULL",
    "'a'", "'\\0'", "'it''s'", "'unterminated", "\"d\"", "`c`", "0x", "0xFF", "X'00ff'",
    "b'101'", "_utf8mb4'\195\169'", "_latin1'\233'", "_binary'\0\255'", ",", ",", "(", ")",
    "+", "-", "*", "/", "AND", "OR", "NOT", "IS", "=", "<=>", "AS", "x", "CAST(", "AS CHAR)",
    "AS BINARY)", "CONVERT(", "USING latin1)", "USING utf8mb4)", "CONCAT(", "REPEAT('x', 70)",
    "LENGTH(", "UNION SELECT", "UNION ALL SELECT", "FROM DUAL", "FROM seq_1_to_20", "WHERE",
    "GROUP BY 1", "ORDER BY 1", "LIMIT", "LIMIT 0", "HAVING", "/*", "*/", "-- ", "#", "\n",
    ";", "\0", "?", "@fuzz", "@@version", "DATABASE()", "CONNECTION_ID()", "SLEEP(0)", "NOW(6)",
    "CURDATE()", "DATE '2024-02-29'", "TIME '-838:59:59'", "JSON_OBJECT('k',", "NULLIF(",
    "COALESCE(", "CHAR(0)", "CHAR(255)", "UNHEX('00')", "'\255\254'", "\237\160\128",
    "(SELECT 1)", "(SELECT seq FROM seq_1_to_3)", "EXISTS", "IN (1,2)", "BETWEEN 1 AND 2",
  }

  local function random_statement(rng)
    local roll = rng.int(100)
    if roll <= 45 then
      local parts = {}
      for i = 1, rng.int(12) do parts[i] = rng.pick(select_tokens) end
      return "SELECT " .. table.concat(parts, " ")
    elseif roll <= 55 then
      local columns = {}
      for i = 1, rng.int(400) do columns[i] = rng.pick({ "1", "NULL", "'v'", "2.5" }) end
      return "SELECT " .. table.concat(columns, ",")
    end
    local bytes = rng.bytes(rng.int(120) - 1, 0, 255)
    if roll <= 58 then bytes = bytes:rep(rng.int(600)) end  -- up to some 70 KiB
    if rng.chance(50) then return "SELECT " .. bytes end
    return rng.bytes(1, 128, 255) .. bytes
  end

  local function check_usable(conn)
    local cur, err = conn:execute("SELECT 1")
    assert(cur, err)
    local value = cur:fetch()
    cur:close()
    if value ~= "1" then error("SELECT 1 gave " .. show(value), 0) end
  end

  it("keeps the connection usable after random bytes sent as SQL", function()
    local rng = generator(seed)
    local conn, env = fixtures.connect()
    finally(function()
      conn:close()
      env:close()
    end)
    fuzz("statements", function(budget_left, step)
      while budget_left() do
        local sql = random_statement(rng)
        step("execute(" .. show(sql) .. ")")
        local results = pack(pcall(conn.execute, conn, sql))
        local ok, first, second = results[1], results[2], results[3]
        if not ok then error("raised: " .. show(first), 0) end
        if first == nil then
          if type(second) ~= "string"
            or not (second:find("^Ostrel: Error executing query%. MySQL: ")
                    or second:find("^Ostrel: Error retrieving result%. MySQL: ")) then
            error("failure without the execute message: " .. show(second), 0)
          end
          check_usable(conn)
        elseif type(first) == "number" then
          if first < 0 or first ~= math.floor(first) then error("count " .. show(first), 0) end
        else
          if kind_of(first) ~= "cursor" then error("returned " .. show(first), 0) end
          local names = first:getcolnames()
          local rows = first:numrows()
          local seen = 0
          local mode = rng.pick({ "n", "a", "na", false })
          while true do
            local row
            if mode then row = first:fetch({}, mode) else row = first:fetch() end
            if row == nil and (mode or seen == rows) then break end
            seen = seen + 1
            if seen > rows then error("more rows than numrows " .. rows, 0) end
          end
          if seen ~= rows then error(("fetched %d of %d rows"):format(seen, rows), 0) end
          if #names ~= #first:getcoltypes() then error("names and types differ in count", 0) end
          first:close()
          if rng.chance(10) then check_usable(conn) end
        end
      end
    end)
    check_usable(conn)
    conn:close()
    env:close()
    fresh_connection_works()
  end)
end)
