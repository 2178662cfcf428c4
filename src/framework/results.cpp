// SPDX-License-Identifier: MIT
// The two shapes of a failure result, and the descriptive fields of the library table.
#include "framework.h"

namespace ostrel {

int return_failure(lua_State *L, const char *message) {
  lua_pushnil(L);
  lua_pushstring(L, message);
  return 2;
}

int return_client_failure(lua_State *L, const char *message, const char *client_text) {
  lua_pushnil(L);
  lua_pushliteral(L, "Ostrel: ");
  lua_pushstring(L, message);
  lua_pushstring(L, client_text);
  lua_concat(L, 3);
  return 2;
}

void publish_library_info(lua_State *L) {
  lua_pushliteral(L, "_COPYRIGHT");
  lua_pushliteral(L, "Copyright (C) 2026 The Ostrel developers");
  lua_settable(L, -3);
  lua_pushliteral(L, "_DESCRIPTION");
  lua_pushliteral(L, "Ostrel is a simple interface from Lua to a DBMS");
  lua_settable(L, -3);
  lua_pushliteral(L, "_VERSION");
  lua_pushliteral(L, "Ostrel 2.0.2");
  lua_settable(L, -3);
}

}  // namespace ostrel
