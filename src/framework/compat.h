// SPDX-License-Identifier: MIT
// The few places where Lua 5.2, 5.3 and 5.4 differ from 5.1 in what the module uses.
// Under Lua 5.1 and LuaJIT each helper is the 5.1 call itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include <lua.hpp>

namespace ostrel {

// Stores each function of list into the table on top (no library name).
// Raises: Lua's memory error.
inline void register_functions(lua_State *L, const luaL_Reg *list) {
#if LUA_VERSION_NUM >= 502
  luaL_setfuncs(L, list, 0);
#else
  luaL_register(L, nullptr, list);
#endif
}

// Leaves on top the library table `name`: the loaded-modules entry if that is a table, else
// the global of that name if that is a table, else a new table; stores it in both places and
// registers list into it, as Lua 5.1's luaL_register does.
// Raises: Lua's memory error; a name-conflict error when the global holds a non-table.
inline void register_library(lua_State *L, const char *name, const luaL_Reg *list) {
#if LUA_VERSION_NUM >= 502
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_LOADED");     // loaded
  lua_getfield(L, -1, name);                              // loaded lib?
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);                                        // loaded
    // The global is read raw, as 5.1 reads it: a strict-globals _G must not stop the load.
    lua_pushglobaltable(L);                               // loaded G
    lua_pushstring(L, name);                              // loaded G name
    lua_rawget(L, -2);                                    // loaded G lib?
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);                                      // loaded G
      lua_newtable(L);                                    // loaded G lib
      lua_pushstring(L, name);                            // loaded G lib name
      lua_pushvalue(L, -2);                               // loaded G lib name lib
      lua_settable(L, -4);                                // loaded G lib
    } else if (!lua_istable(L, -1)) {
      luaL_error(L, "name conflict for module '%s'", name);
    }
    lua_remove(L, -2);                                    // loaded lib
    lua_pushvalue(L, -1);                                 // loaded lib lib
    lua_setfield(L, -3, name);                            // loaded lib
  }
  lua_remove(L, -2);                                      // lib
  luaL_setfuncs(L, list, 0);
#else
  luaL_register(L, name, list);
#endif
}

// Removes the "__name" field that luaL_newmetatable of Lua 5.3 and later puts into a new
// metatable (on top), so the class holds the same keys and type errors read the same under
// every host. Does not raise.
inline void forget_class_name(lua_State *L) {
#if LUA_VERSION_NUM >= 503
  lua_pushnil(L);
  lua_setfield(L, -2, "__name");
#else
  (void)L;
#endif
}

// Makes sure the registry holds the head of luaL_ref's free list (index 0 under Lua 5.1 to 5.3
// and LuaJIT, 0 meaning an empty list; Lua 5.4.3 and later make their own on the first luaL_ref),
// so that luaL_unref never has to add a key and so never allocates: every close, which is also a
// __gc, releases references. Raises: Lua's memory error.
inline void prime_reference_list(lua_State *L) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, 0);
  const bool absent = lua_isnil(L, -1);
  lua_pop(L, 1);
  if (absent) {
    lua_pushinteger(L, 0);
    lua_rawseti(L, LUA_REGISTRYINDEX, 0);
  }
}

// The raw length of the table at idx (no __len). Does not raise.
inline std::size_t raw_length(lua_State *L, int idx) {
#if LUA_VERSION_NUM >= 502
  return lua_rawlen(L, idx);
#else
  return lua_objlen(L, idx);
#endif
}

// Calls f with ud as its one argument in protected mode; returns 0, or the error status with
// the error object on top. Raises nothing itself: under Lua 5.1 lua_cpcall makes f's closure
// inside the protection, and later versions push f as a light function, which allocates nothing.
inline int protected_call(lua_State *L, lua_CFunction f, void *ud) {
#if LUA_VERSION_NUM >= 502
  lua_pushcfunction(L, f);
  lua_pushlightuserdata(L, ud);
  return lua_pcall(L, 1, 0, 0);
#else
  return lua_cpcall(L, f, ud);
#endif
}

// Pops the table on top into the environment (Lua 5.1, LuaJIT) or the user value (5.2 and
// later) of the full userdata at idx (a negative idx counts with the table still on top): the
// collector keeps what the table holds alive for as long as the userdata lives. Does not raise.
inline void set_user_table(lua_State *L, int idx) {
#if LUA_VERSION_NUM >= 502
  lua_setuservalue(L, idx);
#else
  lua_setfenv(L, idx);
#endif
}

// Pushes the table that set_user_table gave the full userdata at idx. Does not raise.
inline void push_user_table(lua_State *L, int idx) {
#if LUA_VERSION_NUM >= 502
  lua_getuservalue(L, idx);
#else
  lua_getfenv(L, idx);
#endif
}

// Pushes a client count (affected rows, rows of a result, an insert id): an integer on hosts
// with an integer subtype, otherwise a number, exact below 2^53. Does not raise.
inline void push_count(lua_State *L, std::uint64_t count) {
#if LUA_VERSION_NUM >= 503
  if (count <= static_cast<std::uint64_t>(LUA_MAXINTEGER)) {
    lua_pushinteger(L, static_cast<lua_Integer>(count));
    return;
  }
#endif
  lua_pushnumber(L, static_cast<lua_Number>(count));
}

}  // namespace ostrel
