-- The environment: the root object, made by ostrel.mysql(), whose connect opens connections.
local ostrel = require "ostrelmysql"
local fixtures = require "support.fixtures"
local settings = fixtures.settings

describe("environment", function()
  fixtures.guard(before_each, after_each)

  it("closes once, then reports itself closed", function()
    local env = ostrel.mysql()
    assert.matches("^MySQL environment %(.+%)$", tostring(env))
    assert.is_true(env:close())
    assert.is_false(env:close())
    assert.is_false(env:close())
    assert.equal("MySQL environment (closed)", tostring(env))
  end)

  it("is independent of other environments", function()
    local a, b = fixtures.env(), fixtures.env()
    assert.is_true(a:close())
    assert.is_not.matches("(closed)", tostring(b), 1, true)
    local conn = fixtures.connect(b)
    assert.equal("1", fixtures.scalar(conn, "SELECT 1"))
    conn:close()
    assert.is_true(b:close())
  end)

  it("refuses to connect once closed, and opens no session", function()
    local env = fixtures.env()
    env:close()
    local before = fixtures.session_count()
    local ok, err = pcall(env.connect, env, settings.database, settings.user, settings.password,
                          settings.host, settings.port)
    assert.is_false(ok)
    assert.matches("bad argument #1 to '?' (environment is closed)", err, 1, true)
    -- With the colon syntax, the hosts word it as a bad self; the message is the same.
    ok, err = pcall(function() return env:connect(settings.database) end)
    assert.is_false(ok)
    assert.matches("environment is closed", err, 1, true)
    assert.equal(before, fixtures.session_count())
  end)
end)
