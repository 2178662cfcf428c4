local ostrel = require "ostrelmysql"
local fixtures = require "support.fixtures"

describe("environment", function()
  fixtures.guard(before_each, after_each)

  it("closes once, then reports itself closed", function()
    local env = ostrel.mysql()
    assert.matches("^MySQL environment %(.+%)$", tostring(env))
    assert.is_true(env:close())
    assert.is_false(env:close())
    assert.equal("MySQL environment (closed)", tostring(env))
  end)
end)
