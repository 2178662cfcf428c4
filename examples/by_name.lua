-- Reading rows by column name.
--
-- cur:fetch(t, "a") fills t by column name, cur:fetch(t, "n") by position (the default), and
-- "an" does both. Every value is a Lua string holding exactly the bytes the server sent (zero
-- bytes included), SQL NULL is nil, and nothing is converted to a number: BIGINT and DECIMAL
-- values stay exact.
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

assert(conn:execute("DROP TABLE IF EXISTS by_name_items"))
assert(conn:execute([[CREATE TABLE by_name_items (
    id    BIGINT UNSIGNED PRIMARY KEY,
    label VARCHAR(30),
    price DECIMAL(20,4),
    note  VARBINARY(10)
  )]]))
assert(conn:execute([[INSERT INTO by_name_items VALUES
    (18446744073709551615, 'largest id', 12345678901234.5678, NULL),
    (1, 'with zero byte', 0.1, 'a\0b'),
    (2, NULL, NULL, '')]]))

-- An iterator over the rows of a query, each a table keyed by column name. The same table is
-- reused for every row: a NULL column clears its key, so no value leaks from the row before.
-- (A loop that breaks early leaves the cursor to the garbage collector, which closes it.)
local function rows(sql)
  local cur = assert(conn:execute(sql))
  local row = {}
  return function()
    if cur:fetch(row, "a") then return row end
    cur:close()
  end
end

for item in rows("SELECT id, label, price, note FROM by_name_items ORDER BY price DESC") do
  print(("id=%-21s label=%-16s price=%-20s note=%s"):format(item.id, tostring(item.label),
    tostring(item.price), item.note and ("%q"):format(item.note) or "NULL"))
end

-- Exact values: the unsigned BIGINT is the string the server sent, not a rounded double.
local cur = assert(conn:execute("SELECT id, price FROM by_name_items WHERE label = 'largest id'"))
local item = cur:fetch({}, "a")
cur:close()
assert(item.id == "18446744073709551615" and item.price == "12345678901234.5678")
-- Convert only where a number is wanted, and where a double can hold it.
print(("price as a Lua number: %.4f (a double keeps about 15 digits)"):format(tonumber(item.price)))

-- Zero bytes are kept, and NULL is nil while an empty string is "".
cur = assert(conn:execute("SELECT id, note FROM by_name_items WHERE id IN (1, 2) ORDER BY id"))
local one, two = cur:fetch({}, "a"), cur:fetch({}, "a")
cur:close()
assert(one.note == "a\0b" and #one.note == 3)
assert(two.note == "")

-- Names are the column names as the query gives them: use AS for expressions, and to keep
-- two columns of the same name apart (otherwise the later one wins the key).
cur = assert(conn:execute("SELECT COUNT(*) AS items, MAX(id) AS top, MIN(id) AS bottom FROM by_name_items"))
local summary = cur:fetch({}, "a")
cur:close()
print(("items=%s top=%s bottom=%s"):format(summary.items, summary.top, summary.bottom))
assert(summary.items == "3" and summary.bottom == "1")

-- "an" fills both: t[1], t[2], ... and t.id, t.label, ...
cur = assert(conn:execute("SELECT id, label FROM by_name_items WHERE id = 1"))
local both = cur:fetch({}, "an")
cur:close()
assert(both[1] == both.id and both[2] == both.label and both.label == "with zero byte")

assert(conn:execute("DROP TABLE by_name_items"))
conn:close()
env:close()
