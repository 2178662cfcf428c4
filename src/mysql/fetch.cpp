// SPDX-License-Identifier: MIT
// Row fetching: one row per call, as multiple values or into a table by position and/or name.
#include "../framework/framework.h"
#include "driver.h"
#include "row.h"

namespace ostrel {

namespace {

// The row fetch took from a stored result. Every push can run a finalizer: one that closes the
// cursor leaves the result to this call (begin_result_use), and one that fetches from it moves
// the library's lengths to another row, which the checked source notices.
struct StoredRow : ArrayRow<true> {
  void finish(CursorRecord *c) noexcept { end_result_use(c); }
};

}  // namespace

// cur:fetch() -> values of the next row | nil at the end
// cur:fetch(t [, mode]) -> t filled with the next row ("n" by position, "a" by name) | nil
int cursor_fetch(lua_State *L) {
  // The cursor fetched or made last is known by its address (it is open: its close forgets it).
  CursorRecord *cur = known_cursor(L);
  if (cur == nullptr) {
    cur = check_open_cursor(L);
    note_cursor(cur);
  }
  if (cur->statement_rows != nullptr) return fetch_statement_row(L, cur);
  if (cur->holder->stream != nullptr) return stream_fetch(L, cur);  // rows from the server
  // Every misuse check comes before the row is taken, so an error never swallows a row.
  const char *mode = nullptr;
  if (lua_type(L, 2) == LUA_TTABLE) {
    // Read before the kinds block goes above the arguments: a string is taken as it is, a
    // number made one (which allocates); nil or nothing is "n", and anything else raises.
    if (lua_gettop(L) < 3)
      mode = "n";
    else if ((mode = lua_tolstring(L, 3, nullptr)) == nullptr)
      mode = luaL_optlstring(L, 3, "n", nullptr);
  }
  const std::uint8_t *kinds = push_column_kinds(L, cur);  // null unless typed; below the row
  // A C function starts with room for LUA_MINSTACK values above its arguments. Below the row
  // go at most five values (the three arguments a typed cursor's kinds block is set above, the
  // block, and the holder begin_result_use pushes for a cursor not of execute), so a row of up
  // to LUA_MINSTACK - 5 values fits without asking for more.
  if (mode == nullptr && cur->column_count > LUA_MINSTACK - 5 &&
      !lua_checkstack(L, cur->column_count + 1)) {
    // After the last row the answer is nil, as in every mode; otherwise the row goes back.
    // (lua_checkstack may run a finalizer too.)
    if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);
    MYSQL_RES *result = cur->holder->result;
    MYSQL_ROW_OFFSET here = mysql_row_tell(result);
    if (mysql_fetch_row(result) == nullptr) {
      lua_pushnil(L);
      return 1;
    }
    mysql_row_seek(result, here);
    luaL_checkstack(L, cur->column_count + 1, too_many_columns_message);  // raises
  }
  // Making the mode or the kinds, or more room, may have run a finalizer that closed cur.
  if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);

  MYSQL_RES *result = cur->holder->result;
  StoredRow row;
  row.values = mysql_fetch_row(result);
  if (row.values == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  row.lengths = mysql_fetch_lengths(result);
  row.cur = cur;
  row.serial = ++cur->rows_taken;
  // From here on the pushes allocate: the holder on the stack keeps the result alive.
  begin_result_use(L, cur);
  return hand_over(L, cur, row, mode, kinds);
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
