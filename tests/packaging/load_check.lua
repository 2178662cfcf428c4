-- Loads ostrelmysql the way a user's program would (require, through package.cpath as the
-- caller set it up), checks that the module came from the expected directory, and runs one
-- query against the test server (the OSTREL_TEST_* settings).
-- usage: lua load_check.lua EXPECTED_DIR
local expected = assert(arg[1], "usage: load_check.lua EXPECTED_DIR")

-- Which file require will load: the first existing match along package.cpath.
local found
for template in package.cpath:gmatch("[^;]+") do
  local candidate = template:gsub("%?", "ostrelmysql")
  local f = io.open(candidate, "rb")
  if f then
    f:close()
    found = candidate
    break
  end
end
assert(found, "ostrelmysql.so is not on package.cpath: " .. package.cpath)
assert(found:sub(1, #expected) == expected,
       ("require would load %s, not the module under %s"):format(found, expected))

local ostrel = require "ostrelmysql"
assert(ostrel._VERSION == "Ostrel 2.0.2", ostrel._VERSION)
assert(package.loaded.ostrel == ostrel and _G.ostrel == ostrel)

local function setting(name, default)
  local value = os.getenv("OSTREL_TEST_" .. name)
  if value == nil or value == "" then return default end
  return value
end
local env = ostrel.mysql()
local conn = assert(env:connect(setting("DATABASE", "ostrel_test"), setting("USER", "ostrel"),
                                setting("PASSWORD"), setting("HOST", "127.0.0.1"),
                                tonumber(setting("PORT", "3306"))))
local cur = assert(conn:execute("SELECT 6 * 7 AS answer, VERSION() AS server"))
local row = cur:fetch({}, "a")
assert(row.answer == "42", row.answer)
print(("%s (%s) from %s: server %s"):format(ostrel._VERSION, _VERSION, found, row.server))
cur:close()
conn:close()
env:close()
