// SPDX-License-Identifier: MIT
// The cursor class: one result set stored whole on the client side, owned through a result
// holder (driver.h) so that no close can free it while a method reads from it.
#include <cstring>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"

namespace ostrel {

namespace {

// The holders' finaliser: frees a result that is still there. Does not raise.
int result_holder_gc(lua_State *L) {
  auto *holder = static_cast<ResultHolder *>(lua_touserdata(L, 1));
  if (holder != nullptr) free_held_result(holder);
  return 0;
}

// Frees cur's result now and lets go of its holder: a cursor of execute gives it back to its
// connection, while that is open and keeps none yet (the holder is empty then, and no method
// holds it: cur is not busy); a statement's cursor, to its statement (keep_statement_rows).
// Does not raise, never allocates.
void release_result(lua_State *L, CursorRecord *cur) noexcept {
  if (cur->statement_rows != nullptr && keep_statement_rows(L, cur)) return;
  free_held_result(cur->holder);
  ConnectionRecord *conn = cur->owner;
  if (conn != nullptr && !conn->is_closed && conn->spare_holder_ref == LUA_NOREF)
    conn->spare_holder_ref = cur->holder_ref;
  else
    luaL_unref(L, LUA_REGISTRYINDEX, cur->holder_ref);
  cur->holder_ref = LUA_NOREF;
}

// The key under which the cursor class keeps the class of its closed cursors. Its address is
// the key: no Lua code can make it.
constexpr char closed_class_key = 0;

// Gives the cursor at argument 1, closed now, the class of closed cursors when its class is the
// cursor class (not a variant): that class is the cursor class without __gc, so the collector
// frees the block without calling anything (Lua 5.1 and LuaJIT look for __gc when they find
// the block unreachable; later hosts find none to call then). Everything Lua sees of the
// cursor stays as it was: its methods and __gc through __index, which is the cursor class
// itself, its other metamethods (copies), getmetatable's answer, its class as check_object
// finds it (a variant's mark). Does not raise, never allocates.
void drop_finaliser(lua_State *L) noexcept {
  if (!lua_getmetatable(L, 1)) return;                                // mt
  lua_pushlightuserdata(L, const_cast<char *>(&closed_class_key));  // mt key
  lua_rawget(L, -2);                                                  // mt closed?
  if (lua_istable(L, -1))
    lua_setmetatable(L, 1);  // mt
  else
    lua_pop(L, 1);  // mt
  lua_pop(L, 1);
}

}  // namespace

void define_closed_cursor_class(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(CursorRecord::type_name));  // key
  lua_rawget(L, LUA_REGISTRYINDEX);                                       // class?
  if (!lua_istable(L, -1)) {  // (the name held another table: no class of ours to copy)
    lua_pop(L, 1);
    return;
  }
  lua_pushlightuserdata(L, const_cast<char *>(&closed_class_key));  // class key
  lua_rawget(L, -2);                                                  // class closed?
  const bool defined = lua_istable(L, -1);
  lua_pop(L, 1);  // class
  if (defined) {  // (a second load)
    lua_pop(L, 1);
    return;
  }
  lua_newtable(L);  // class closed
  lua_pushnil(L);   // class closed nil
  while (lua_next(L, -3) != 0) {  // class closed k v
    if (lua_type(L, -2) == LUA_TSTRING && std::strcmp(lua_tostring(L, -2), "__gc") == 0) {
      lua_pop(L, 1);  // class closed k
      continue;
    }
    lua_pushvalue(L, -2);  // class closed k v k
    lua_insert(L, -2);     // class closed k k v
    lua_rawset(L, -4);     // class closed k
  }
  // A variant of the class to check_object (its mark: the address of the type name).
  lua_pushlightuserdata(L, const_cast<char *>(CursorRecord::type_name));  // class closed mark
  lua_pushboolean(L, 1);                                                  // class closed mark true
  lua_rawset(L, -3);                                                      // class closed
  lua_pushlightuserdata(L, const_cast<char *>(&closed_class_key));      // class closed key
  lua_insert(L, -2);                                                      // class key closed
  lua_rawset(L, -3);                                                      // class
  lua_pop(L, 1);
}

void free_held_result(ResultHolder *holder) noexcept {
  if (holder->statement_rows) release_statement_rows(holder);
  if (holder->stream != nullptr) finish_stream(holder);
  if (holder->result != nullptr) {
    mysql_free_result(holder->result);
    holder->result = nullptr;
  }
}

void define_result_holder_class(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(result_holder_class));  // key
  lua_rawget(L, LUA_REGISTRYINDEX);                                   // mt?
  const bool defined = lua_istable(L, -1);
  lua_pop(L, 1);
  if (defined) return;
  lua_pushlightuserdata(L, const_cast<char *>(result_holder_class));  // key
  lua_createtable(L, 0, 1);                                           // key mt
  lua_pushcfunction(L, result_holder_gc);                             // key mt gc
  lua_setfield(L, -2, "__gc");                                        // key mt
  lua_rawset(L, LUA_REGISTRYINDEX);                                   //
}

CursorRecord *reserve_cursor_block(lua_State *L) {
  // The class is fetched now and given only with a result: a block that stays unused (a
  // statement without a result set) is then plain garbage, with no finaliser to run. (Found by
  // the address of its name, as check_object finds it, else by the name; under LuaJIT, where
  // a look-up by name is the cheaper, by the name.)
#if !defined(LUAJIT_VERSION)
  lua_pushlightuserdata(L, const_cast<char *>(CursorRecord::type_name));
  lua_rawget(L, LUA_REGISTRYINDEX);  // mt?
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    luaL_getmetatable(L, CursorRecord::type_name);  // mt
  }
#else
  luaL_getmetatable(L, CursorRecord::type_name);  // mt
#endif
  auto *cur = static_cast<CursorRecord *>(lua_newuserdata(L, sizeof(CursorRecord)));  // mt cur
  cur->is_closed = 1;
  cur->busy = 0;
  cur->rows_taken = 0;
  cur->conn_ref = LUA_NOREF;
  cur->column_count = 0;
  cur->names_ref = LUA_NOREF;
  cur->types_ref = LUA_NOREF;
  cur->holder_ref = LUA_NOREF;
  cur->typed = 0;
  cur->out_params = 0;
  cur->kinds_ref = LUA_NOREF;
  record_success(cur->last_error);
  cur->kinds = nullptr;
  cur->holder = nullptr;
  cur->statement_rows = nullptr;
  cur->owner = nullptr;
  cur->anchored = 0;
  return cur;
}

CursorRecord *reserve_cursor(lua_State *L) {
  CursorRecord *cur = reserve_cursor_block(L);  // mt cur
  auto *holder = static_cast<ResultHolder *>(lua_newuserdata(L, sizeof(ResultHolder)));
  holder->result = nullptr;  // mt cur holder
  holder->stream = nullptr;
  holder->statement_rows = 0;
  holder->statement = nullptr;
  push_holder_class(L);     // mt cur holder hmt
  lua_setmetatable(L, -2);  // mt cur holder
  cur->holder = holder;
  return cur;
}

CursorRecord *reserve_execute_cursor(lua_State *L, ConnectionRecord *conn, bool *spare) {
  *spare = conn->spare_holder_ref != LUA_NOREF && conn->calls.running == 1;
  if (*spare) return reserve_cursor_block(L);  // mt cur
  return reserve_cursor(L);                     // mt cur holder
}

int new_execute_cursor(lua_State *L, CursorRecord *cur, ConnectionRecord *conn, bool spare,
                       MYSQL_RES *result, unsigned int column_count) {
  int table_ref = LUA_NOREF;
  if (spare) {
    table_ref = conn->spare_holder_ref;
    if (table_ref == LUA_NOREF) {  // cannot happen (see reserve_execute_cursor)
      mysql_free_result(result);
      luaL_error(L, "not enough memory");
    }
    conn->spare_holder_ref = LUA_NOREF;
    lua_rawgeti(L, LUA_REGISTRYINDEX, table_ref);  // mt cur t
    lua_rawgeti(L, -1, 1);                         // mt cur t holder
    cur->holder = static_cast<ResultHolder *>(lua_touserdata(L, -1));
    lua_pop(L, 1);                                 // mt cur t
    cur->holder->result = result;  // held by the table, whose holder frees it if it is dropped
  } else {
    // The table is made only now, so that a statement without a result set makes none: the
    // holder, already given the result, frees it if this raises.
    cur->holder->result = result;  // mt cur holder
    lua_createtable(L, 1, 0);      // mt cur holder t
    lua_insert(L, -2);             // mt cur t holder
    lua_rawseti(L, -2, 1);         // mt cur t
  }
  set_user_table(L, -2);  // mt cur: from here on cur holds the holder
  cur->anchored = 1;
  cur->owner = conn;
  cur->column_count = static_cast<std::int32_t>(column_count);
  cur->typed = conn->typed;
  cur->is_closed = 0;
  lua_pushvalue(L, -2);  // mt cur mt
  if (lua_istable(L, -1)) {
    lua_setmetatable(L, -2);  // mt cur: from here on the cursor's __gc (close) frees the result
    note_cursor(cur);  // its first fetch knows it
  } else
    lua_pop(L, 1);
  if (table_ref == LUA_NOREF) {
    push_user_table(L, -1);                          // mt cur t
    table_ref = luaL_ref(L, LUA_REGISTRYINDEX);      // mt cur (may raise)
  }
  cur->holder_ref = table_ref;
  lua_pushvalue(L, 1);
  cur->conn_ref = luaL_ref(L, LUA_REGISTRYINDEX);  // may raise: __gc then frees the result
  return 1;
}

void release_spare_holder(lua_State *L, ConnectionRecord *conn) noexcept {
  luaL_unref(L, LUA_REGISTRYINDEX, conn->spare_holder_ref);
  conn->spare_holder_ref = LUA_NOREF;
}

int new_cursor(lua_State *L, CursorRecord *cur, int conn_index, MYSQL_RES *result,
               unsigned int column_count) {
  cur->holder->result = result;  // from here on the holder's finaliser frees it
  cur->holder_ref = luaL_ref(L, LUA_REGISTRYINDEX);  // mt cur
  cur->column_count = static_cast<std::int32_t>(column_count);
  cur->typed = static_cast<const ConnectionRecord *>(lua_touserdata(L, conn_index))->typed;
  cur->is_closed = 0;
  lua_pushvalue(L, -2);  // mt cur mt
  if (lua_istable(L, -1)) {
    lua_setmetatable(L, -2);  // mt cur
    note_cursor(cur);  // its first fetch knows it
  } else
    lua_pop(L, 1);
  lua_pushvalue(L, conn_index);
  cur->conn_ref = luaL_ref(L, LUA_REGISTRYINDEX);  // may raise: __gc then frees the result
  return 1;
}

// cur:close() -> true when this call closed the cursor, false if it was closed already.
// Also the class's __gc, so it never raises past its receiver check and never allocates. A cursor
// it closes needs no finaliser any more: it leaves the cursor in the class of closed cursors.
int cursor_close(lua_State *L) {
  CursorRecord *cur = known_cursor(L);  // open
  if (cur == nullptr && (cur = check_record<CursorRecord>(L, 1))->is_closed) {
    lua_pushboolean(L, 0);
    return 1;
  }
  close_open_cursor(L, cur);
  drop_finaliser(L);
  lua_pushboolean(L, 1);
  return 1;
}

void close_open_cursor(lua_State *L, CursorRecord *cur) noexcept {
  cur->is_closed = 1;  // first: nothing below may run twice
  forget_cursor(cur);
  if (cur->holder->stream != nullptr) close_cursor_stream(L, cur);
  if (cur->busy) {
    // A method is reading from the result (this close runs in a finalizer it set off), or one
    // ended in an error and left the mark: the method, or else the holder's finaliser, frees it.
    luaL_unref(L, LUA_REGISTRYINDEX, cur->holder_ref);
    cur->holder_ref = LUA_NOREF;
  } else {
    release_result(L, cur);
  }
  luaL_unref(L, LUA_REGISTRYINDEX, cur->conn_ref);
  cur->owner = nullptr;
  luaL_unref(L, LUA_REGISTRYINDEX, cur->names_ref);  // LUA_NOREF is ignored
  luaL_unref(L, LUA_REGISTRYINDEX, cur->types_ref);
  luaL_unref(L, LUA_REGISTRYINDEX, cur->kinds_ref);  // a fetch keeps the block on its stack
  cur->names_ref = LUA_NOREF;
  cur->types_ref = LUA_NOREF;
  cur->kinds_ref = LUA_NOREF;
  cur->kinds = nullptr;
}

// cur:numrows() -> the number of rows of the stored result, or those a stream has read so far.
int cursor_numrows(lua_State *L) {
  CursorRecord *cur = check_open_cursor(L);
  if (cur->statement_rows != nullptr) {
    push_count(L, statement_row_count(cur));
    return 1;
  }
  push_count(L, mysql_num_rows(cur->holder->result));
  return 1;
}

// cur:getlasterror() -> error number, SQLSTATE of its most recent fetch (0, "00000" if fine)
int cursor_getlasterror(lua_State *L) {
  const CursorRecord *cur = check_open_cursor(L);
  return push_last_error(L, cur->last_error);
}

// cur:isoutparams() -> true for the cursor of a procedure's OUT and INOUT parameters (one of
// stmt:results), false for any other
int cursor_isoutparams(lua_State *L) {
  const CursorRecord *cur = check_open_cursor(L);
  lua_pushboolean(L, cur->out_params != 0 ? 1 : 0);
  return 1;
}

}  // namespace ostrel
