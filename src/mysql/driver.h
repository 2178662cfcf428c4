// SPDX-License-Identifier: MIT
// Records of the three object classes, their type names, the checks every method starts with,
// and every message text a user can meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <lua.hpp>
#include <mysql.h>

#include "../framework/framework.h"

namespace ostrel {

// Each record is the whole block of a full userdata. Lua frees it without running C++ code,
// so each must stay trivial; is_closed comes first, where describe_object reads it.
struct EnvironmentRecord {
  std::int16_t is_closed;
  static constexpr const char *type_name = "MySQL environment";
};

struct ConnectionRecord {
  std::int16_t is_closed;
  std::int32_t env_ref;
  MYSQL *client;
  static constexpr const char *type_name = "MySQL connection";
};

struct CursorRecord {
  std::int16_t is_closed;
  std::int32_t conn_ref;
  std::int32_t column_count;
  std::int32_t names_ref;
  std::int32_t types_ref;
  MYSQL_RES *result;
  static constexpr const char *type_name = "MySQL cursor";
};

template <class Record>
inline constexpr bool is_object_record =
    std::is_standard_layout_v<Record> && std::is_trivially_destructible_v<Record> &&
    offsetof(Record, is_closed) == 0 && alignof(Record) <= alignof(double);

static_assert(is_object_record<EnvironmentRecord>);
static_assert(is_object_record<ConnectionRecord>);
static_assert(is_object_record<CursorRecord>);

// Messages, byte for byte as the user sees them.
constexpr const char environment_closed_message[] = "environment is closed";
constexpr const char connection_closed_message[] = "connection is closed";
constexpr const char cursor_closed_message[] = "cursor is closed";
constexpr const char zero_byte_message[] = "string contains a zero byte";
constexpr const char too_many_columns_message[] = "Ostrel: too many columns";
constexpr const char connect_out_of_memory_message[] = "Ostrel: Error connecting: Out of memory.";
constexpr const char connect_failed_message[] = "Error connecting to database. MySQL: ";
constexpr const char execute_failed_message[] = "Error executing query. MySQL: ";
constexpr const char retrieve_failed_message[] = "Error retrieving result. MySQL: ";
constexpr const char commit_failed_message[] = "Error committing transaction. MySQL: ";
constexpr const char rollback_failed_message[] = "Error rolling back transaction. MySQL: ";
constexpr const char autocommit_failed_message[] = "Error setting autocommit. MySQL: ";
constexpr const char ping_failed_message[] = "Error pinging server. MySQL: ";
constexpr const char charset_failed_message[] = "Error setting character set. MySQL: ";
constexpr const char class_unusable_message[] =
    "Ostrel: the registry entry '%s' is not a table, so its objects cannot be made";

// The client library's error text is cut to this many bytes in a failed connect.
constexpr std::size_t connect_error_limit = 99;

// Argument idx as an object of Record's class, open or closed.
// Raises: the standard type error naming Record's type.
template <class Record>
Record *check_record(lua_State *L, int idx) {
  return static_cast<Record *>(check_object(L, idx, Record::type_name));
}

// Argument 1 as an open object. Raises: the type error, or "<class> is closed".
EnvironmentRecord *check_open_environment(lua_State *L);
ConnectionRecord *check_open_connection(lua_State *L);
CursorRecord *check_open_cursor(lua_State *L);

// ostrel.mysql(): a new open environment. Raises: Lua's memory error.
int new_environment(lua_State *L);

// Pushes a new connection object that owns nothing yet: closed, so its __gc releases nothing.
// Raises: Lua's memory error.
ConnectionRecord *new_connection(lua_State *L);

// Hands the connected client to conn (on top of the stack), opens it and takes its reference
// to the environment at env_index; returns 1, the connection. Raises: Lua's memory error,
// after which __gc closes the handle.
int open_connection(lua_State *L, ConnectionRecord *conn, int env_index, MYSQL *client);

// Pushes the cursor class and a new cursor block above it that owns nothing yet (closed, and
// without its class until open_cursor). Raises: Lua's memory error.
CursorRecord *new_cursor(lua_State *L);

// Gives cur (on top of the stack, its class below it) its class, hands it the stored result,
// opens it and takes its reference to the connection at conn_index; returns 1, the cursor.
// Raises: Lua's memory error, after which __gc frees the result.
int open_cursor(lua_State *L, CursorRecord *cur, int conn_index, MYSQL_RES *result,
                unsigned int column_count);

// Environment methods.
int environment_close(lua_State *L);
int environment_connect(lua_State *L);

// Connection methods.
int connection_close(lua_State *L);
int connection_execute(lua_State *L);
int connection_commit(lua_State *L);
int connection_rollback(lua_State *L);
int connection_setautocommit(lua_State *L);
int connection_escape(lua_State *L);
int connection_getlastautoid(lua_State *L);
int connection_ping(lua_State *L);
int connection_setcharset(lua_State *L);

// Cursor methods.
int cursor_close(lua_State *L);
int cursor_getcolnames(lua_State *L);
int cursor_getcoltypes(lua_State *L);
int cursor_fetch(lua_State *L);
int cursor_numrows(lua_State *L);

// Which of a cursor's two column tables push_column_table pushes.
enum class ColumnTable { names, types };

// Builds both column tables of cur if needed and pushes the selected one.
// Raises: Lua's memory error.
void push_column_table(lua_State *L, CursorRecord *cur, ColumnTable which);

// Builds the names and types tables of cur and stores both references; the stack is unchanged.
// Raises: Lua's memory error (both references then stay LUA_NOREF).
void build_column_info(lua_State *L, CursorRecord *cur);

// The type name of a field type code: one of ten static texts. Does not raise.
const char *column_type_name(unsigned int type_code) noexcept;

}  // namespace ostrel
