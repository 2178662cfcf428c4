// SPDX-License-Identifier: MIT
// Row fetching: one row per call, as multiple values or into a table by position and/or name.
#include <cstring>

#include "../framework/framework.h"
#include "driver.h"

namespace ostrel {

namespace {

// Pushes one column value: nil for SQL NULL, else exactly the bytes the client delivered.
// Raises: Lua's memory error.
inline void push_column_value(lua_State *L, const char *data, unsigned long length) {
  if (data == nullptr)
    lua_pushnil(L);
  else
    lua_pushlstring(L, data, length);
}

}  // namespace

// cur:fetch() -> values of the next row | nil at the end
// cur:fetch(t [, mode]) -> t filled with the next row ("n" by position, "a" by name) | nil
int cursor_fetch(lua_State *L) {
  CursorRecord *cur = check_open_cursor(L);
  const bool table_mode = lua_type(L, 2) == LUA_TTABLE;
  // Every misuse check comes before the row is taken, so an error never swallows a row.
  const char *mode = nullptr;
  if (table_mode) {
    mode = luaL_optlstring(L, 3, "n", nullptr);
  } else if (!lua_checkstack(L, cur->column_count)) {
    // After the last row the answer is nil, as in every mode; otherwise the row goes back.
    MYSQL_ROW_OFFSET here = mysql_row_tell(cur->result);
    if (mysql_fetch_row(cur->result) == nullptr) {
      lua_pushnil(L);
      return 1;
    }
    mysql_row_seek(cur->result, here);
    luaL_checkstack(L, cur->column_count, too_many_columns_message);  // raises
  }

  MYSQL_ROW row = mysql_fetch_row(cur->result);
  if (row == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  const unsigned long *lengths = mysql_fetch_lengths(cur->result);
  const int count = cur->column_count;
  if (!table_mode) {
    for (int i = 0; i < count; ++i) push_column_value(L, row[i], lengths[i]);
    return count;
  }
  if (std::strchr(mode, 'n') != nullptr) {
    for (int i = 0; i < count; ++i) {
      push_column_value(L, row[i], lengths[i]);
      lua_rawseti(L, 2, i + 1);
    }
  }
  if (std::strchr(mode, 'a') != nullptr) {
    if (cur->names_ref == LUA_NOREF) build_column_info(L, cur);
    lua_rawgeti(L, LUA_REGISTRYINDEX, cur->names_ref);  // names
    const int names = lua_gettop(L);
    for (int i = 0; i < count; ++i) {
      lua_rawgeti(L, names, i + 1);              // names name
      push_column_value(L, row[i], lengths[i]);  // names name value
      lua_rawset(L, 2);                          // names
    }
  }
  lua_pushvalue(L, 2);
  return 1;
}

}  // namespace ostrel
