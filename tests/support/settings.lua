-- Connection settings for the tests, from the environment (tools/dev-server prints them), so
-- the suite can also point at any existing server.
local function setting(name, default)
  local value = os.getenv("OSTREL_TEST_" .. name)
  if value == nil or value == "" then return default end
  return value
end

return {
  host = setting("HOST", "127.0.0.1"),
  port = tonumber(setting("PORT", "3306")),
  user = setting("USER", "ostrel"),
  password = setting("PASSWORD", nil),
  database = setting("DATABASE", "ostrel_test"),
  socket = setting("SOCKET", nil),
  monitor_user = setting("MONITOR_USER", nil),
  monitor_password = setting("MONITOR_PASSWORD", nil),
  server_dir = setting("SERVER_DIR", nil),
  -- The server's TLS: the folder of its certificates (ca.pem, other-ca.pem, client-cert.pem,
  -- ...), a loopback address the server certificate does not name, and a user who must show a
  -- client certificate (the test user's password).
  tls_dir = setting("TLS_DIR", nil),
  tls_other_host = setting("TLS_OTHER_HOST", nil),
  tls_x509_user = setting("TLS_X509_USER", nil),
}
