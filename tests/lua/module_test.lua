-- The library table and its loading, and what every object shares: its class, its protected
-- metatable, its text form, the check of its receiver and its collection.
local ostrel = require "ostrelmysql"
local fixtures = require "support.fixtures"

local protection = "Ostrel: you're not allowed to get this metatable"

-- One open object of each class; the caller closes them with close_all.
local function one_of_each()
  local conn, env = fixtures.connect()
  local cur = assert(conn:execute("SELECT 1"))
  local st = assert(conn:prepare("SELECT ?"))
  return { env = env, conn = conn, cur = cur, st = st }
end

local function close_all(objects)
  objects.cur:close()
  objects.st:close()
  objects.conn:close()
  objects.env:close()
end

local type_names = {
  env = "MySQL environment",
  conn = "MySQL connection",
  cur = "MySQL cursor",
  st = "MySQL statement",
}

local methods = {
  env = { "close", "connect", "getlasterror" },
  conn = { "close", "execute", "commit", "rollback", "setautocommit", "escape",
           "getlastautoid", "ping", "setcharset", "getlasterror", "prepare", "stream",
           "getinfo", "getwarnings", "reset", "results" },
  cur = { "close", "getcolnames", "getcoltypes", "fetch", "numrows", "getlasterror", "rows",
          "isoutparams" },
  st = { "close", "execute", "executemany", "getlasterror", "results" },
}

-- Runs fn with package.loaded and the global `ostrel` as they are now restored afterwards,
-- also when fn fails.
local function with_loading_state_restored(fn)
  local loaded_ostrel, global_ostrel = package.loaded.ostrel, _G.ostrel
  local loaded_module = package.loaded.ostrelmysql
  local ok, err = pcall(fn)
  package.loaded.ostrel, _G.ostrel = loaded_ostrel, global_ostrel
  package.loaded.ostrelmysql = loaded_module
  assert(ok, err)
end

describe("the library table", function()
  fixtures.guard(before_each, after_each)

  it("holds mysql and the descriptive fields", function()
    assert.equal("function", type(ostrel.mysql))
    assert.equal("Ostrel 2.0.2", ostrel._VERSION)
    assert.equal("4.1.14", ostrel._MYSQLVERSION)
    assert.equal("Ostrel is a simple interface from Lua to a DBMS", ostrel._DESCRIPTION)
    assert.equal("string", type(ostrel._COPYRIGHT))
    assert.matches("^[^\n]+$", ostrel._COPYRIGHT)
  end)

  it("is the global ostrel and both loaded-modules entries", function()
    assert.equal(ostrel, _G.ostrel)
    assert.equal(ostrel, package.loaded.ostrel)
    assert.equal(ostrel, package.loaded.ostrelmysql)
  end)

  it("is reused by a second load, whose objects share the first load's classes", function()
    with_loading_state_restored(function()
      local before = ostrel.mysql()
      package.loaded.ostrelmysql = nil
      local again = require "ostrelmysql"
      assert.equal(ostrel, again)
      assert.equal("Ostrel 2.0.2", again._VERSION)
      local after = again.mysql()
      assert.equal(before.__index, after.__index)
      -- A method of the first load accepts an object of the second.
      assert.is_true(before.close(after))
      assert.is_true(after.close(before))
    end)
  end)

  -- Where loading finds a table already, it fills that table and leaves its entries.
  local preexisting = {
    { "the loaded-modules entry", function(t) package.loaded.ostrel = t end },
    { "the global", function(t) package.loaded.ostrel = nil; _G.ostrel = t end },
  }
  for _, case in ipairs(preexisting) do
    it("fills a table that " .. case[1] .. " already holds, keeping its entries", function()
      with_loading_state_restored(function()
        local t = { kept = "yes" }
        case[2](t)
        package.loaded.ostrelmysql = nil
        local lib = require "ostrelmysql"
        assert.equal(t, lib)
        assert.equal(t, package.loaded.ostrel)
        assert.equal("yes", t.kept)
        assert.equal("Ostrel 2.0.2", t._VERSION)
        assert.equal("4.1.14", t._MYSQLVERSION)
        assert.equal(ostrel._DESCRIPTION, t._DESCRIPTION)
        assert.equal(ostrel._COPYRIGHT, t._COPYRIGHT)
        local env = t.mysql()
        assert.is_true(ostrel.mysql().close(env))  -- still the one environment class
      end)
    end)
  end

  it("refuses to load over a global ostrel that is not a table", function()
    with_loading_state_restored(function()
      package.loaded.ostrel = nil
      _G.ostrel = 42
      package.loaded.ostrelmysql = nil
      local ok, err = pcall(require, "ostrelmysql")
      assert.is_false(ok)
      assert.matches("name conflict for module 'ostrel'", err, 1, true)
      assert.equal(42, _G.ostrel)
    end)
  end)

  it("loads under a strict-globals _G that raises on reading an undeclared global", function()
    with_loading_state_restored(function()
      package.loaded.ostrel = nil
      rawset(_G, "ostrel", nil)
      package.loaded.ostrelmysql = nil
      local saved = getmetatable(_G)
      setmetatable(_G, {
        __index = function(_, name) error("undeclared global '" .. tostring(name) .. "'", 2) end,
        __newindex = function(t, name, value) rawset(t, name, value) end,
      })
      local ok, lib = pcall(require, "ostrelmysql")
      setmetatable(_G, saved)
      assert(ok, lib)
      assert.equal("Ostrel 2.0.2", lib._VERSION)
      assert.equal(lib, rawget(_G, "ostrel"))
    end)
  end)

  it("makes a new, independent environment on every call, ignoring arguments", function()
    local a, b = ostrel.mysql(), ostrel.mysql("ignored", 1, {})
    assert.are_not.equal(a, b)
    assert.equal(1, select("#", ostrel.mysql()))
    assert.is_true(a:close())
    assert.matches("^MySQL environment %(.+%)$", tostring(b))
    assert.is_not.matches("(closed)", tostring(b), 1, true)
    assert.is_true(b:close())
  end)
end)

describe("every object", function()
  fixtures.guard(before_each, after_each)

  it("hides its metatable and refuses another one", function()
    local objects = one_of_each()
    for key, obj in pairs(objects) do
      assert.equal(protection, getmetatable(obj), key)
      local ok, err = pcall(setmetatable, obj, {})
      assert.is_false(ok, key)
      assert.matches("bad argument #1 to '[^']+' %(table expected", err)
      assert.equal(protection, getmetatable(obj), key)
      assert.matches("^" .. type_names[key], tostring(obj))
    end
    close_all(objects)
  end)

  it("reads its class through indexing: __metatable, __index, its methods", function()
    local objects = one_of_each()
    for key, obj in pairs(objects) do
      assert.equal(protection, obj.__metatable, key)
      local class = obj.__index
      assert.equal("table", type(class), key)
      assert.equal(class, class.__index, key)
      for _, name in ipairs(methods[key]) do
        assert.equal("function", type(obj[name]), key .. "." .. name)
        assert.equal(class[name], obj[name], key .. "." .. name)
      end
      assert.equal("function", type(obj.__gc), key)
      assert.equal("function", type(obj.__close), key)
      assert.equal(tostring(obj), obj.__tostring(obj), key)
      assert.is_nil(obj.no_such_method, key)
    end
    -- Each class has its own methods only.
    assert.is_nil(objects.env.execute)
    assert.is_nil(objects.conn.fetch)
    assert.is_nil(objects.cur.connect)
    assert.is_nil(objects.st.fetch)
    assert.is_nil(objects.conn.executemany)
    close_all(objects)
  end)

  -- A cursor that close closed is collected without a finaliser (its class is then the cursor
  -- class without __gc), and reads as every other cursor does.
  it("reads a closed cursor's class as an open one's, and collects it", function()
    local conn, env = fixtures.connect()
    local st = assert(conn:prepare("SELECT ?"))
    local makers = {
      execute = function() return assert(conn:execute("SELECT 1")) end,
      statement = function() return assert(st:execute(1)) end,
      stream = function() return assert(conn:stream("SELECT 1")) end,
    }
    local weak = setmetatable({}, { __mode = "v" })
    for kind, make in pairs(makers) do
      local closed = make()
      assert.is_true(closed:close(), kind)
      local open = make()
      assert.equal(protection, getmetatable(closed), kind)
      assert.equal(protection, closed.__metatable, kind)
      assert.equal(open.__index, closed.__index, kind)
      for _, name in ipairs(methods.cur) do
        assert.equal(open[name], closed[name], kind .. "." .. name)
        if name ~= "close" then
          local ok, err = pcall(open[name], closed)
          assert.is_false(ok, kind .. "." .. name)
          assert.matches("cursor is closed", err, 1, true)
        end
      end
      assert.equal(open.__gc, closed.__gc, kind)
      assert.equal(open.__close, closed.__close, kind)
      assert.equal("MySQL cursor (closed)", tostring(closed), kind)
      assert.is_false(open.close(closed), kind)
      assert.is_false(closed.__gc(closed), kind)
      assert.is_nil(debug.getmetatable(closed).__gc, kind)
      local ok, err = pcall(st.execute, closed)
      assert.is_false(ok)
      assert.matches("MySQL statement expected, got ", err, 1, true)
      assert.is_true(open:close(), kind)
      weak[kind] = closed
    end
    makers = nil
    collectgarbage()
    collectgarbage()
    assert.is_nil(next(weak))
    st:close()
    conn:close()
    env:close()
  end)

  it("prints its type name and address while open, and (closed) after close", function()
    local objects = one_of_each()
    local others = one_of_each()
    for key, obj in pairs(objects) do
      local text = tostring(obj)
      assert.matches("^" .. type_names[key] .. " %(.+%)$", text)
      assert.is_not.matches("(closed)", text, 1, true)
      assert.are_not.equal(text, tostring(others[key]))
    end
    close_all(objects)
    close_all(others)
    for key, obj in pairs(objects) do
      assert.equal(type_names[key] .. " (closed)", tostring(obj))
    end
  end)

  it("raises the type error naming the expected class for a wrong receiver", function()
    local objects = one_of_each()
    local closed = one_of_each()
    close_all(closed)
    local wrong = {
      env = { objects.conn, objects.cur, closed.cur, objects.st, "text", {}, 7 },
      conn = { objects.env, objects.cur, closed.env, objects.st, "text", {} },
      cur = { objects.env, objects.conn, closed.conn, objects.st, "text", {} },
      st = { objects.env, objects.conn, objects.cur, closed.cur, "text", {} },
    }
    for key, receivers in pairs(wrong) do
      local expected = "bad argument #1 to '?' (" .. type_names[key] .. " expected, got "
      for _, name in ipairs(methods[key]) do
        local method = objects[key][name]
        -- connect and execute read their other arguments first: give good ones.
        for _, receiver in ipairs(receivers) do
          local ok, err = pcall(method, receiver, "SELECT 1")
          assert.is_false(ok, key .. "." .. name)
          assert.matches(expected, err, 1, true)
        end
        if name ~= "connect" then  -- connect reports its missing database name first
          local ok, err = pcall(method)
          assert.is_false(ok)
          assert.matches(expected .. "no value)", err, 1, true)
        end
      end
    end
    close_all(objects)
  end)

  -- A method knows its receiver by its class: a table or a userdata of another kind given the
  -- class's metatable (through the debug library) is refused as any stranger is.
  it("refuses a table given a class's metatable as a receiver", function()
    local objects = one_of_each()
    for key, obj in pairs(objects) do
      local forged = setmetatable({}, debug.getmetatable(obj))
      local expected = "bad argument #1 to '?' (" .. type_names[key] .. " expected, got table)"
      for _, name in ipairs(methods[key]) do
        local ok, err = pcall(obj[name], forged, "SELECT 1")
        assert.is_false(ok, key .. "." .. name)
        assert.matches(expected, err, 1, true)
      end
      debug.setmetatable(forged, nil)  -- (so that Lua 5.2 and later do not finalize it)
    end
    close_all(objects)
  end)

  it("gives its text form only to objects of its own class", function()
    local objects = one_of_each()
    local strangers = { "text", 42, {}, io.stdout, false }
    if newproxy then strangers[#strangers + 1] = newproxy(true) end
    for key, obj in pairs(objects) do
      local expected = type_names[key] .. " expected, got "
      for other_key, other in pairs(objects) do
        if other_key ~= key then
          local ok, err = pcall(obj.__tostring, other)
          assert.is_false(ok)
          assert.matches(expected, err, 1, true)
        end
      end
      for _, stranger in ipairs(strangers) do
        local ok, err = pcall(obj.__tostring, stranger)
        assert.is_false(ok)
        assert.matches(expected, err, 1, true)
      end
      local ok, err = pcall(obj.__tostring)
      assert.is_false(ok)
      assert.matches(expected .. "no value", err, 1, true)
    end
    close_all(objects)
  end)
end)

describe("collection", function()
  fixtures.guard(before_each, after_each)

  it("closes an open connection that is dropped: its server session ends", function()
    local before = fixtures.session_count()
    local weak = setmetatable({}, { __mode = "v" })
    weak.conn = fixtures.connect()
    assert.equal(before + 1, fixtures.session_count())
    collectgarbage()
    collectgarbage()
    assert.is_nil(weak.conn)
    assert.equal(before, fixtures.settled_session_count(before))
  end)

  it("runs close as __gc once: afterwards close and the collector do nothing", function()
    local before = fixtures.session_count()
    local objects = one_of_each()
    local weak = setmetatable({}, { __mode = "v" })
    -- __gc is reachable through __index; it closes as close does.
    for _, key in ipairs { "cur", "st", "conn", "env" } do
      local obj = objects[key]
      assert.is_true(obj.__gc(obj))
      assert.is_false(obj.__gc(obj))
      assert.is_false(obj:close())
      assert.matches("(closed)", tostring(obj), 1, true)
      weak[key] = obj
    end
    assert.equal(before, fixtures.settled_session_count(before))
    -- A second release of the handle or the result would show under the memory checkers.
    objects = nil
    collectgarbage()
    collectgarbage()
    assert.is_nil(next(weak))
    local conn = fixtures.connect()
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    conn:close()
  end)
end)
