// SPDX-License-Identifier: MIT
// The statement class: conn:prepare makes one, execute binds its arguments to the markers and
// answers as conn:execute does, close releases the statement handle.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"
#include "statement.h"

namespace ostrel {

namespace {

// The argument error for a call whose arguments do not match the markers: at the first
// argument too many, or at the first one missing. Raises, always.
[[noreturn]] void parameter_count_error(lua_State *L, std::uint32_t wanted, int given) {
  const int position = given > static_cast<int>(wanted) ? static_cast<int>(wanted) + 2 : given + 2;
  argument_error(L, position,
                 lua_pushfstring(L, parameter_count_message, static_cast<int>(wanted), given));
}

}  // namespace

StatementRecord *reserve_statement(lua_State *L) {
  auto *st = static_cast<StatementRecord *>(lua_newuserdata(L, sizeof(StatementRecord)));
  attach_object_class(L, StatementRecord::type_name);
  st->is_closed = 1;
  st->conn_ref = LUA_NOREF;
  st->params_ref = LUA_NOREF;
  st->columns_ref = LUA_NOREF;
  st->spare_rows_ref = LUA_NOREF;
  st->bound_serial = 0;
  st->param_count = 0;
  st->executions = 0;
  st->resets = 0;
  record_success(st->last_error);
  st->conn = nullptr;
  st->stmt = nullptr;
  st->params = nullptr;
  st->scratch = nullptr;
  st->columns = nullptr;
  st->live = nullptr;
  st->live_next = nullptr;
  st->live_prev = nullptr;
  return st;
}

namespace {

// bind_parameter, rewriting only the value's own fields when the bind holds one of the same
// kind already (a string, or a number), whose other fields stay as bind_parameter left them.
// Does not raise.
inline ParamKind rebind_parameter(lua_State *L, int idx, MYSQL_BIND &bind, ParamValue &value,
                                  unsigned long &length) noexcept {
  const int type = lua_type(L, idx);
  if (type == LUA_TSTRING) {
    if (bind.buffer_type == MYSQL_TYPE_STRING && bind.length == &length) {
      std::size_t text_length = 0;
      value.text = lua_tolstring(L, idx, &text_length);  // a string: no conversion
      bind.buffer = const_cast<char *>(value.text);
      length = static_cast<unsigned long>(text_length);
      bind.buffer_length = length;
      return ParamKind::text;
    }
  } else if (type == LUA_TNUMBER) {
    if (bind.buffer == &value &&
        (bind.buffer_type == MYSQL_TYPE_LONGLONG || bind.buffer_type == MYSQL_TYPE_DOUBLE)) {
      const ParamKind kind = number_kind(L, idx, &value);
      bind.buffer_type = kind == ParamKind::real ? MYSQL_TYPE_DOUBLE : MYSQL_TYPE_LONGLONG;
      bind.is_unsigned = kind == ParamKind::unsigned_integer;
      return kind;
    }
  }
  return bind_parameter(L, idx, bind, value, length);
}

// check_execute_arguments, binding each argument as it is checked (bind_parameters' first
// half); returns the count of bindings into the block that this one is. Raises: the argument
// errors.
std::uint32_t check_and_bind_arguments(lua_State *L, const StatementRecord *st) {
  const int given = lua_gettop(L) - 1;
  if (given != static_cast<int>(st->param_count)) parameter_count_error(L, st->param_count, given);
  if (given == 0) return 0;
  ParamBlock *params = st->params;
  const std::uint32_t writes = ++params->writes;
  MYSQL_BIND *binds = param_binds(params);
  ParamValue *values = param_values(params);
  unsigned long *lengths = param_lengths(params);
  for (int i = 0; i < given; ++i) {
    if (rebind_parameter(L, i + 2, binds[i], values[i], lengths[i]) == ParamKind::unsupported)
      argument_error(L, i + 2, lua_pushfstring(L, parameter_type_message, luaL_typename(L, i + 2)));
  }
  return writes;
}

}  // namespace

bool bind_parameters(lua_State *L, StatementRecord *st) noexcept {
  if (st->param_count == 0) return true;
  ParamBlock *params = st->params;
  ++params->writes;
  MYSQL_BIND *binds = param_binds(params);
  ParamValue *values = param_values(params);
  unsigned long *lengths = param_lengths(params);
  for (std::uint32_t i = 0; i < st->param_count; ++i)
    bind_parameter(L, static_cast<int>(i) + 2, binds[i], values[i], lengths[i]);
  return mysql_stmt_bind_param(st->stmt, binds) == 0;
}

void check_execute_arguments(lua_State *L, const StatementRecord *st) {
  const int given = lua_gettop(L) - 1;
  if (given != static_cast<int>(st->param_count)) parameter_count_error(L, st->param_count, given);
  for (int i = 0; i < given; ++i) {
    if (parameter_kind(L, i + 2, nullptr, nullptr) == ParamKind::unsupported)
      argument_error(L, i + 2, lua_pushfstring(L, parameter_type_message, luaL_typename(L, i + 2)));
  }
}

void check_open_statement(lua_State *L, const StatementRecord *st) {
  if (st->is_closed) luaL_argerror(L, 1, statement_closed_message);
}

StatementRecord *check_open_statement(lua_State *L) {
  StatementRecord *st = check_record<StatementRecord>(L, 1);
  check_open_statement(L, st);
  return st;
}

void check_statement_connection(lua_State *L, const StatementRecord *st) {
  check_open_statement(L, st);
  if (st->conn->is_closed) call_error(L, statement_connection_closed_message);
}

StatementRecord *check_statement_connection(lua_State *L) {
  StatementRecord *st = check_record<StatementRecord>(L, 1);
  check_statement_connection(L, st);
  return st;
}

void recheck_statement(lua_State *L, const StatementRecord *st, std::uint32_t serial) {
  if (st->is_closed) luaL_argerror(L, 1, statement_closed_message);
  if (st->conn->is_closed) call_error(L, statement_connection_closed_message);
  if (st->executions != serial) luaL_argerror(L, 1, statement_reexecuted_message);
}

int refuse_statement_call(lua_State *L, StatementRecord *st) {
  ConnectionRecord *conn = st->conn;
  if (conn->calls.exchanging != 0) {  // a finalizer's call in the middle of another's answer
    record_error(conn->last_error, commands_out_of_sync_code, "HY000");
    return return_failure(L, call_busy_message);
  }
  if (conn->dropped) return return_failure(L, dropped_text(conn));
  if (conn->unread != nullptr) {  // a stream still reads from the handle
    if (const int refused = refuse_busy_connection(L, conn)) return refused;
  }
  return 0;
}

void recheck_in_call(lua_State *L, StatementRecord *st, std::uint32_t serial) {
  if (st->is_closed || st->conn->is_closed || st->executions != serial) {
    leave_call(L, st->conn);
    recheck_statement(L, st, serial);
  }
}

int begin_statement_exchange(lua_State *L, StatementRecord *st, std::uint32_t serial) {
  recheck_in_call(L, st, serial);
  ConnectionRecord *conn = st->conn;
  if (conn->async.operation != 0) {
    leave_call(L, conn);
    refuse_operation_in_flight(L, conn);
  }
  if (conn->calls.exchanging != 0 || conn->dropped || conn->unread != nullptr) {
    if (const int refused = refuse_statement_call(L, st)) return refused;
    recheck_in_call(L, st, serial);  // (a stream read to its end may have run a finalizer)
  }
  // A finalizer's reset of the session detached the handle from it.
  if (const int reset = refuse_reset_statement(L, st)) return reset;
  conn->calls.exchanging = conn->calls.running;
  detach_statement_rows(st);  // its cursor's unread rows, before the command frees them
  return 0;
}

int return_statement_error(lua_State *L, StatementRecord *st, const char *message) {
  const ClientText text = record_statement_error(st->conn, st->last_error, st->stmt);
  // A result of another column count than the statement's (its table gained or lost a column)
  // fails the execute with the result unread: read and dropped now, before the first push
  // (which may close st), or every later command of the connection would be out of sync.
  if (mysql_stmt_errno(st->stmt) == 2057)  // CR_NEW_STMT_METADATA
    discard_statement_results(st->conn, st->stmt);
  return return_client_failure(L, message, text);
}

bool discard_statement_results(ConnectionRecord *conn, MYSQL_STMT *stmt) noexcept {
  mysql_stmt_free_result(stmt);
  for (unsigned long read = 0; mysql_stmt_more_results(stmt); ++read) {
    if (read == later_results_limit) {
      drop_endless_session(conn);
      return false;
    }
    if (mysql_stmt_next_result(stmt) > 0) return false;
    if (mysql_stmt_field_count(stmt) != 0) {
      if (mysql_stmt_store_result(stmt) != 0) return false;
      mysql_stmt_free_result(stmt);
    }
  }
  return true;
}

// conn:prepare(sql) -> statement | nil, message
int connection_prepare(lua_State *L, ConnectionRecord *conn) {
  int refused = 0;
  check_usable_connection(L, conn, &refused);
  std::size_t length = 0;
  const char *sql = luaL_checklstring(L, 2, &length);
  if (refused) return refused;

  StatementRecord *st = reserve_statement(L);
  if (int refused_now = begin_exchange(L, conn)) return refused_now;  // what a finalizer did
  MYSQL_STMT *stmt = mysql_stmt_init(conn->client);
  if (stmt == nullptr) return return_connection_error(L, conn, prepare_failed_message);
  st->stmt = stmt;  // from here on the record's __gc closes it
  st->conn = conn;
  st->is_closed = 0;
  // The whole text, zero bytes included, as execute sends it.
  return end_prepare(L, st, mysql_stmt_prepare(stmt, sql, static_cast<unsigned long>(length)) == 0);
}

int end_prepare(lua_State *L, StatementRecord *st, bool prepared) {
  ConnectionRecord *conn = st->conn;
  MYSQL_STMT *stmt = st->stmt;
  if (!prepared) {
    const ClientText text = record_statement_error(conn, conn->last_error, stmt);
    st->is_closed = 1;
    forget_statement(st);
    st->stmt = nullptr;
    mysql_stmt_close(stmt);
    return return_client_failure(L, prepare_failed_message, text);
  }
  end_exchange(conn);
  record_success(conn->last_error);
  st->resets = conn->resets;
  st->param_count = static_cast<std::uint32_t>(mysql_stmt_param_count(stmt));
  lua_pushvalue(L, 1);
  st->conn_ref = luaL_ref(L, LUA_REGISTRYINDEX);  // may raise: __gc then closes the handle
  if (st->param_count > 0) {
    auto *params =
        static_cast<ParamBlock *>(lua_newuserdata(L, param_block_size(st->param_count)));
    params->count = st->param_count;
    params->writes = 0;
    // Binds of no kind yet: the first binding of each writes it whole (rebind_parameter).
    std::memset(static_cast<void *>(param_binds(params)), 0,
                st->param_count * aligned(sizeof(MYSQL_BIND)));
    st->params_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    st->params = params;
  }
  return 1;
}

namespace {

// Lets go of the statement's blocks and of its connection. Never allocates.
void drop_statement_references(lua_State *L, StatementRecord *st) noexcept {
  luaL_unref(L, LUA_REGISTRYINDEX, st->params_ref);
  luaL_unref(L, LUA_REGISTRYINDEX, st->columns_ref);
  luaL_unref(L, LUA_REGISTRYINDEX, st->spare_rows_ref);
  luaL_unref(L, LUA_REGISTRYINDEX, st->conn_ref);
  st->spare_rows_ref = LUA_NOREF;
  st->params_ref = LUA_NOREF;
  st->columns_ref = LUA_NOREF;
  st->conn_ref = LUA_NOREF;
  st->params = nullptr;
  st->columns = nullptr;
  free_statement_scratch(st);
}

// Closes the open statement st; collected tells a collection from a close. Never allocates.
// The client library closes a statement by reading what it believes are the statement's
// unread results: on a connection in the middle of a stream, the stream's rows. So a close ends
// the stream first (its cursor then reads as closed); a collection leaves it alone. When the
// handle cannot go now (a call of the family is running, which may be using it; one of the
// stream's fetches is handing over a row, which lives in the handle's buffer; on an
// asynchronous connection, an operation is in flight or a stream's rows are still to come), it
// waits with the connection until the connection is free: closing it would write in the middle
// of an answer and could free that buffer. During a call st's blocks stay too, until st is
// collected. An execute of st in flight raises once it has run.
void close_statement(lua_State *L, StatementRecord *st, bool collected) noexcept {
  st->is_closed = 1;  // first: nothing below may run twice
  forget_statement(st);
  detach_statement_rows(st);  // its cursor's unread rows are copied out of the handle
  ConnectionRecord *conn = st->conn;
  const bool in_call = st->conn_ref != LUA_NOREF && call_runs(L, conn);
  // After its connection was released the handle is only memory: the client library detached
  // it from the connection then.
  if (!conn->is_closed || conn->calls.release_due) {
    const bool async_busy =
        conn->async.enabled && (conn->async.operation != 0 || conn->unread != nullptr);
    if (conn->async.owner == st && (async_busy || in_call)) conn->async.owner = nullptr;
    bool wait = in_call || async_busy;
    if (!async_busy && conn->unread != nullptr && (collected || !end_connection_stream(L, conn)))
      wait = true;
    if (wait) {
      if (!defer_statement_close(conn, st->stmt)) {
        // No memory to wait with: the session ends instead. While an answer may be being read
        // the handle is left to the client library's memory rather than closed.
        if (async_busy) interrupt_async_operation(conn);
        if (!conn->dropped) conn->dropped = drop_unread_answer;
        shut_session(conn->client);
        if (conn->unread == nullptr && !in_call) mysql_stmt_close(st->stmt);
      }
      if (in_call) return;  // (st->stmt stays valid for the call)
      st->stmt = nullptr;
    }
  }
  if (st->stmt != nullptr) mysql_stmt_close(st->stmt);
  st->stmt = nullptr;
  drop_statement_references(L, st);
}

}  // namespace

// stmt:close() -> true when this call closed the statement, false if it was closed already.
// Also its __close, so it never raises past its receiver check and never allocates.
int statement_close(lua_State *L) {
  StatementRecord *st = check_record<StatementRecord>(L, 1);
  if (st->is_closed) {
    lua_pushboolean(L, 0);
    return 1;
  }
  close_statement(L, st, false);
  lua_pushboolean(L, 1);
  return 1;
}

// The class's __gc -> as close. Also lets go of what a close during a call left to it, unless
// that call is a method of st itself (a __gc called by hand).
int statement_gc(lua_State *L) {
  StatementRecord *st = check_record<StatementRecord>(L, 1);
  const bool open = st->is_closed == 0;
  if (open) close_statement(L, st, true);
  if (st->conn_ref != LUA_NOREF && !call_uses(L, st->conn, st)) drop_statement_references(L, st);
  lua_pushboolean(L, open ? 1 : 0);
  return 1;
}

namespace {

int reserve_referenced_cursor(lua_State *L) {
  reserve_cursor_block(L);  // mt cur
  *static_cast<int *>(lua_touserdata(L, 1)) = luaL_ref(L, LUA_REGISTRYINDEX);
  return 0;
}

// Pushes the cursor class and a cursor block for the result st's execution `serial` stored
// when execute made none before it ran. While further results are still to come (a CALL's),
// the connection cannot take another command: the allocation then runs protected, and a
// failure first reads and drops the rest of the answer, then is raised again. Raises: Lua's
// memory error, and what recheck_statement raises.
CursorRecord *reserve_late_cursor(lua_State *L, StatementRecord *st, std::uint32_t serial) {
  if (!mysql_stmt_more_results(st->stmt)) {
    CursorRecord *cur = reserve_cursor_block(L);  // mt cur
    recheck_in_call(L, st, serial);
    return cur;
  }
  int ref = LUA_NOREF;
  if (const int status = protected_call(L, reserve_referenced_cursor, &ref); status != 0) {
    if (!st->is_closed && !st->conn->is_closed) discard_statement_results(st->conn, st->stmt);
    if (status == LUA_ERRMEM) {
      reserve_cursor_block(L);  // still short of memory, this raises a memory error again
      lua_pop(L, 2);
    }
    lua_error(L);
  }
  luaL_getmetatable(L, CursorRecord::type_name);  // mt
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);         // mt cur
  luaL_unref(L, LUA_REGISTRYINDEX, ref);
  auto *cur = static_cast<CursorRecord *>(lua_touserdata(L, -1));
  recheck_in_call(L, st, serial);
  return cur;
}

}  // namespace

// stmt:execute(...) -> cursor | affected-row count | nil, message
int statement_execute(lua_State *L, StatementRecord *st) {
  check_statement_connection(L, st);
  const std::uint32_t writes = check_and_bind_arguments(L, st);
  if (st->conn->async.operation != 0) refuse_operation_in_flight(L, st->conn);
  if (const int refused = refuse_statement_call(L, st)) return refused;
  if (const int reset = refuse_reset_statement(L, st)) return reset;

  // When the statement gives a result set, the connection (which the cursor holds) and the
  // cursor's block come before the statement runs, as in conn:execute. (A statement that gave
  // none so far, a CALL among them, gets both once the result is stored.)
  int conn_index = 0;
  CursorRecord *cur = nullptr;
  if (mysql_stmt_field_count(st->stmt) != 0) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, st->conn_ref);  // conn
    conn_index = lua_gettop(L);
    cur = reserve_cursor_block(L);  // conn mt cur
  }
  const std::uint32_t serial = ++st->executions;
  if (const int refused = begin_statement_exchange(L, st, serial)) return refused;

  MYSQL_STMT *stmt = st->stmt;
  // (bound again when a finalizer's call of st bound its own values meanwhile)
  const bool binds_ok = st->param_count == 0 ||
                        (st->params->writes == writes
                             ? mysql_stmt_bind_param(stmt, param_binds(st->params)) == 0
                             : bind_parameters(L, st));
  if (!binds_ok) return return_statement_error(L, st, statement_failed_message);
  if (mysql_stmt_execute(stmt) != 0) return return_statement_error(L, st, statement_failed_message);
  const bool stored = mysql_stmt_field_count(stmt) == 0 || mysql_stmt_store_result(stmt) == 0;
  return answer_execution(L, st, serial, conn_index, cur, stored);
}

int answer_execution(lua_State *L, StatementRecord *st, std::uint32_t serial, int conn_index,
                     CursorRecord *cur, bool stored) {
  MYSQL_STMT *stmt = st->stmt;
  if (mysql_stmt_field_count(stmt) == 0) {
    const std::uint64_t affected = mysql_stmt_affected_rows(stmt);
    if (mysql_stmt_more_results(stmt) && !discard_statement_results(st->conn, stmt))
      return return_statement_error(L, st, statement_failed_message);
    record_success(st->last_error);
    push_count(L, affected);
    return 1;
  }
  if (!stored) {
    const ClientText text = record_statement_error(st->conn, st->last_error, stmt);
    discard_statement_results(st->conn, stmt);  // before the first push, which may close st
    return return_client_failure(L, retrieve_failed_message, text);
  }
  if (conn_index == 0) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, st->conn_ref);  // conn
    conn_index = lua_gettop(L);
  }
  if (cur == nullptr) cur = reserve_late_cursor(L, st, serial);  // conn mt cur
  // The rows stay in the statement as fetch asks for them, but those of a CALL, whose further
  // results must be read now.
  if (!mysql_stmt_more_results(stmt)) return open_live_cursor(L, st, serial, cur, conn_index);
  if (const int failure = push_statement_rows(L, st, serial)) return failure;  // conn mt cur rows
  auto *rows = static_cast<StatementRows *>(lua_touserdata(L, -1));
  record_success(st->last_error);
  cur->holder = &rows->holder;
  cur->statement_rows = rows;
  return new_cursor(L, cur, conn_index, nullptr, rows->column_count);
}

namespace {

// Reads every result of the statement's execution into list, each result set copied out of the
// statement (whose next result frees it) with the flag of a procedure's OUT and INOUT
// parameters, up to the first failure; reads and drops the rest when there is no memory to keep
// them. Returns the message of the failure (the statement's error then says why; later results
// may still be to read), or null. Calls no Lua, does not raise.
const char *read_statement_results(ConnectionRecord *conn, MYSQL_STMT *stmt,
                                   ResultList *list) noexcept {
  MYSQL *client = conn->client;
  ResultScratch *scratch = nullptr;
  const char *failure = nullptr;
  for (unsigned long later = 0;; ++later) {
    const unsigned int column_count = mysql_stmt_field_count(stmt);
    ResultEntry entry{nullptr, column_count, 0, nullptr, false};
    if (column_count == 0) {
      entry.affected = mysql_stmt_affected_rows(stmt);
    } else {
      entry.out_params = (server_status(client) & SERVER_PS_OUT_PARAMS) != 0;
      if (mysql_stmt_store_result(stmt) != 0) {
        failure = retrieve_failed_message;
        break;
      }
      const CopyOutcome copied = copy_statement_result(stmt, &scratch, &entry.rows);
      if (copied == CopyOutcome::failed) {
        failure = retrieve_failed_message;
        break;
      }
      mysql_stmt_free_result(stmt);
      if (copied == CopyOutcome::no_memory) list->no_memory = true;
    }
    if (!append_result(list, entry)) {
      if (!discard_statement_results(conn, stmt)) failure = statement_failed_message;
      break;
    }
    if (!mysql_stmt_more_results(stmt)) break;
    if (later == later_results_limit) {
      drop_endless_session(conn);
      failure = statement_failed_message;
      break;
    }
    if (mysql_stmt_next_result(stmt) > 0) {
      failure = statement_failed_message;
      break;
    }
  }
  std::free(scratch);
  return failure;
}

}  // namespace

// stmt:results(...) -> iterator, nil, 0: for i, result in stmt:results(...) do ... end, binding
// as execute does; each result a cursor or an affected-row count, in order: for a CALL, its
// result sets, the cursor of its OUT and INOUT parameters (cur:isoutparams() true), its final
// count. Every result is read before it returns, so the connection is ready for the next
// statement whenever the loop ends. A failure is raised by the step after the results before it;
// a statement or connection that cannot run raises at once.
int statement_results(lua_State *L) {
  StatementRecord *st = check_statement_connection(L);
  check_execute_arguments(L, st);
  ConnectionRecord *conn = st->conn;
  if (conn->async.operation != 0) refuse_operation_in_flight(L, conn);
  if (refuse_statement_call(L, st) != 0) return lua_error(L);   // the message on top
  if (refuse_reset_statement(L, st) != 0) return lua_error(L);  // the message on top

  // The connection (for the cursors' references) and the owner of the results come before
  // the statement runs.
  lua_rawgeti(L, LUA_REGISTRYINDEX, st->conn_ref);  // args conn
  const int conn_index = lua_gettop(L);
  ResultList *list = push_result_list(L);  // args conn list
  const std::uint32_t serial = ++st->executions;
  if (begin_statement_exchange(L, st, serial) != 0) return lua_error(L);  // what a finalizer did

  MYSQL_STMT *stmt = st->stmt;
  const char *failure = statement_failed_message;
  if (bind_parameters(L, st) && mysql_stmt_execute(stmt) == 0)
    failure = read_statement_results(conn, stmt, list);
  ClientText text{};
  if (failure != nullptr) {
    text = record_statement_error(conn, st->last_error, stmt);  // before anything is pushed
    discard_statement_results(conn, stmt);
  } else if (!list->no_memory) {
    record_success(st->last_error);
  }
  end_exchange(conn);
  return push_statement_results_iterator(L, st, 1, conn_index, conn_index + 1, failure, text);
}

// stmt:getlasterror() -> error number, SQLSTATE of its most recent execute or executemany
int statement_getlasterror(lua_State *L, StatementRecord *st) {
  check_open_statement(L, st);
  return push_last_error(L, st->last_error);
}

}  // namespace ostrel
