-- Streaming a result: rows read from the server as fetch asks for them.
--
-- conn:stream(sql) answers as conn:execute does, but its cursor does not store the whole result
-- first: memory stays flat however many rows come, and the first row is there at once. Until
-- the rows have all been read (or the cursor is closed) the connection takes no other
-- statement, and a failure while the rows come is not the end: fetch returns nil and a message.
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

-- Many rows, one at a time. The table form tells the end (nil) from a failure (nil and a
-- message) by the second value.
local cur = assert(conn:execute("SELECT SUM(seq % 7) FROM seq_1_to_200000"))
local expected = tonumber((cur:fetch()))
cur:close()
cur = assert(conn:stream("SELECT seq AS n, seq % 7 AS r FROM seq_1_to_200000"))
local row, total = {}, 0
while true do
  local got, err = cur:fetch(row, "a")
  if not got then
    assert(err == nil, err)  -- a failure would be nil and "Ostrel: Error fetching row. ..."
    break
  end
  total = total + tonumber(row.r)
end
print(("%d rows, the remainders add up to %d"):format(cur:numrows(), total))
assert(cur:numrows() == 200000 and total == expected)
cur:close()

-- While rows are still coming, the connection refuses other statements; closing the cursor
-- reads the rest, and the connection is free again.
cur = assert(conn:stream("SELECT seq FROM seq_1_to_100000"))
assert(cur:fetch() == "1")
local refused, message = conn:execute("SELECT 1")
print(message)
assert(refused == nil and conn:getlasterror() == 2014)
cur:close()
cur = assert(conn:execute("SELECT 'free again'"))
print(cur:fetch())
cur:close()

-- A failure after the rows: a procedure whose second statement fails. The rows that came are
-- handed over, then fetch returns nil and the message (the code is in getlasterror).
assert(conn:execute("DROP PROCEDURE IF EXISTS stream_example_then_fail"))
assert(conn:execute([[CREATE PROCEDURE stream_example_then_fail()
  BEGIN SELECT seq FROM seq_1_to_3; SELECT * FROM stream_example_no_such_table; END]]))
cur = assert(conn:stream("CALL stream_example_then_fail()"))
local values = {}
while true do
  local before = cur:numrows()
  local n, err = cur:fetch()
  if cur:numrows() == before then  -- no row: the end, or a failure
    print(err, cur:getlasterror())
    assert(cur:getlasterror() == 1146 and err:find("^Ostrel: Error fetching row%. MySQL: "))
    break
  end
  values[#values + 1] = n
end
assert(table.concat(values, ",") == "1,2,3")
cur:close()

assert(conn:execute("DROP PROCEDURE stream_example_then_fail"))
conn:close()
env:close()
