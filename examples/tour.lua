-- A five-minute tour of Ostrel: load the module, connect, create a table, insert rows, read
-- them back by column name, look at the column metadata, run a transaction, close everything.
--
-- The connection settings come from the environment (tools/dev-server prints these lines):
--   OSTREL_TEST_HOST, OSTREL_TEST_PORT, OSTREL_TEST_USER, OSTREL_TEST_PASSWORD,
--   OSTREL_TEST_DATABASE
-- Run it with:  lua5.1 examples/tour.lua   (with ostrelmysql.so on package.cpath)

local ostrel = require "ostrelmysql"

local function setting(name, default)
  local value = os.getenv("OSTREL_TEST_" .. name)
  if value == nil or value == "" then return default end
  return value
end

-- The library's descriptive fields.
print("version:        " .. ostrel._VERSION)
print("client API:     " .. ostrel._MYSQLVERSION)
print("description:    " .. ostrel._DESCRIPTION)
print("copyright:      " .. ostrel._COPYRIGHT)

-- An environment is the root object: it makes connections.
local env = ostrel.mysql()
print("environment:    " .. tostring(env))

-- Database failures come back as nil plus a message; they are never raised.
local conn, err = env:connect(setting("DATABASE", "ostrel_test"), setting("USER", "ostrel"),
                              setting("PASSWORD"), setting("HOST", "127.0.0.1"),
                              tonumber(setting("PORT", "3306")))
if not conn then
  io.stderr:write(err, "\n")
  os.exit(1)
end
print("connection:     " .. tostring(conn))

-- A statement without a result set returns the number of rows it affected.
assert(conn:execute("DROP TABLE IF EXISTS tour_birds"))
assert(conn:execute([[
  CREATE TABLE tour_birds (
    id      INT PRIMARY KEY AUTO_INCREMENT,
    name    VARCHAR(40) NOT NULL,
    wingspan_cm DECIMAL(6,1),
    seen    DATE
  )]]))

-- escape() quotes a value for the connection's character set.
local birds = {
  { "Barn owl", "95.0", "2026-03-14" },
  { "Wren", "15.5", "2026-04-02" },
  { "Grey heron's cousin", nil, nil },
}
for _, bird in ipairs(birds) do
  local function quote(value)
    if value == nil then return "NULL" end
    return "'" .. conn:escape(value) .. "'"
  end
  local count = assert(conn:execute(("INSERT INTO tour_birds (name, wingspan_cm, seen) VALUES (%s, %s, %s)")
    :format(quote(bird[1]), quote(bird[2]), quote(bird[3]))))
  print(("inserted %d row, id %s"):format(count, tostring(conn:getlastautoid())))
end

-- A query returns a cursor over the whole result, held in client memory.
local cur = assert(conn:execute("SELECT id, name, wingspan_cm, seen FROM tour_birds ORDER BY id"))
print("rows in result: " .. cur:numrows())

-- Column names and types, in column order. A type is a type name and the column's width as the
-- server reports it: VARCHAR(40) in a four-byte character set is "string(160)"; types the
-- MySQL 4.1 client interface has no name for (DECIMAL among them) read "undefined(width)".
local names, types = cur:getcolnames(), cur:getcoltypes()
for i = 1, #names do
  print(("column %d:       %-12s %s"):format(i, names[i], types[i]))
end

-- fetch(t, "a") fills t by column name. Every value is a string; SQL NULL is nil.
local row = cur:fetch({}, "a")
while row do
  print(("  #%s %-20s wingspan %-6s seen %s"):format(row.id, row.name,
    row.wingspan_cm or "?", row.seen or "never"))
  row = cur:fetch(row, "a")
end
cur:close()

-- A transaction: turn autocommit off, change something, roll it back, then commit a change.
assert(conn:setautocommit(false))
assert(conn:execute("DELETE FROM tour_birds WHERE name = 'Wren'"))
assert(conn:rollback())
local wrens = conn:execute("SELECT COUNT(*) FROM tour_birds WHERE name = 'Wren'")
print("wrens after rollback: " .. wrens:fetch())
wrens:close()

assert(conn:execute("UPDATE tour_birds SET seen = '2026-05-01' WHERE seen IS NULL"))
assert(conn:commit())
assert(conn:setautocommit(true))
local first = conn:execute("SELECT name, seen FROM tour_birds WHERE id = 3")
local name, seen = first:fetch()     -- without a table: one value per column
print(("after commit:   %s seen %s"):format(name, seen))
first:close()

-- Close in reverse order. close() returns true, and false when already closed.
assert(conn:execute("DROP TABLE tour_birds"))
print("conn:close()    " .. tostring(conn:close()))
print("again:          " .. tostring(conn:close()))
print("env:close()     " .. tostring(env:close()))
print("environment:    " .. tostring(env))
