-- TLS against the private server (started with a throwaway CA's certificate for 127.0.0.1 and
-- localhost), and against a stand-in server that offers no TLS at all.
local fixtures = require "support.fixtures"
local fake = require "support.fake_server"
local settings = fixtures.settings

local connect_failed = "Ostrel: Error connecting to database. MySQL: "

local function options(tls, changes)
  local t = { database = settings.database, user = settings.user, password = settings.password,
              host = settings.host, port = settings.port, tls = tls }
  for k, v in pairs(changes or {}) do t[k] = v end
  return t
end

local function cert(name) return settings.tls_dir .. "/" .. name end

-- The waiter of the asynchronous connections here: never suspends, the client library retries.
local function spin(_, events) return events end

local function cipher(conn)
  local row = fixtures.rows(conn, "SHOW SESSION STATUS LIKE 'Ssl_cipher'")[1]
  return row and row[2] or ""
end

describe("TLS", function()
  fixtures.guard(before_each, after_each)

  -- Nested, so that the environment is closed before the guard checks for open objects.
  describe("", function()
  local env
  before_each(function()
    assert(settings.tls_dir, "OSTREL_TEST_TLS_DIR is not set")
    env = fixtures.env()
  end)
  after_each(function() env:close() end)

  -- Each mode and certificate set, and whether the connection must open.
  local cases = {
    { "required", { mode = "required" }, nil, true },
    { "required, whatever the certificate", { mode = "required" }, nil, true },
    { "verify_ca with the right CA", { mode = "verify_ca", ca = "ca.pem" }, nil, true },
    { "verify_ca with the right CA directory", { mode = "verify_ca", capath = "capath" }, nil, true },
    { "verify_ca with an unrelated CA", { mode = "verify_ca", ca = "other-ca.pem" }, nil, false },
    { "verify_ca under a name the certificate lacks", { mode = "verify_ca", ca = "ca.pem" }, "other", true },
    { "verify_identity with the right CA and name", { mode = "verify_identity", ca = "ca.pem" }, nil, true },
    { "verify_identity under a name the certificate lacks", { mode = "verify_identity", ca = "ca.pem" }, "other", false },
    { "verify_identity with an unrelated CA", { mode = "verify_identity", ca = "other-ca.pem" }, nil, false },
    { "verify_ca with a list that revokes the server", { mode = "verify_ca", ca = "ca.pem", crl = "revoked-crl.pem" }, nil, false },
    { "verify_ca with a list that revokes nothing", { mode = "verify_ca", ca = "ca.pem", crl = "crl.pem" }, nil, true },
  }
  for _, case in ipairs(cases) do
    it(case[1] .. (case[4] and " connects encrypted" or " is refused") .. ", blocking and asynchronous", function()
      local tls = {}
      for k, v in pairs(case[2]) do tls[k] = (k == "mode") and v or cert(v) end
      local host = case[3] == "other" and settings.tls_other_host or settings.host
      for _, async in ipairs({ false, true }) do
        local conn, err = env:connect(options(tls, { host = host, async = async,
                                                     waiter = async and spin or nil }))
        if case[4] then
          assert(conn, err)
          assert.is_not.equal("", cipher(conn))
          assert.equal(cipher(conn), conn:getinfo().tls_cipher)
          -- A statement's execute and a command, which send and read in one client call.
          local st = assert(conn:prepare("SELECT ?"))
          local cur = assert(st:execute(7))
          assert.equal("7", cur:fetch())
          cur:close()
          st:close()
          assert.is_true(conn:ping())
          conn:close()
        else
          assert.is_nil(conn)
          assert.equal(connect_failed, err:sub(1, #connect_failed))
          assert.equal(2026, (env:getlasterror()))
        end
      end
    end)
  end

  it("sends the client certificate and key", function()
    local user = { user = settings.tls_x509_user }
    local none = env:connect(options({ mode = "verify_ca", ca = cert("ca.pem") }, user))
    assert.is_nil(none)
    local conn = assert(env:connect(options({ mode = "verify_ca", ca = cert("ca.pem"),
      cert = cert("client-cert.pem"), key = cert("client-key.pem") }, user)))
    assert.is_not.equal("", cipher(conn))
    conn:close()
  end)

  it("leaves a connection without tls unencrypted, as the positional form does", function()
    local conn = assert(env:connect(options(nil)))
    assert.equal("", cipher(conn))
    assert.is_nil(conn:getinfo().tls_cipher)
    conn:close()
  end)

  it("refuses a server that offers no TLS, in every mode", function()
    local server = fake.start("no_tls")
    for _, tls in ipairs({ { mode = "required" }, { mode = "verify_ca", ca = cert("ca.pem") },
                           { mode = "verify_identity", ca = cert("ca.pem") } }) do
      local conn, err = env:connect({ database = "db", user = "u", password = "secretpw",
                                      host = server.host, port = server.port, tls = tls })
      assert.is_nil(conn, tls.mode)
      assert.equal(connect_failed, err:sub(1, #connect_failed))
    end
    local log = fake.stop(server)
    assert.is_nil(log:find("query", 1, true), "a statement reached a server without TLS")
    assert.is_nil(log:find("secretpw", 1, true), "the password reached a server without TLS")
  end)

  -- What reaches a server that offers no TLS before it is refused: the verifying modes refuse
  -- on its greeting, before any login byte; "required" learns of it only after the login (the
  -- user name, the database and the hashed reply to the scramble have gone out).
  it("sends a server that offers no TLS no login in the verifying modes", function()
    local cases = {
      { { mode = "required" }, true },
      { { mode = "verify_ca", ca = cert("ca.pem") }, false },
      { { mode = "verify_ca", capath = cert("capath") }, false },
      { { mode = "verify_identity", ca = cert("ca.pem") }, false },
    }
    for _, case in ipairs(cases) do
      for _, async in ipairs({ false, true }) do
        local label = case[1].mode .. (case[1].capath and " (capath)" or "") ..
                      (async and ", asynchronous" or "")
        local server = fake.start("no_tls")
        local conn, err = env:connect({ database = "db", user = "u", password = "secretpw",
                                        host = server.host, port = server.port, tls = case[1],
                                        async = async, waiter = async and spin or nil })
        assert.is_nil(conn, label)
        assert.equal(connect_failed, err:sub(1, #connect_failed), label)
        assert.equal(2026, (env:getlasterror()), label)
        local log = fake.stop(server)
        assert.truthy(log:find("greeting", 1, true), label .. ": the stand-in sent no greeting")
        assert.equal(case[2], log:find("login user=", 1, true) ~= nil, label .. ": login sent?")
      end
    end
  end)
  end)
end)
