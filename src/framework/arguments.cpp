// SPDX-License-Identifier: MIT
// Argument errors (and errors of a call itself) worded for the user's own call, also when the
// module's Lua layer stands between the user and the C function that checks the arguments.
#include <cstring>

#include "framework.h"

namespace ostrel {

namespace {

// True when the function at level is one of the Lua layer's. Does not raise.
bool in_lua_layer(lua_State *L, int level, lua_Debug *ar) {
  return lua_getstack(L, level, ar) != 0 && lua_getinfo(L, "Sn", ar) != 0 &&
         std::strcmp(ar->source, lua_layer_chunk_name) == 0;
}

// True when the function at level (described in ar) was called by a tail call, which takes
// its caller's frame, and with it the name it was called by. Does not raise.
bool tail_called(lua_State *L, int level, lua_Debug *ar) {
#if LUA_VERSION_NUM >= 502
  (void)level;
  return lua_getinfo(L, "t", ar) != 0 && ar->istailcall;
#else
  (void)ar;
  lua_Debug above;
  return lua_getstack(L, level + 1, &above) != 0 && lua_getinfo(L, "S", &above) != 0 &&
         std::strcmp(above.what, "tail") == 0;
#endif
}

// The key under which the class of argument 1 holds the function described in ar, or null.
// The name stays alive in the class. Does not raise.
const char *method_name(lua_State *L, lua_Debug *ar) {
  lua_getinfo(L, "f", ar);             // fn
  if (!lua_getmetatable(L, 1)) {       // fn mt
    lua_pop(L, 1);
    return nullptr;
  }
  lua_pushnil(L);                      // fn mt nil
  while (lua_next(L, -2) != 0) {       // fn mt key value
    if (lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, -1, -4)) {
      const char *name = lua_tostring(L, -2);
      lua_pop(L, 4);
      return name;
    }
    lua_pop(L, 1);                     // fn mt key
  }
  lua_pop(L, 2);
  return nullptr;
}

}  // namespace

void argument_error(lua_State *L, int arg, const char *message) {
  lua_Debug ar;
  if (!in_lua_layer(L, 1, &ar)) {
    luaL_argerror(L, arg, message);
    __builtin_unreachable();
  }
  // The outermost function of the layer is the one the user called.
  int level = 1;
  lua_Debug outer;
  while (in_lua_layer(L, level + 1, &outer)) {
    ar = outer;
    ++level;
  }
  if (ar.name == nullptr && tail_called(L, level, &ar)) {
    // A tail call (`return env:connect(...)`) leaves no trace of how it was called: most
    // likely as a method of its receiver, under the name its class gives it.
    ar.name = method_name(L, &ar);
    if (ar.name != nullptr) ar.namewhat = "method";
  }
  if (ar.namewhat != nullptr && std::strcmp(ar.namewhat, "method") == 0 && --arg == 0) {
    luaL_where(L, level + 1);
    lua_pushfstring(L, "calling '%s' on bad self (%s)", ar.name, message);
  } else {
    luaL_where(L, level + 1);
    lua_pushfstring(L, "bad argument #%d to '%s' (%s)", arg, ar.name != nullptr ? ar.name : "?",
                    message);
  }
  lua_concat(L, 2);
  lua_error(L);
  __builtin_unreachable();
}

void call_error(lua_State *L, const char *message) {
  lua_Debug ar;
  int level = 1;
  while (in_lua_layer(L, level, &ar)) ++level;
  luaL_where(L, level);
  lua_pushstring(L, message);
  lua_concat(L, 2);
  lua_error(L);
  __builtin_unreachable();
}

void argument_type_error(lua_State *L, int arg, const char *expected) {
  const char *actual = luaL_typename(L, arg);
#if LUA_VERSION_NUM >= 503
  // As these hosts word it: a metatable's __name stands for the type.
  if (luaL_getmetafield(L, arg, "__name") == LUA_TSTRING)
    actual = lua_tostring(L, -1);
  else if (lua_type(L, arg) == LUA_TLIGHTUSERDATA)
    actual = "light userdata";
#endif
  argument_error(L, arg, lua_pushfstring(L, "%s expected, got %s", expected, actual));
}

const char *check_string_argument(lua_State *L, int arg, std::size_t *length) {
  const char *text = lua_tolstring(L, arg, length);
  if (text == nullptr) argument_type_error(L, arg, lua_typename(L, LUA_TSTRING));
  return text;
}

const char *opt_string_argument(lua_State *L, int arg, const char *def, std::size_t *length) {
  if (lua_isnoneornil(L, arg)) {
    if (length != nullptr) *length = def != nullptr ? std::strlen(def) : 0;
    return def;
  }
  return check_string_argument(L, arg, length);
}

lua_Number check_number_argument(lua_State *L, int arg) {
#if LUA_VERSION_NUM >= 502
  int is_number = 0;
  const lua_Number number = lua_tonumberx(L, arg, &is_number);
  if (!is_number) argument_type_error(L, arg, lua_typename(L, LUA_TNUMBER));
#else
  const lua_Number number = lua_tonumber(L, arg);
  if (number == 0 && !lua_isnumber(L, arg)) argument_type_error(L, arg, lua_typename(L, LUA_TNUMBER));
#endif
  return number;
}

}  // namespace ostrel
