// SPDX-License-Identifier: MIT
// Class machinery and result conventions shared by every object class. Each call works on
// the stack of L; none raises an error of its own, but Lua's out-of-memory error passes through.
#pragma once

#include <cstddef>

#include <lua.hpp>

namespace ostrel {

// Leaves on top the value registered under type_name, making a class metatable from methods
// if the name is free. methods[0] is also the class's finaliser (__gc) and its __close.
void define_object_class(lua_State *L, const char *type_name, const luaL_Reg *methods);

// Gives the class (or variant) registered under key (the address of its type name, or the
// variant's key) a finaliser of its own, where methods[0] was both __gc and __close.
// Raises: Lua's memory error.
void set_class_finalizer(lua_State *L, const void *key, lua_CFunction finalizer);

// True when the registry holds a table under type_name, so objects of that class can be made.
bool object_class_usable(lua_State *L, const char *type_name);

// Argument idx as an object of type_name's class or variant when the running function is one
// of that class's (or variant's) methods and idx's metatable is its class: every method of a
// class carries the class as upvalue 1 and the address of its type name as upvalue 2 (no other
// function has that address there), so one comparison tells. Else null, and the caller looks
// the long way. Under LuaJIT, whose lookup of a class by its name is cheaper than the
// comparison through the upvalues, always null. Does not raise, never allocates.
inline void *method_receiver(lua_State *L, int idx, const char *type_name) noexcept {
#if defined(LUAJIT_VERSION)
  (void)L;
  (void)idx;
  (void)type_name;
  return nullptr;
#endif
  if (lua_touserdata(L, lua_upvalueindex(2)) != type_name || !lua_getmetatable(L, idx))
    return nullptr;
  const bool same = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
  lua_pop(L, 1);
  return same && lua_type(L, idx) == LUA_TUSERDATA ? lua_touserdata(L, idx) : nullptr;
}

void *check_object_slowly(lua_State *L, int idx, const char *type_name);
void *test_object_slowly(lua_State *L, int idx, const char *type_name) noexcept;

// Argument idx as an object of the class that define_object_class made from this same
// type_name pointer (or, through luaL_checkudata, of the class registered under that name), or
// of one of its variants. Raises: the standard type error naming type_name.
inline void *check_object(lua_State *L, int idx, const char *type_name) {
  if (void *object = method_receiver(L, idx, type_name)) return object;
  return check_object_slowly(L, idx, type_name);
}

// Argument idx as an object of that class or of one of its variants, or null. Does not raise,
// never allocates.
inline void *test_object(lua_State *L, int idx, const char *type_name) noexcept {
  if (void *object = method_receiver(L, idx, type_name)) return object;
  return test_object_slowly(L, idx, type_name);
}

// Leaves on top the variant of type_name's class registered under key, making it from methods if
// there is none: a second metatable for objects of the same record and type name whose methods
// differ (methods[0] is again the finaliser and __close). check_object accepts its objects as
// objects of the class, and they print as the class's do.
void define_object_variant(lua_State *L, const char *type_name, const void *key,
                           const luaL_Reg *methods);

// Gives the new object on top the class registered under type_name; the object stays on top.
// A registry value that is not a table is left alone and the object gets no metatable.
void attach_object_class(lua_State *L, const char *type_name);

// __tostring of every class: "<type name> (<address>)", or "<type name> (closed)".
// Raises: the standard type error when argument 1 is not an object of the upvalue's class.
int describe_object(lua_State *L);

// Pushes nil and message unchanged; returns 2, so a method can end with `return return_failure(...)`.
[[nodiscard]] int return_failure(lua_State *L, const char *message);

// Pushes nil and "Ostrel: " .. message .. client_text; returns 2.
[[nodiscard]] int return_client_failure(lua_State *L, const char *message, const char *client_text);

// The chunk name of the Lua layer the module carries. Its functions forward their caller's
// arguments to C functions, so argument errors look past them (below).
inline constexpr const char lua_layer_chunk_name[] = "=[ostrelmysql]";

// luaL_argerror, as the user would have read it from the C function called directly: when the
// C function was called by functions of the Lua layer, the message names the outermost of them
// as its caller called it (counting a method's receiver as the host does) and begins with that
// caller's position; otherwise it is luaL_argerror itself. Raises, always.
[[noreturn]] void argument_error(lua_State *L, int arg, const char *message);

// An error of the call itself, not of one of its arguments (the object it needs is gone, say):
// message after the position of the user's call, looking past the Lua layer as argument_error
// does. Raises, always.
[[noreturn]] void call_error(lua_State *L, const char *message);

// The host's type error for argument arg ("<expected> expected, got <type>") through
// argument_error. Raises, always.
[[noreturn]] void argument_type_error(lua_State *L, int arg, const char *expected);

// luaL_checklstring, luaL_optlstring and luaL_checknumber, with their errors through
// argument_error. Raise: those errors.
const char *check_string_argument(lua_State *L, int arg, std::size_t *length);
const char *opt_string_argument(lua_State *L, int arg, const char *def, std::size_t *length);
lua_Number check_number_argument(lua_State *L, int arg);

// Sets _COPYRIGHT, _DESCRIPTION and _VERSION in the table on top; the table stays on top.
void publish_library_info(lua_State *L);

}  // namespace ostrel
