-- A server that lies, played by a stand-in that speaks just enough of the protocol: it asks
-- for the password in clear, sends malformed answers, greets and then stops answering, or
-- never greets at all. Nothing it does may get the password out in clear, attribute one
-- statement's answer to another, or hang a call that has a timeout.
local fixtures = require "support.fixtures"
local fake = require "support.fake_server"
local waiters = require "support.waiters"

local connect_failed = "Ostrel: Error connecting to database. MySQL: "
local execute_failed = "Ostrel: Error executing query. MySQL: "
local dropped = "Ostrel: Session dropped after a protocol error; close the connection"
local abandoned = "Ostrel: Session dropped with an answer left unread; close the connection"
local endless_results =
  "Ostrel: Session dropped after more than 100000 results of one statement; close the connection"

local login = fake.login

-- Wall-clock seconds, to a second: enough for the bounds checked here.
local function elapsed_since(start) return os.difftime(os.time(), start) end

describe("a server that lies", function()
  fixtures.guard(before_each, after_each)

  describe("", function()
    local env
    before_each(function() env = fixtures.env() end)
    after_each(function() env:close() end)

    for _, mode in ipairs({ "cleartext", "dialog" }) do
      it("never gets the password in clear by switching to " .. mode, function()
        local server = fake.start(mode)
        for _, positional in ipairs({ true, false }) do
          local conn, err
          if positional then
            conn, err = env:connect("db", "u", "secretpw", server.host, server.port)
          else
            conn, err = env:connect(login(server))
          end
          assert.is_nil(conn)
          assert.equal(connect_failed, err:sub(1, #connect_failed))
        end
        local log = fake.stop(server)
        assert.truthy(log:find("login", 1, true), "the stand-in saw no login")
        assert.is_nil(log:find("secretpw", 1, true), "the password went out in clear")
      end)
    end

    for _, trigger in ipairs({ "BAD COLUMNS", "LONG VALUE", "ROWS AFTER END" }) do
      it("drops the session after " .. trigger .. ", never giving an answer to the wrong statement",
        function()
          local server = fake.start("echo")
          local conn = assert(env:connect(login(server)))
          local cur = assert(conn:execute("FIRST"))
          assert.equal("FIRST", cur:fetch())
          cur:close()
          local failed = false
          for i = 0, 6 do
            local sql = i == 0 and trigger or ("NEXT " .. i)
            local res, err = conn:execute(sql)
            if res == nil then
              failed = true
              assert.truthy(err == dropped or err:sub(1, #execute_failed) == execute_failed
                            or err:find("^Ostrel: Error retrieving result%. MySQL: "), err)
            elseif type(res) ~= "number" then
              local value = res:fetch()
              res:close()
              assert.is_false(failed, "an answer came after the failure: " .. tostring(value))
              if i > 0 then assert.equal(sql, value) end
            end
          end
          assert.is_true(failed, "the malformed answer went unnoticed")
          -- Dropped: every call that talks to the server says so; local ones still answer.
          for _, call in ipairs({ function() return conn:execute("LATER") end,
                                  function() return conn:ping() end,
                                  function() return conn:commit() end,
                                  function() return conn:rollback() end,
                                  function() return conn:setautocommit(true) end,
                                  function() return conn:setcharset("utf8mb4") end,
                                  function() return conn:prepare("LATER") end }) do
            local res, err = call()
            assert.is_nil(res)
            assert.equal(dropped, err)
          end
          assert.equal(2027, (conn:getlasterror()))
          assert.equal("it\\'s", conn:escape("it's"))
          assert.is_true(conn:close())
          local log = fake.stop(server)
          assert.is_nil(log:find("LATER", 1, true), "a statement went out after the drop")
        end)
    end

    it("bounds a connect to a listener that never greets by connect_timeout", function()
      local server = fake.start("silent")
      local start = os.time()
      local conn, err = env:connect(login(server, { connect_timeout = 1 }))
      assert.is_nil(conn)
      assert.equal(connect_failed, err:sub(1, #connect_failed))
      assert.equal(2013, (env:getlasterror()))
      assert.is_true(elapsed_since(start) <= 3, "connect took " .. elapsed_since(start) .. " s")
      fake.stop(server)
    end)

    it("bounds a statement that gets no answer by read_timeout", function()
      local server = fake.start("stall")
      local conn = assert(env:connect(login(server, { read_timeout = 1 })))
      local start = os.time()
      local res, err = conn:execute("SELECT 1")
      assert.is_nil(res)
      assert.equal(execute_failed, err:sub(1, #execute_failed))
      assert.equal(2013, (conn:getlasterror()))
      assert.is_true(elapsed_since(start) <= 3, "execute took " .. elapsed_since(start) .. " s")
      -- No reconnect: the session is gone.
      assert.is_nil(conn:ping())
      conn:close()
      fake.stop(server)
    end)

    it("bounds a statement the server stops reading by write_timeout", function()
      local server = fake.start("stall")
      local conn = assert(env:connect(login(server, { write_timeout = 1, read_timeout = 30 })))
      local start = os.time()
      local res, err = conn:execute("SELECT '" .. ("x"):rep(16 * 1024 * 1024) .. "'")
      assert.is_nil(res)
      assert.equal(execute_failed, err:sub(1, #execute_failed))
      assert.is_true(elapsed_since(start) <= 4, "execute took " .. elapsed_since(start) .. " s")
      conn:close()
      fake.stop(server)
    end)

    -- A server that never stops sending: a close of a streamed cursor reads the rest for at most
    -- read_timeout (10 s without it), then ends the session; "more results" stop being read
    -- after 100000 of them.
    describe("that keeps sending", function()
      -- Every later call that talks to the server gives the dropped session's failure.
      local function assert_dropped(conn, message)
        for _, call in ipairs({ function() return conn:execute("LATER") end,
                                function() return conn:ping() end,
                                function() return conn:stream("LATER") end }) do
          local res, err = call()
          assert.is_nil(res)
          assert.equal(message, err)
        end
      end

      for _, case in ipairs({
        { how = "close", options = { read_timeout = 1 }, bound = 4 },
        { how = "collection", options = { read_timeout = 1 }, bound = 4 },
        -- The bound without read_timeout (10 s): the module's own code, the same under every
        -- host and build, so its time is spent in the plain lua5.1 run only.
        { how = "close", options = {}, bound = 14, only = "lua5.1" },
        -- An asynchronous connection reads the rest without blocking for 50 ms at most.
        { how = "close", options = { async = true, waiter = waiters.spin() }, bound = 2, least = 0 },
      }) do
        local within = case.options.async and "asynchronously"
                       or (case.options.read_timeout or "the default") .. " s"
        it("ends the session when the " .. case.how .. " of a streamed cursor cannot drain "
           .. within, function()
          if case.only and os.getenv("OSTREL_TEST_RUN") ~= case.only then
            pending("spent in the " .. case.only .. " run only")
            return
          end
          local server = fake.start("echo")
          local conn = assert(env:connect(login(server, case.options)))
          local cur = assert(conn:stream("ENDLESS ROWS"))
          assert.equal("row 0", cur:fetch())
          assert.equal("row 1", cur:fetch())
          local start = os.time()
          if case.how == "close" then
            assert.is_true(cur:close())
          else
            cur = nil
            collectgarbage()
            collectgarbage()
          end
          local took = elapsed_since(start)
          assert.is_true(took <= case.bound, case.how .. " took " .. took .. " s")
          assert.is_true(took >= (case.least or (case.options.read_timeout or 10) - 1),
                         case.how .. " gave up early, after " .. took .. " s")
          assert_dropped(conn, abandoned)
          assert.is_true(conn:close())
          local log = fake.stop(server)
          assert.is_nil(log:find("LATER", 1, true), "a statement went out after the drop")
        end)
      end

      it("fails a stored result of endless rows at max_result_bytes, and ends the session",
        function()
          local server = fake.start("echo")
          local conn = assert(env:connect(login(server, { max_result_bytes = 1000000 })))
          local res, err = conn:execute("ENDLESS ROWS")
          assert.is_nil(res)
          assert.equal("Ostrel: Result larger than max_result_bytes (1000000); use conn:stream", err)
          assert.equal(2020, (conn:getlasterror()))
          assert_dropped(conn, abandoned)
          assert.is_true(conn:close())
          local log = fake.stop(server)
          assert.is_nil(log:find("LATER", 1, true), "a statement went out after the drop")
        end)

      for _, async in ipairs({ false, true }) do
      it("ends the session after 100000 later results, in execute, stream, fetch and results"
         .. (async and ", asynchronously" or ""), function()
          local server = fake.start("echo")
          local calls = {
            function(conn) return conn:execute("ENDLESS RESULTS") end,
            function(conn) return conn:execute("ROWS THEN ENDLESS RESULTS") end,
            function(conn) return conn:stream("ENDLESS RESULTS") end,
            function(conn)
              local cur = assert(conn:stream("ROWS THEN ENDLESS RESULTS"))
              assert.equal("ROWS THEN ENDLESS RESULTS", cur:fetch())
              local row, err = cur:fetch()
              assert.same({ nil, err }, { cur:fetch() })  -- every later fetch repeats it
              assert.is_true(cur:close())
              return row, err
            end,
            function(conn)
              local count = 0
              local ok, err = pcall(function()
                for _, res in conn:results("ENDLESS RESULTS") do
                  assert.equal(0, res)
                  count = count + 1
                end
              end)
              assert.is_false(ok)
              assert.equal(100001, count)  -- the first, then the most that are read
              return nil, err
            end,
          }
          -- Asynchronously: execute's drain and the fetch that ends a first result, which read
          -- the later results through the waiter's steps.
          if async then calls = { calls[1], calls[4] } end
          -- 100000 results take a while under the memory checkers and the other hosts: there
          -- one call shows the path sound, and the plain lua5.1 and LuaJIT runs take them all.
          local run = os.getenv("OSTREL_TEST_RUN")
          if run ~= nil and run ~= "lua5.1" and run ~= "luajit" then calls = { calls[1] } end
          for i, call in ipairs(calls) do
            local conn = assert(env:connect(login(server, {
              read_timeout = 5, async = async or nil, waiter = async and waiters.spin() or nil })))
            local res, err = call(conn)
            assert.is_nil(res, "call " .. i)
            assert.equal(endless_results, err, "call " .. i)
            assert.equal(2027, (conn:getlasterror()), "call " .. i)
            assert_dropped(conn, abandoned)
            assert.is_true(conn:close())
          end
          local log = fake.stop(server)
          assert.is_nil(log:find("LATER", 1, true), "a statement went out after the drop")
        end)
      end
    end)
  end)
end)
