-- A transaction with error handling: move money between two accounts so that either both
-- updates happen or neither does.
--
-- Two kinds of failure reach a Lua program, and a transaction must survive both:
--   * database failures are RETURNED: execute() gives nil plus an "Ostrel: ..." message;
--   * misuse (a closed connection, a wrong argument) and the program's own errors are RAISED.
-- The transfer below turns the first kind into an error() and catches everything with pcall,
-- so one rollback handles every way out.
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

-- Runs one statement; a database failure becomes a raised error carrying the server's text.
local function run(sql)
  local result, err = conn:execute(sql)
  if not result then error(err, 0) end
  return result
end

local function balance(name)
  local cur = run("SELECT balance FROM txn_accounts WHERE name = '" .. conn:escape(name) .. "'")
  local value = cur:fetch()
  cur:close()
  return value          -- a string, exactly as the server sent it ("100.00")
end

run("DROP TABLE IF EXISTS txn_accounts")
run([[CREATE TABLE txn_accounts (
        name    VARCHAR(20) PRIMARY KEY,
        balance DECIMAL(10,2) NOT NULL CHECK (balance >= 0)
      ) ENGINE=InnoDB]])
run("INSERT INTO txn_accounts VALUES ('alice', 100.00), ('bob', 20.00)")

-- Moves amount (a decimal string) from one account to another. Returns true, or false and
-- the reason; on any failure the transaction is rolled back and nothing has changed.
local function transfer(from, to, amount)
  assert(conn:setautocommit(false))
  local ok, err = pcall(function()
    local moved = run(("UPDATE txn_accounts SET balance = balance - %s WHERE name = '%s'")
                      :format(amount, conn:escape(from)))
    if moved ~= 1 then error("no account " .. from, 0) end
    moved = run(("UPDATE txn_accounts SET balance = balance + %s WHERE name = '%s'")
                :format(amount, conn:escape(to)))
    if moved ~= 1 then error("no account " .. to, 0) end
    local committed, commit_err = conn:commit()
    if not committed then error(commit_err, 0) end
  end)
  if not ok then
    -- rollback() itself reports failure as nil plus a message; there is nothing more to undo.
    local rolled_back, rollback_err = conn:rollback()
    if not rolled_back then err = err .. " (and " .. rollback_err .. ")" end
  end
  assert(conn:setautocommit(true))
  return ok, err
end

local function report(label, ok, err)
  print(("%-28s %-6s alice=%s bob=%s%s"):format(label, ok and "done" or "failed",
    balance("alice"), balance("bob"), err and ("\n    " .. err) or ""))
end

local ok, err = transfer("alice", "bob", "30.00")
report("alice -> bob 30.00", ok, err)
assert(ok and balance("alice") == "70.00" and balance("bob") == "50.00")

-- The CHECK constraint rejects the first update: a database failure, returned by execute().
ok, err = transfer("alice", "bob", "500.00")
report("alice -> bob 500.00", ok, err)
assert(not ok and err:find("^Ostrel: Error executing query%. MySQL: "))
assert(balance("alice") == "70.00" and balance("bob") == "50.00")

-- The first update succeeds, the second finds no row: our own error, after a change that the
-- rollback must undo.
ok, err = transfer("alice", "carol", "10.00")
report("alice -> carol 10.00", ok, err)
assert(not ok and err == "no account carol")
assert(balance("alice") == "70.00")

-- A connection dropped in the middle of a transaction: nothing was committed, so the server
-- rolls the change back when the session ends (here when the collector closes the connection).
do
  local other = assert(env:connect(setting("DATABASE", "ostrel_test"), setting("USER", "ostrel"),
                                   setting("PASSWORD"), setting("HOST", "127.0.0.1"),
                                   tonumber(setting("PORT", "3306"))))
  assert(other:setautocommit(false))
  assert(other:execute("UPDATE txn_accounts SET balance = 0 WHERE name = 'bob'"))
end
collectgarbage()
collectgarbage()
report("dropped before commit", false, nil)
assert(balance("bob") == "50.00")

run("DROP TABLE txn_accounts")
conn:close()
env:close()
