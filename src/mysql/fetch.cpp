// SPDX-License-Identifier: MIT
// Row fetching: one row per call, as multiple values or into a table by position and/or name.
#include <cstring>

#include "../framework/framework.h"
#include "driver.h"

namespace ostrel {

namespace {

// The row fetch took, as the push loops read it. Every push can run a finalizer: one that
// closes the cursor leaves the result to this call (begin_result_use), and one that fetches
// from it moves the library's lengths to another row, which `still_current` notices.
struct TakenRow {
  MYSQL_ROW values;
  const unsigned long *lengths;
  std::uint32_t serial;
};

// Raises unless no other fetch took a row since this one did. The row data itself stays
// valid (the result is stored), but the lengths array now describes another row.
inline void check_still_current(lua_State *L, const CursorRecord *cur, const TakenRow &row) {
  if (cur->rows_taken != row.serial) {
    end_result_use(const_cast<CursorRecord *>(cur));
    luaL_error(L, nested_fetch_message);
  }
}

// Pushes the taken row as fetch hands it over (mode null: as multiple values; else into the
// table at argument 2) and returns the count of results. Typed: the values as kinds says (a
// copy of the loops, so that an untyped cursor's pushes carry no test for it). The caller began
// the result's use. Raises: Lua's memory error, nested_fetch_message, a nil key's error.
template <bool Typed>
int hand_over_row(lua_State *L, CursorRecord *cur, const TakenRow &row, const char *mode,
                  const std::uint8_t *kinds) {
  const int count = cur->column_count;
  auto push = [&](int i) {
    check_still_current(L, cur, row);
    if constexpr (Typed)
      push_value(L, row.values[i], row.lengths[i], kinds, i);
    else
      push_column_value(L, row.values[i], row.lengths[i]);
  };
  if (mode == nullptr) {
    for (int i = 0; i < count; ++i) push(i);
    end_result_use(cur);  // the row is whole: it is returned even if cur was closed meanwhile
    return count;         // the values above the holder
  }
  if (std::strchr(mode, 'n') != nullptr) {
    for (int i = 0; i < count; ++i) {
      push(i);
      lua_rawseti(L, 2, i + 1);
    }
  }
  if (std::strchr(mode, 'a') != nullptr) {
    if (cur->names_ref == LUA_NOREF) {
      build_column_info(L, cur);  // names, built from the result that the holder keeps
    } else {
      lua_rawgeti(L, LUA_REGISTRYINDEX, cur->names_ref);  // names
    }
    const int names = lua_gettop(L);
    for (int i = 0; i < count; ++i) {
      lua_rawgeti(L, names, i + 1);  // names name
      push(i);                       // names name value
      lua_rawset(L, 2);  // names; raises for a nil key (the holder then frees the result)
    }
  }
  end_result_use(cur);
  lua_pushvalue(L, 2);
  return 1;
}

}  // namespace

// cur:fetch() -> values of the next row | nil at the end
// cur:fetch(t [, mode]) -> t filled with the next row ("n" by position, "a" by name) | nil
int cursor_fetch(lua_State *L) {
  CursorRecord *cur = check_open_cursor(L);
  if (cur->statement_rows != nullptr) return fetch_statement_row(L, cur);
  if (cur->holder->stream != nullptr) return stream_fetch(L, cur);  // rows from the server
  const bool table_mode = lua_type(L, 2) == LUA_TTABLE;
  const std::uint8_t *kinds = push_column_kinds(L, cur);  // null unless typed; below the row
  // Every misuse check comes before the row is taken, so an error never swallows a row.
  const char *mode = nullptr;
  MYSQL_RES *result = cur->holder->result;
  if (table_mode) {
    mode = luaL_optlstring(L, 3, "n", nullptr);  // may run a finalizer that closes cur
    if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);
  } else if (!lua_checkstack(L, cur->column_count + 1)) {
    // After the last row the answer is nil, as in every mode; otherwise the row goes back.
    // (lua_checkstack may run a finalizer too.)
    if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);
    MYSQL_ROW_OFFSET here = mysql_row_tell(result);
    if (mysql_fetch_row(result) == nullptr) {
      lua_pushnil(L);
      return 1;
    }
    mysql_row_seek(result, here);
    luaL_checkstack(L, cur->column_count + 1, too_many_columns_message);  // raises
  } else if (cur->is_closed) {
    luaL_argerror(L, 1, cursor_closed_message);
  }

  TakenRow row;
  row.values = mysql_fetch_row(result);
  if (row.values == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  row.lengths = mysql_fetch_lengths(result);
  row.serial = ++cur->rows_taken;
  // From here on the pushes allocate: the holder on the stack keeps the result alive.
  begin_result_use(L, cur);
  if (kinds != nullptr) return hand_over_row<true>(L, cur, row, mode, kinds);
  return hand_over_row<false>(L, cur, row, mode, nullptr);
}

namespace {

// One step of cur:rows(): a new table filled as fetch(t, mode) fills it, or nil after the last
// row; a failure while rows arrive is raised, not taken for the end. Upvalues: the cursor and
// the mode. Raises: as fetch does, and the failure's message.
int rows_step(lua_State *L) {
  lua_settop(L, 0);
  lua_pushvalue(L, lua_upvalueindex(1));  // cur
  lua_newtable(L);                        // cur t
  lua_pushvalue(L, lua_upvalueindex(2));  // cur t mode
  const int results = cursor_fetch(L);
  if (results == 2 && lua_isnil(L, -2)) lua_error(L);  // the message is on top
  return 1;
}

}  // namespace

// cur:rows([mode]) -> an iterator for a generic for: each step a new table filled as
// fetch(t, mode) fills it ("n" by default), until the last row.
int cursor_rows(lua_State *L) {
  check_open_cursor(L);
  luaL_optlstring(L, 2, "n", nullptr);  // checked now, not at the first step
  lua_settop(L, 2);
  if (lua_isnil(L, 2)) {
    lua_pushliteral(L, "n");
    lua_replace(L, 2);
  }
  lua_pushcclosure(L, rows_step, 2);
  return 1;
}

}  // namespace ostrel
