// SPDX-License-Identifier: MIT
// The environment class: the root object, whose connect opens connections.
#include <cstring>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"

namespace ostrel {

namespace {

// Argument idx as a string without zero bytes, or def when it is nil or absent.
// Raises: the argument error of luaL_optlstring, or "string contains a zero byte".
const char *opt_text_argument(lua_State *L, int idx, const char *def) {
  std::size_t length = 0;
  const char *text = opt_string_argument(L, idx, def, &length);
  if (text != nullptr && text != def && std::strlen(text) != length)
    argument_error(L, idx, zero_byte_message);
  return text;
}

}  // namespace

// The client library would cut a port to 16 bits, and NaN would become 0, the default port.
unsigned int opt_port(lua_State *L, int idx) {
  if (lua_isnoneornil(L, idx)) return 0;
#if LUA_VERSION_NUM >= 503
  if (lua_isinteger(L, idx)) {
    const lua_Integer port = lua_tointeger(L, idx);
    if (port < 0 || port > 65535) argument_error(L, idx, port_range_message);
    return static_cast<unsigned int>(port);
  }
#endif
  const lua_Number port = check_number_argument(L, idx);
  // Written so that NaN fails too.
  if (!(port >= 0 && port <= 65535) || port != static_cast<lua_Number>(static_cast<int>(port)))
    argument_error(L, idx, port_range_message);
  return static_cast<unsigned int>(port);
}

namespace {

// Copies at most connect_error_limit bytes of text into out, always zero-terminated.
void copy_client_text(char (&out)[connect_error_limit + 1], const char *text) noexcept {
  std::size_t length = strnlen(text, connect_error_limit);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

EnvironmentRecord *check_open_environment(lua_State *L) {
  EnvironmentRecord *env = check_record<EnvironmentRecord>(L, 1);
  if (env->is_closed) argument_error(L, 1, environment_closed_message);
  return env;
}

int new_environment(lua_State *L) {
  auto *env = static_cast<EnvironmentRecord *>(lua_newuserdata(L, sizeof(EnvironmentRecord)));
  attach_object_class(L, EnvironmentRecord::type_name);
  env->is_closed = 0;
  record_success(env->last_error);
  return 1;
}

// env:close() -> true when this call closed the environment, false if it was closed already.
int environment_close(lua_State *L) {
  EnvironmentRecord *env = check_record<EnvironmentRecord>(L, 1);
  if (env->is_closed) {
    lua_pushboolean(L, 0);
    return 1;
  }
  env->is_closed = 1;
  lua_pushboolean(L, 1);
  return 1;
}

namespace {

// Opens a connection from options (its strings anchored on the stack by the caller) for the
// open environment env at argument 1; pushes it, or nil and a message. Raises: Lua's memory
// error (the handle is then closed by the connection's __gc, or was never made).
int open_connection(lua_State *L, EnvironmentRecord *env, const ConnectOptions &options) {
  // The owner comes first: once a handle is connected, nothing that can raise runs before
  // the record holds it.
  ConnectionRecord *conn = reserve_connection(L);
  if (env->is_closed) argument_error(L, 1, environment_closed_message);  // by a finalizer
  MYSQL *client = mysql_init(nullptr);
  if (client == nullptr) {
    record_error(env->last_error, 2008, "HY000");  // CR_OUT_OF_MEMORY
    return return_failure(L, connect_out_of_memory_message);
  }
  apply_connect_options(client, options);
  if (options.call_timeout_ms != 0)
    begin_connect_deadline(clock_ns() + std::int64_t{options.call_timeout_ms} * 1000000);
  MYSQL *connected =
      mysql_real_connect(client, options.host, options.user, options.password, options.database,
                         options.port, options.socket, connect_client_flags(options));
  if (options.call_timeout_ms != 0 && end_connect_deadline() && connected == nullptr) {
    mysql_close(client);
    return return_call_timeout(L, env->last_error, options.call_timeout_ms);
  }
  if (connected == nullptr) {
    char text[connect_error_limit + 1];
    copy_client_text(text, mysql_error(client));  // copy first: the text lives in the handle
    record_client_error(env->last_error, client);
    mysql_close(client);
    return return_client_failure(L, connect_failed_message, text);
  }
  if (options.tls_mode != 0 && mysql_get_ssl_cipher(client) == nullptr) {
    // Never a session in plain text when TLS was asked for, whatever the library did.
    record_error(env->last_error, 2026, "HY000");  // CR_SSL_CONNECTION_ERROR
    mysql_close(client);
    return return_client_failure(L, connect_failed_message, tls_not_in_use_text);
  }
  record_success(env->last_error);
  conn->typed = options.typed ? 1 : 0;
  conn->found_rows = options.found_rows ? 1 : 0;
  conn->read_timeout = options.read_timeout;
  conn->max_result_bytes = options.max_result_bytes;
  conn->call_timeout_ms = options.call_timeout_ms;
  return new_connection(L, conn, 1, client);
}

}  // namespace

// env:connect(db [, user [, password [, host [, port]]]]) -> connection | nil, message
// env:connect(options) -> connection | nil, message
int environment_connect(lua_State *L) {
  ConnectOptions options{};
  if (lua_type(L, 2) == LUA_TTABLE) {
    read_connect_options(L, options);
  } else {
    std::size_t database_length = 0;
    options.database = check_string_argument(L, 2, &database_length);
    if (std::strlen(options.database) != database_length) argument_error(L, 2, zero_byte_message);
    options.user = opt_text_argument(L, 3, nullptr);
    options.password = opt_text_argument(L, 4, nullptr);
    options.host = opt_text_argument(L, 5, nullptr);
    options.port = opt_port(L, 6);
  }
  EnvironmentRecord *env = check_open_environment(L);  // only once every argument has been read
  if (options.async) return start_async_connect(L, env, options);
  return open_connection(L, env, options);
}

// env:getlasterror() -> error number, SQLSTATE of its most recent connect
int environment_getlasterror(lua_State *L) {
  const EnvironmentRecord *env = check_open_environment(L);
  return push_last_error(L, env->last_error);
}

}  // namespace ostrel
