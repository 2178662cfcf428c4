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
  const char *text = luaL_optlstring(L, idx, def, &length);
  if (text != nullptr && text != def && std::strlen(text) != length)
    luaL_argerror(L, idx, zero_byte_message);
  return text;
}

// Argument idx as a port: nil or absent is 0 (the default port); anything else must be an
// integer from 0 to 65535, which the client library would otherwise cut to 16 bits.
// Raises: the argument error of luaL_checknumber, or port_range_message.
unsigned int opt_port(lua_State *L, int idx) {
  if (lua_isnoneornil(L, idx)) return 0;
#if LUA_VERSION_NUM >= 503
  if (lua_isinteger(L, idx)) {
    const lua_Integer port = lua_tointeger(L, idx);
    if (port < 0 || port > 65535) luaL_argerror(L, idx, port_range_message);
    return static_cast<unsigned int>(port);
  }
#endif
  const lua_Number port = luaL_checknumber(L, idx);
  // Written so that NaN fails too.
  if (!(port >= 0 && port <= 65535) || port != static_cast<lua_Number>(static_cast<int>(port)))
    luaL_argerror(L, idx, port_range_message);
  return static_cast<unsigned int>(port);
}

// Copies at most connect_error_limit bytes of text into out, always zero-terminated.
void copy_client_text(char (&out)[connect_error_limit + 1], const char *text) noexcept {
  std::size_t length = strnlen(text, connect_error_limit);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

EnvironmentRecord *check_open_environment(lua_State *L) {
  EnvironmentRecord *env = check_record<EnvironmentRecord>(L, 1);
  if (env->is_closed) luaL_argerror(L, 1, environment_closed_message);
  return env;
}

int new_environment(lua_State *L) {
  auto *env = static_cast<EnvironmentRecord *>(lua_newuserdata(L, sizeof(EnvironmentRecord)));
  attach_object_class(L, EnvironmentRecord::type_name);
  env->is_closed = 0;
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

// env:connect(db [, user [, password [, host [, port]]]]) -> connection | nil, message
int environment_connect(lua_State *L) {
  std::size_t database_length = 0;
  const char *database = luaL_checklstring(L, 2, &database_length);
  if (std::strlen(database) != database_length) luaL_argerror(L, 2, zero_byte_message);
  const char *user = opt_text_argument(L, 3, nullptr);
  const char *password = opt_text_argument(L, 4, nullptr);
  const char *host = opt_text_argument(L, 5, nullptr);
  const unsigned int port = opt_port(L, 6);
  check_open_environment(L);  // only once every argument has been read

  // The owner comes first: once a handle is connected, nothing that can raise runs before
  // the record holds it.
  ConnectionRecord *conn = reserve_connection(L);
  MYSQL *client = mysql_init(nullptr);
  if (client == nullptr) return return_failure(L, connect_out_of_memory_message);
  // A server, or anyone posing as one, could otherwise read the client's files.
  unsigned int local_infile = 0;
  mysql_options(client, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (mysql_real_connect(client, host, user, password, database, port, nullptr, 0) == nullptr) {
    char text[connect_error_limit + 1];
    copy_client_text(text, mysql_error(client));  // copy first: the text lives in the handle
    mysql_close(client);
    return return_client_failure(L, connect_failed_message, text);
  }
  return new_connection(L, conn, 1, client);
}

}  // namespace ostrel
