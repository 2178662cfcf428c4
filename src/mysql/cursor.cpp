// SPDX-License-Identifier: MIT
// The cursor class: one result set stored whole on the client side.
#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"

namespace ostrel {

CursorRecord *check_open_cursor(lua_State *L) {
  CursorRecord *cur = check_record<CursorRecord>(L, 1);
  if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);
  return cur;
}

CursorRecord *new_cursor(lua_State *L) {
  // The class is fetched now and given only with a result: a block that stays unused (a
  // statement without a result set) is then plain garbage, with no finaliser to run.
  luaL_getmetatable(L, CursorRecord::type_name);  // mt
  auto *cur = static_cast<CursorRecord *>(lua_newuserdata(L, sizeof(CursorRecord)));  // mt cur
  cur->is_closed = 1;
  cur->conn_ref = LUA_NOREF;
  cur->column_count = 0;
  cur->names_ref = LUA_NOREF;
  cur->types_ref = LUA_NOREF;
  cur->result = nullptr;
  return cur;
}

int open_cursor(lua_State *L, CursorRecord *cur, int conn_index, MYSQL_RES *result,
                unsigned int column_count) {
  lua_pushvalue(L, -2);  // mt cur mt
  if (lua_istable(L, -1))
    lua_setmetatable(L, -2);  // mt cur
  else
    lua_pop(L, 1);
  cur->result = result;
  cur->column_count = static_cast<std::int32_t>(column_count);
  cur->is_closed = 0;
  lua_pushvalue(L, conn_index);
  cur->conn_ref = luaL_ref(L, LUA_REGISTRYINDEX);  // may raise: __gc then frees the result
  return 1;
}

// cur:close() -> true when this call closed the cursor, false if it was closed already.
// Also the class's __gc, so it never raises past its receiver check and never allocates.
int cursor_close(lua_State *L) {
  CursorRecord *cur = check_record<CursorRecord>(L, 1);
  if (cur->is_closed) {
    lua_pushboolean(L, 0);
    return 1;
  }
  cur->is_closed = 1;  // first: nothing below may run twice
  mysql_free_result(cur->result);
  luaL_unref(L, LUA_REGISTRYINDEX, cur->conn_ref);
  luaL_unref(L, LUA_REGISTRYINDEX, cur->names_ref);  // LUA_NOREF is ignored
  luaL_unref(L, LUA_REGISTRYINDEX, cur->types_ref);
  lua_pushboolean(L, 1);
  return 1;
}

// cur:numrows() -> the number of rows of the stored result.
int cursor_numrows(lua_State *L) {
  CursorRecord *cur = check_open_cursor(L);
  push_count(L, mysql_num_rows(cur->result));
  return 1;
}

}  // namespace ostrel
