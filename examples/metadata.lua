-- Column metadata: cur:getcolnames() and cur:getcoltypes().
--
-- Both return tables indexed 1..column count, built once per cursor (before, between or after
-- fetches: they do not depend on the row position), and the same table objects on every call.
-- A type reads "name(width)": the type name comes from the MySQL 4.1 client interface's field
-- type ("number", "string", "binary", "date", "time", "datetime", "timestamp", "set", "null",
-- or "undefined" for types that interface has no name for, DECIMAL and BIT among them), and
-- the width is the column's display width in bytes as the server reports it, so a VARCHAR(10)
-- in a four-byte character set reads "string(40)".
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

assert(conn:execute("DROP TABLE IF EXISTS metadata_sample"))
assert(conn:execute([[CREATE TABLE metadata_sample (
    id      INT,
    big     BIGINT,
    amount  DECIMAL(12,2),
    ratio   DOUBLE,
    code    CHAR(3),
    title   VARCHAR(10),
    body    TEXT,
    image   BLOB,
    born    DATE,
    at      DATETIME,
    stamp   TIMESTAMP NULL,
    span    TIME,
    colour  ENUM('red', 'green')
  ) DEFAULT CHARSET = utf8mb4]]))

local cur = assert(conn:execute("SELECT *, NULL AS nothing FROM metadata_sample"))
local names, types = cur:getcolnames(), cur:getcoltypes()
assert(cur:getcolnames() == names and cur:getcoltypes() == types)  -- the same tables

-- Split "name(width)" for a program that wants the parts.
local function parse(description)
  local name, width = description:match("^(%a+)%((%d+)%)$")
  return name, tonumber(width)
end

print(("%-8s %-20s %-10s %s"):format("column", "description", "type", "width"))
local by_name = {}
for i = 1, #names do
  local name, width = parse(types[i])
  by_name[names[i]] = types[i]
  print(("%-8s %-20s %-10s %d"):format(names[i], types[i], name, width))
end
cur:close()

assert(by_name.id == "number(11)" and by_name.title == "string(40)")
assert(by_name.born == "date(10)" and by_name.nothing == "null(0)")
assert(parse(by_name.amount) == "undefined" and parse(by_name.image) == "binary")

-- A layout from metadata alone: an empty result still describes its columns.
cur = assert(conn:execute("SELECT id, title, born FROM metadata_sample WHERE 1 = 0"))
assert(cur:numrows() == 0 and cur:fetch() == nil)
local header = {}
for i, name in ipairs(cur:getcolnames()) do
  local _, width = parse(cur:getcoltypes()[i])
  header[i] = ("%-" .. math.max(width, #name) .. "s"):format(name)
end
print("[" .. table.concat(header, "|") .. "]")
cur:close()

assert(conn:execute("DROP TABLE metadata_sample"))
conn:close()
env:close()
