-- SPDX-License-Identifier: MIT
-- N of W2's one-row primary-key queries over C asynchronous connections of one event loop
-- (FORM: execute, prepared or stream), each read to the end and closed; nothing is printed.
-- The loop is cqueues, or luv with OSTREL_BENCH_LOOP=luv (the waiters of bench/waiter.lua).
-- bench/async_syscalls runs it under strace twice (N queries, then none) to count the system
-- calls a query makes.
--
--   lua bench/async_syscalls.lua TABLE ROWS FORM N C
local ostrel = require "ostrelmysql"
package.path = arg[0]:match("^(.-)[^/]*$") .. "?.lua;" .. package.path
local loop = require("waiter")[os.getenv("OSTREL_BENCH_LOOP") or "cqueues"]()

local tbl, rows, form, n, c = arg[1], tonumber(arg[2]), arg[3], tonumber(arg[4]), tonumber(arg[5])
local function setting(name, default)
  local value = os.getenv("OSTREL_TEST_" .. name)
  if value == nil or value == "" then return default end
  return value
end

local env = ostrel.mysql()
local per = math.floor(n / c)
for j = 1, c do
  loop.spawn(function()
    local conn = assert(env:connect({ database = setting("DATABASE", "ostrel_test"),
      user = setting("USER", "ostrel"), password = setting("PASSWORD", nil),
      host = setting("HOST", "127.0.0.1"), port = tonumber(setting("PORT", "3306")),
      async = true, waiter = loop.wait, cancel = loop.cancel }))
    local st = form == "prepared" and assert(conn:prepare("SELECT * FROM " .. tbl .. " WHERE id = ?"))
    for i = (j - 1) * per, j * per - 1 do
      local key = (i * 7919) % rows + 1
      local cur
      if st then
        cur = assert(st:execute(key))
      elseif form == "stream" then
        cur = assert(conn:stream(("SELECT * FROM %s WHERE id = %d"):format(tbl, key)))
      else
        cur = assert(conn:execute(("SELECT * FROM %s WHERE id = %d"):format(tbl, key)))
      end
      while cur:fetch() do end
      cur:close()
    end
    if st then st:close() end
    conn:close()
  end)
end
loop.run()
env:close()
