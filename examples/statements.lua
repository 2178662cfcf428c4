-- Prepared statements: SQL sent once, with ? where the values go, then run with values.
--
-- conn:prepare(sql) makes a statement; stmt:execute(...) binds its arguments to the markers in
-- order and answers as conn:execute does (a cursor, or a count); stmt:executemany(rows) runs
-- it once per row and returns the total count. Values need no escaping: nil is NULL, booleans
-- are 1 and 0, numbers are numbers, strings go byte for byte.
--
-- Settings come from OSTREL_TEST_HOST, _PORT, _USER, _PASSWORD, _DATABASE (tools/dev-server).

local ostrel = require "ostrelmysql"

local function setting(name, default)
  local value = os.getenv("OSTREL_TEST_" .. name)
  if value == nil or value == "" then return default end
  return value
end

local env = ostrel.mysql()
local conn = assert(env:connect(setting("DATABASE", "ostrel_test"), setting("USER", "ostrel"),
                                setting("PASSWORD"), setting("HOST", "127.0.0.1"),
                                tonumber(setting("PORT", "3306"))))

assert(conn:execute("CREATE TEMPORARY TABLE readings (sensor VARCHAR(20), at DATETIME, " ..
                    "value DOUBLE, ok BOOLEAN, PRIMARY KEY (sensor, at))"))

-- One row at a time...
local add = assert(conn:prepare("INSERT INTO readings VALUES (?, ?, ?, ?)"))
assert(add:execute("north", "2024-02-29 12:00:00", 21.5, true) == 1)
assert(add:execute("it's \"quoted\"", "2024-02-29 12:00:00", nil, false) == 1)

-- ... or many: one argument list per row.
local rows = {}
for minute = 1, 30 do
  rows[minute] = { "south", ("2024-02-29 12:%02d:00"):format(minute), 15 + minute / 10, minute % 7 ~= 0 }
end
assert(add:executemany(rows) == 30)

-- A failure is nil and a message; getlasterror tells which.
local ok, err = add:execute("north", "2024-02-29 12:00:00", 0, true)
assert(ok == nil and err:find("Duplicate entry", 1, true), err)
assert(add:getlasterror() == 1062)

-- A query runs with new values each time; its cursors keep their rows.
local since = assert(conn:prepare(
  "SELECT sensor, value FROM readings WHERE sensor = ? AND at >= ? ORDER BY at"))
local early = assert(since:execute("south", "2024-02-29 12:28:00"))
local missing = assert(since:execute("it's \"quoted\"", "2024-01-01"))
assert(early:numrows() == 3)
local row = early:fetch({}, "a")
assert(row.sensor == "south" and row.value == "17.8")  -- values are strings, as always
local sensor, value = missing:fetch()
assert(sensor == "it's \"quoted\"" and value == nil)
early:close()
missing:close()

since:close()
add:close()
conn:close()
env:close()
print("statements: ok")
