// SPDX-License-Identifier: MIT
// Class metatables: defining one from a method list, attaching it to new objects, and the
// text form that every class shares.
#include <cstdint>
#include <cstdio>

#include "compat.h"
#include "framework.h"

namespace ostrel {

namespace {

constexpr const char protection_message[] = "Ostrel: you're not allowed to get this metatable";

}  // namespace

namespace {

// Fills the new metatable on top from methods: the methods, __gc and __close (methods[0]),
// __index (itself), __tostring, __metatable. Raises: Lua's memory error.
void fill_class(lua_State *L, const char *type_name, const luaL_Reg *methods) {
  // Each method carries its class and the address of its type name as upvalues, by which
  // check_object knows its receiver at the cost of one metatable comparison (see
  // method_receiver in framework.h).
  for (const luaL_Reg *m = methods; m->name != nullptr; ++m) {
    lua_pushvalue(L, -1);                                     // mt mt
    lua_pushlightuserdata(L, const_cast<char *>(type_name));  // mt mt name
    lua_pushcclosure(L, m->func, 2);                          // mt method
    lua_setfield(L, -2, m->name);                             // mt
  }
  lua_pushliteral(L, "__gc");                        // mt "__gc"
  lua_getfield(L, -2, methods[0].name);              // mt "__gc" close
  lua_settable(L, -3);                               // mt
  // Also what a to-be-closed variable calls (Lua 5.4's `local x <close> = ...`); the error
  // argument it passes is ignored. Under older hosts the field is inert.
  lua_pushliteral(L, "__close");                     // mt "__close"
  lua_getfield(L, -2, methods[0].name);              // mt "__close" close
  lua_settable(L, -3);                               // mt
  lua_pushliteral(L, "__index");                     // mt "__index"
  lua_pushvalue(L, -2);                              // mt "__index" mt
  lua_settable(L, -3);                               // mt
  lua_pushliteral(L, "__tostring");                  // mt "__tostring"
  lua_pushlightuserdata(L, const_cast<char *>(type_name));  // mt "__tostring" name
  lua_pushcclosure(L, describe_object, 1);           // mt "__tostring" describe
  lua_settable(L, -3);                               // mt
  lua_pushliteral(L, "__metatable");                 // mt "__metatable"
  lua_pushlstring(L, protection_message, sizeof protection_message - 1);  // mt "__metatable" text
  lua_settable(L, -3);                               // mt
}

}  // namespace

void define_object_class(lua_State *L, const char *type_name, const luaL_Reg *methods) {
  if (luaL_newmetatable(L, type_name) == 0) return;  // name taken: leave what is there
  forget_class_name(L);                              // mt
  fill_class(L, type_name, methods);                 // mt
  // Also under the address of type_name, so that check_object finds the class without
  // interning its name on every method call.
  lua_pushlightuserdata(L, const_cast<char *>(type_name));  // mt key
  lua_pushvalue(L, -2);                                     // mt key mt
  lua_rawset(L, LUA_REGISTRYINDEX);                         // mt
}

void define_object_variant(lua_State *L, const char *type_name, const void *key,
                           const luaL_Reg *methods) {
  lua_pushlightuserdata(L, const_cast<void *>(key));        // key
  lua_rawget(L, LUA_REGISTRYINDEX);                         // mt?
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);                                            //
  lua_newtable(L);                                          // mt
  fill_class(L, type_name, methods);                        // mt
  // The mark check_object looks for: the address of the class's type name, which no Lua code
  // can make.
  lua_pushlightuserdata(L, const_cast<char *>(type_name));  // mt mark
  lua_pushboolean(L, 1);                                    // mt mark true
  lua_rawset(L, -3);                                        // mt
  lua_pushlightuserdata(L, const_cast<void *>(key));        // mt key
  lua_pushvalue(L, -2);                                     // mt key mt
  lua_rawset(L, LUA_REGISTRYINDEX);                         // mt
}

void set_class_finalizer(lua_State *L, const void *key, lua_CFunction finalizer) {
  lua_pushlightuserdata(L, const_cast<void *>(key));  // key
  lua_rawget(L, LUA_REGISTRYINDEX);                   // mt?
  if (lua_istable(L, -1)) {
    lua_pushliteral(L, "__gc");                       // mt "__gc"
    // With the upvalues of the class's methods (fill_class): for a class, key is the address
    // of its type name; a variant's key is not, so its finaliser looks the long way.
    lua_pushvalue(L, -2);                             // mt "__gc" mt
    lua_pushlightuserdata(L, const_cast<void *>(key));  // mt "__gc" mt key
    lua_pushcclosure(L, finalizer, 2);                // mt "__gc" finalizer
    lua_rawset(L, -3);                                // mt
  }
  lua_pop(L, 1);
}

bool object_class_usable(lua_State *L, const char *type_name) {
  lua_getfield(L, LUA_REGISTRYINDEX, type_name);
  bool usable = lua_istable(L, -1);
  lua_pop(L, 1);
  return usable;
}

namespace {

// The one exception to "the auxiliary library does it": on PUC Lua, luaL_checkudata interns
// the type name on every call, which is most of the cost of a short method. The class is also
// registered under the address of its name, so the receiver can be checked by a lookup with a
// light key instead. Null when idx is not an object of that class. LuaJIT interns names
// cheaply; there the lookup by name is faster. Does not raise.
inline void *object_of_class(lua_State *L, int idx, const char *type_name) {
#if defined(LUAJIT_VERSION)
  return luaL_testudata(L, idx, type_name);
#else
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;  // mt
  lua_pushlightuserdata(L, const_cast<char *>(type_name));  // mt key
  lua_rawget(L, LUA_REGISTRYINDEX);                         // mt class
  const bool same_class = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same_class ? lua_touserdata(L, idx) : nullptr;
#endif
}

// idx as an object of a variant of type_name's class (its metatable carries the mark), or null.
// Does not raise.
void *object_of_variant(lua_State *L, int idx, const char *type_name) {
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;  // mt
  lua_pushlightuserdata(L, const_cast<char *>(type_name));  // mt mark
  lua_rawget(L, -2);                                        // mt marked?
  const bool marked = lua_toboolean(L, -1) != 0;
  lua_pop(L, 2);
  return marked ? lua_touserdata(L, idx) : nullptr;
}

}  // namespace

void *test_object_slowly(lua_State *L, int idx, const char *type_name) noexcept {
  if (void *object = object_of_class(L, idx, type_name)) return object;
  return object_of_variant(L, idx, type_name);
}

void *check_object_slowly(lua_State *L, int idx, const char *type_name) {
  if (void *object = object_of_class(L, idx, type_name)) return object;
  if (void *object = object_of_variant(L, idx, type_name)) return object;
#if !defined(LUAJIT_VERSION)
  // What luaL_checkudata accepts: the class registered under the name.
  if (lua_type(L, idx) == LUA_TUSERDATA && lua_getmetatable(L, idx)) {  // mt
    lua_getfield(L, LUA_REGISTRYINDEX, type_name);                     // mt class
    const bool same_class = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    if (same_class) return lua_touserdata(L, idx);
  }
#endif
  argument_type_error(L, idx, type_name);
}

void attach_object_class(lua_State *L, const char *type_name) {
  luaL_getmetatable(L, type_name);  // obj mt
  if (!lua_istable(L, -1)) {        // setting a non-table as metatable corrupts the object
    lua_pop(L, 1);
    return;
  }
  lua_setmetatable(L, -2);  // obj
}

int describe_object(lua_State *L) {
  // The type name itself, by whose address check_object finds the class and its variants.
  const char *type_name = static_cast<const char *>(lua_touserdata(L, lua_upvalueindex(1)));
  // The class check keeps this from reading anything but one of our records.
  const auto *flag = static_cast<const std::int16_t *>(check_object(L, 1, type_name));
  char detail[100];
  if (*flag != 0)
    std::snprintf(detail, sizeof detail, "%s", "closed");
  else
    std::snprintf(detail, sizeof detail, "%p", static_cast<const void *>(flag));
  lua_pushfstring(L, "%s (%s)", type_name, detail);
  return 1;
}

}  // namespace ostrel
