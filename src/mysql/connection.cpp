// SPDX-License-Identifier: MIT
// The connection class: one open client handle, its statements and its transactions.
#include <cstdint>
#include <cstring>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"

namespace ostrel {

bool discard_more_results(ConnectionRecord *conn) noexcept {
  MYSQL *client = conn->client;
  for (unsigned long read = 0; mysql_more_results(client); ++read) {
    if (conn->call_deadline_ns != 0 && call_timed_out(conn, true)) return false;
    if (read == later_results_limit) {
      drop_endless_session(conn);  // a server that keeps flagging more: the rest need not come
      return false;
    }
    if (mysql_next_result(client) > 0) return false;
    if ((conn->max_result_bytes != 0 || conn->call_timeout_ms != 0) &&
        mysql_field_count(client) != 0) {
      // Read and dropped row by row: a later result is never stored whole, and a deadline is
      // looked at as its rows come.
      MYSQL_RES *extra = mysql_use_result(client);
      if (extra == nullptr) return false;
      for (std::uint32_t row = 1; mysql_fetch_row(extra) != nullptr; ++row) {
        if ((row & 255) == 0 && conn->call_deadline_ns != 0 && call_timed_out(conn, true)) {
          mysql_free_result(extra);  // (the session is shut: the rest fails at once)
          return false;
        }
      }
      mysql_free_result(extra);
      if (mysql_errno(client) != 0) return false;
      continue;
    }
    MYSQL_RES *extra = mysql_store_result(client);
    if (extra != nullptr)
      mysql_free_result(extra);
    else if (mysql_field_count(client) != 0)
      return false;
  }
  return true;
}

void drop_endless_session(ConnectionRecord *conn) noexcept {
  conn->dropped = drop_endless_results;
  record_error(conn->last_error, 2027, "HY000");  // CR_MALFORMED_PACKET
  shut_session(conn->client);
}

int return_more_results_error(lua_State *L, ConnectionRecord *conn, const char *message) {
  if (conn->dropped == drop_endless_results) return return_failure(L, endless_results_message);
  return return_connection_error(L, conn, message);
}

namespace {

// Pushes true, or the failure for a nonzero client status. Raises: Lua's memory error.
int push_status(lua_State *L, ConnectionRecord *conn, int status, const char *message) {
  if (status != 0) return return_connection_error(L, conn, message);
  record_success(conn->last_error);
  lua_pushboolean(L, 1);
  return 1;
}


}  // namespace

ConnectionRecord *check_open_connection(lua_State *L) {
  ConnectionRecord *conn = check_record<ConnectionRecord>(L, 1);
  if (conn->is_closed) argument_error(L, 1, connection_closed_message);
  return conn;
}

ConnectionRecord *reserve_connection(lua_State *L) {
  auto *conn = static_cast<ConnectionRecord *>(lua_newuserdata(L, sizeof(ConnectionRecord)));
  attach_object_class(L, ConnectionRecord::type_name);
  conn->is_closed = 1;
  conn->dropped = drop_none;
  conn->typed = 0;
  conn->found_rows = 0;
  conn->read_timeout = 0;
  conn->max_result_bytes = 0;
  conn->call_timeout_ms = 0;
  conn->call_fd = -1;
  conn->call_deadline_ns = 0;
  conn->resets = 0;
  conn->env_ref = LUA_NOREF;
  record_success(conn->last_error);
  conn->client = nullptr;
  conn->stream = nullptr;
  conn->unread = nullptr;
  conn->spare_holder_ref = LUA_NOREF;
  clear_async_state(conn->async);
  clear_call_state(conn->calls);
  conn->live_statements = nullptr;
  return conn;
}

int new_connection(lua_State *L, ConnectionRecord *conn, int env_index, MYSQL *client) {
  conn->client = client;
  conn->is_closed = 0;
  lua_pushvalue(L, env_index);
  conn->env_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  return 1;
}

void release_connection(lua_State *L, ConnectionRecord *conn) {
  conn->is_closed = 1;  // first: nothing below may run twice
  if (conn->call_deadline_ns != 0) disarm_call_deadline(conn);
  detach_connection_rows(conn);  // the statements' stored results go with the handle
  end_async_session(L, conn);
  // A streamed result goes before its handle; while a fetch hands over one of its rows, the
  // handle is closed by that fetch when it is done.
  if ((conn->stream == nullptr && conn->unread == nullptr) || close_connection_stream(L, conn)) {
    mysql_close(conn->client);  // the handle goes before anything in Lua is touched
    conn->client = nullptr;
    close_deferred_statements(conn, true);  // (a fetch that closes the handle closes them too)
  }
  release_spare_holder(L, conn);
  luaL_unref(L, LUA_REGISTRYINDEX, conn->env_ref);
}

// conn:close() -> true when this call closed the connection, false if it was closed already.
// Also the class's __gc and __close, so it never raises past its receiver check and never allocates (but see
// release_connection for an asynchronous connection). During a call of the connection's family
// (a finalizer's close) the connection reads as closed at once, and its handle goes when that
// call ends.
int connection_close(lua_State *L) {
  ConnectionRecord *conn = check_record<ConnectionRecord>(L, 1);
  if (conn->is_closed) {
    if (conn->calls.release_due) call_runs(L, conn);  // releases it, when that call is over
    lua_pushboolean(L, 0);
    return 1;
  }
  if (call_runs(L, conn)) {
    conn->is_closed = 1;
    conn->calls.release_due = 1;
  } else {
    release_connection(L, conn);
  }
  lua_pushboolean(L, 1);
  return 1;
}


// conn:execute(sql) -> cursor | affected-row count | nil, message
int connection_execute(lua_State *L, ConnectionRecord *conn) {
  int refused = 0;
  check_usable_connection(L, conn, &refused);
  std::size_t length = 0;
  const char *statement = luaL_checklstring(L, 2, &length);
  if (refused) return refused;
  if (conn->max_result_bytes != 0 || conn->call_timeout_ms != 0)
    return execute_bounded(L, conn, statement, length);

  // The owner of a result is made before the statement is sent: a memory error after that
  // would leave the answer unread and the connection out of step. Unused, it is garbage.
  bool spare = false;
  CursorRecord *cur = reserve_execute_cursor(L, conn, &spare);
  if (int refused_now = begin_exchange(L, conn)) return refused_now;  // what a finalizer did
  // The whole statement, zero bytes included: a cut at the first zero byte could change it.
  if (mysql_real_query(conn->client, statement, length) != 0)
    return return_connection_error(L, conn, execute_failed_message);
  unsigned int column_count = mysql_field_count(conn->client);
  if (column_count == 0) {
    std::uint64_t affected = mysql_affected_rows(conn->client);
    if (!discard_more_results(conn))
      return return_more_results_error(L, conn, execute_failed_message);
    record_success(conn->last_error);
    push_count(L, affected);
    return 1;
  }
  MYSQL_RES *result = mysql_store_result(conn->client);
  if (result == nullptr) return return_connection_error(L, conn, retrieve_failed_message);
  if (!discard_more_results(conn)) {
    mysql_free_result(result);
    return return_more_results_error(L, conn, execute_failed_message);
  }
  end_exchange(conn);
  record_success(conn->last_error);
  return new_execute_cursor(L, cur, conn, spare, result, column_count);
}

// conn:commit() -> true | nil, message
int connection_commit(lua_State *L, ConnectionRecord *conn) {
  int refused = 0;
  check_usable_connection(L, conn, &refused);
  if (refused) return refused;
  return push_status(L, conn, mysql_commit(conn->client), commit_failed_message);
}

// conn:rollback() -> true | nil, message
int connection_rollback(lua_State *L, ConnectionRecord *conn) {
  int refused = 0;
  check_usable_connection(L, conn, &refused);
  if (refused) return refused;
  return push_status(L, conn, mysql_rollback(conn->client), rollback_failed_message);
}

// conn:setautocommit(flag) -> true | nil, message; flag is read for its truth.
int connection_setautocommit(lua_State *L, ConnectionRecord *conn) {
  int refused = 0;
  check_usable_connection(L, conn, &refused);
  const my_bool on = lua_toboolean(L, 2) ? 1 : 0;
  if (refused) return refused;
  return push_status(L, conn, mysql_autocommit(conn->client, on), autocommit_failed_message);
}

// conn:escape(s) -> s escaped for use inside a quoted SQL literal, in the connection's charset.
int connection_escape(lua_State *L, ConnectionRecord *conn) {
  check_open(L, conn);
  std::size_t length = 0;
  const char *text = luaL_checklstring(L, 2, &length);

  if (length > (static_cast<std::size_t>(-1) - 1) / 2) luaL_argerror(L, 2, string_too_long_message);
  // Scratch space in Lua memory: the collector frees it, also when a later push raises.
  auto *escaped = static_cast<char *>(lua_newuserdata(L, 2 * length + 1));
  if (conn->is_closed) raise_in_call(L, conn, connection_closed_message);
#if defined(OSTREL_HAVE_ESCAPE_QUOTE)
  // MySQL's library refuses the plain form under NO_BACKSLASH_ESCAPES; this one never does.
  unsigned long escaped_length =
      mysql_real_escape_string_quote(conn->client, escaped, text, length, '\'');
#else
  unsigned long escaped_length = mysql_real_escape_string(conn->client, escaped, text, length);
#endif
  if (escaped_length == static_cast<unsigned long>(-1)) {
    record_client_error(conn->last_error, conn->client);
    return return_client_error(L, escape_failed_message, conn->client);
  }
  record_success(conn->last_error);
  lua_pushlstring(L, escaped, escaped_length);
  return 1;
}

// conn:getlastautoid() -> the AUTO_INCREMENT id of this connection's last insert, 0 if none.
int connection_getlastautoid(lua_State *L, ConnectionRecord *conn) {
  check_open(L, conn);
  push_count(L, mysql_insert_id(conn->client));
  return 1;
}

// conn:ping() -> true | nil, message. Never reconnects.
int connection_ping(lua_State *L, ConnectionRecord *conn) {
  int refused = 0;
  check_usable_connection(L, conn, &refused);
  if (refused) return refused;
  return push_status(L, conn, mysql_ping(conn->client), ping_failed_message);
}

// conn:setcharset(name) -> true | nil, message
int connection_setcharset(lua_State *L, ConnectionRecord *conn) {
  int refused = 0;
  check_usable_connection(L, conn, &refused);
  std::size_t length = 0;
  const char *name = luaL_checklstring(L, 2, &length);
  if (std::strlen(name) != length) luaL_argerror(L, 2, zero_byte_message);
  if (refused) return refused;
  // A number given as the name was turned into a string, which may have run a finalizer.
  if (int refused_now = begin_exchange(L, conn)) return refused_now;
  return push_status(L, conn, mysql_set_character_set(conn->client, name),
                     charset_failed_message);
}

// The class's __gc -> as close. A collected connection is on no stack, so no call can be using
// it: what a close during a call left is carried out now (a look for running calls could be
// misled by the address of a receiver gone since). A __gc called by hand on a connection
// whose method is running closes as close does.
int connection_gc(lua_State *L) {
  ConnectionRecord *conn = check_record<ConnectionRecord>(L, 1);
  if (call_uses(L, conn, conn)) return connection_close(L);
  const bool open = conn->is_closed == 0;
  if (conn->calls.running > 0 || conn->calls.release_due) settle_calls(L, conn);
  if (!conn->is_closed) release_connection(L, conn);
  lua_pushboolean(L, open ? 1 : 0);
  return 1;
}

// conn:getlasterror() -> error number, SQLSTATE of its most recent call that could fail
int connection_getlasterror(lua_State *L, ConnectionRecord *conn) {
  check_open(L, conn);
  return push_last_error(L, conn->last_error);
}

}  // namespace ostrel
