// SPDX-License-Identifier: MIT
// Column metadata: the names and types tables of a cursor, built once on first need.
#include <cstddef>
#include <cstdint>

#include "../framework/framework.h"
#include "driver.h"

namespace ostrel {

const char *column_type_name(unsigned int type_code) noexcept {
  switch (type_code) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      return "number";
    case MYSQL_TYPE_NULL:
      return "null";
    case MYSQL_TYPE_TIMESTAMP:
      return "timestamp";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "date";
    case MYSQL_TYPE_TIME:
      return "time";
    case MYSQL_TYPE_DATETIME:
      return "datetime";
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return "set";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return "binary";
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
      return "string";
    default:
      return "undefined";
  }
}

std::size_t format_column_type(char *out, const char *type_name, unsigned long width) noexcept {
  std::size_t length = 0;
  while (type_name[length] != '\0' && length < 20) {
    out[length] = type_name[length];
    ++length;
  }
  out[length++] = '(';
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + width % 10);
    width /= 10;
  } while (width != 0);
  while (count > 0) out[length++] = digits[--count];
  out[length++] = ')';
  return length;
}

namespace {

// Takes a reference to the value on top (popping it) and stores it in ref while cur is open;
// a reference taken while a finalizer closed cur is let go again. Raises: Lua's memory error.
void keep_column_table(lua_State *L, const CursorRecord *cur, std::int32_t &ref) {
  const int taken = luaL_ref(L, LUA_REGISTRYINDEX);  // may run a finalizer that closes cur
  if (cur->is_closed)
    luaL_unref(L, LUA_REGISTRYINDEX, taken);
  else
    ref = taken;
}

}  // namespace

void build_column_info(lua_State *L, CursorRecord *cur) {
  // Left over only when a memory error struck between the two references of an earlier build.
  luaL_unref(L, LUA_REGISTRYINDEX, cur->types_ref);
  luaL_unref(L, LUA_REGISTRYINDEX, cur->names_ref);
  cur->types_ref = LUA_NOREF;
  cur->names_ref = LUA_NOREF;
  const int count = cur->column_count;
  // Sized up front: for a small result, growing the two tables costs more than filling them.
  lua_createtable(L, count, 0);  // names
  lua_createtable(L, count, 0);  // names types
  if (cur->statement_rows != nullptr) {
    fill_statement_column_tables(L, cur);
  } else {
    const MYSQL_FIELD *fields = mysql_fetch_fields(cur->holder->result);  // the caller keeps it
    for (int i = 1; i <= count; ++i) {
      const MYSQL_FIELD &field = fields[i - 1];
      lua_pushstring(L, field.name);  // names types name
      lua_rawseti(L, -3, i);          // names types
      // Up to 20 bytes of name, "(", up to 20 digits, ")".
      char description[20 + 1 + 20 + 1];
      const std::size_t length = format_column_type(
          description, column_type_name(static_cast<unsigned int>(field.type)), field.length);
      lua_pushlstring(L, description, length);  // names types description
      lua_rawseti(L, -2, i);                    // names types
    }
  }
  // Whole: from here on the result is not read. A cursor closed meanwhile keeps no reference.
  if (!cur->is_closed) {
    lua_pushvalue(L, -1);                       // names types types
    keep_column_table(L, cur, cur->types_ref);  // names types
  }
  if (!cur->is_closed) {
    lua_pushvalue(L, -2);                       // names types names
    keep_column_table(L, cur, cur->names_ref);  // names types
  }
  lua_insert(L, -2);  // types names
}

void push_column_table(lua_State *L, CursorRecord *cur, ColumnTable which) {
  const std::int32_t ref = which == ColumnTable::names ? cur->names_ref : cur->types_ref;
  if (ref != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    return;
  }
  begin_result_use(L, cur);  // holder
  build_column_info(L, cur);  // holder types names
  end_result_use(cur);        // the tables are whole, also for a cursor closed meanwhile
  if (which == ColumnTable::types) lua_insert(L, -2);  // holder names types
}

// cur:getcolnames() -> the column-names table, the same table on every call.
int cursor_getcolnames(lua_State *L) {
  CursorRecord *cur = check_open_cursor(L);
  push_column_table(L, cur, ColumnTable::names);
  return 1;
}

// cur:getcoltypes() -> the column-types table, the same table on every call.
int cursor_getcoltypes(lua_State *L) {
  CursorRecord *cur = check_open_cursor(L);
  push_column_table(L, cur, ColumnTable::types);
  return 1;
}

}  // namespace ostrel
