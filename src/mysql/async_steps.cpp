// SPDX-License-Identifier: MIT
// The steps of each asynchronous class (connection, streamed cursor, statement): what a method
// checks and starts, and what its finished operation answers, as the blocking method would.
// The operation machinery they run on is async.cpp's.
#include <cstring>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "async_operation.h"
#include "driver.h"
#include "statement.h"

namespace ostrel {

#if defined(OSTREL_HAVE_NONBLOCK)

// Argument 1 for a step that begins an operation: as check_usable_connection reads it (refused
// is set for a dropped session: the step then returns nothing, and finish gives the failure).
ConnectionRecord *check_step_connection(lua_State *L, int *refused) {
  ConnectionRecord *conn = check_usable_connection(L, refused);
  if (*refused) lua_settop(L, lua_gettop(L) - *refused);
  return conn;
}

// Copies at most connect_error_limit bytes of the client's error text. Does not raise.
void copy_connect_error(char (&out)[connect_error_limit + 1], MYSQL *client) noexcept {
  const char *text = mysql_error(client);
  const std::size_t length = strnlen(text, connect_error_limit);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

// Pushes true, or the failure, for a finished single-call operation.
int push_outcome(lua_State *L, ConnectionRecord *conn, Outcome outcome, const char *message) {
  if (outcome != outcome_ok) return return_connection_error(L, conn, message);
  record_success(conn->last_error);
  lua_pushboolean(L, 1);
  return 1;
}

// The results of the finished connect of conn (argument 1).
int finish_connect(lua_State *L, ConnectionRecord *conn, Outcome outcome) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, conn->env_ref);
  auto *env = static_cast<EnvironmentRecord *>(lua_touserdata(L, -1));
  lua_pop(L, 1);  // the connection's reference keeps it
  MYSQL *client = conn->client;
  if (outcome != outcome_ok && conn->dropped == drop_call_timeout) {
    release_connection(L, conn);
    return return_call_timeout(L, env->last_error, conn->call_timeout_ms);
  }
  if (outcome != outcome_ok) {
    char text[connect_error_limit + 1];
    copy_connect_error(text, client);  // copy first: the text lives in the handle
    record_client_error(env->last_error, client);
    release_connection(L, conn);
    return return_client_failure(L, connect_failed_message, text);
  }
  conn->async.session = 1;
  if (conn->async.tls_required && mysql_get_ssl_cipher(client) == nullptr) {
    // Never a session in plain text when TLS was asked for, whatever the library did.
    record_error(env->last_error, 2026, "HY000");  // CR_SSL_CONNECTION_ERROR
    release_connection(L, conn);
    return return_client_failure(L, connect_failed_message, tls_not_in_use_text);
  }
  record_success(env->last_error);
  lua_settop(L, 1);
  return 1;
}

// Pushes the cursor class, as reserve_cursor_block finds it: under Lua 5.1 by the address of
// its name (a look-up without interning the name), else by the name. Does not raise.
namespace {
void push_cursor_class(lua_State *L) {
#if !defined(LUAJIT_VERSION)
  lua_pushlightuserdata(L, const_cast<char *>(CursorRecord::type_name));
  lua_rawget(L, LUA_REGISTRYINDEX);  // mt?
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
#endif
  luaL_getmetatable(L, CursorRecord::type_name);  // mt
}
}  // namespace

// The results of the finished execute of conn (argument 1), as the blocking execute gives them.
int finish_execute(lua_State *L, ConnectionRecord *conn, Outcome outcome) {
  AsyncState &async = conn->async;
  if (outcome != outcome_ok || async.column_count == 0) {
    if (async.holder != nullptr && async.holder->result != nullptr) {
      mysql_free_result(async.holder->result);
      async.holder->result = nullptr;
    }
    drop_anchor(L, async);
    if (outcome == outcome_store_failed)
      return return_connection_error(L, conn, retrieve_failed_message);
    if (outcome != outcome_ok) return return_more_results_error(L, conn, execute_failed_message);
    record_success(conn->last_error);
    push_count(L, async.affected);
    return 1;
  }
  // The cursor block and the result holder (or the user table holding the holder that the
  // step took from the connection) made before the statement was sent, taken off the anchor:
  // from here on the stack keeps them, and the holder frees the result if a push fails.
  lua_settop(L, 1);
  lua_rawgeti(L, LUA_REGISTRYINDEX, async.anchor_ref);  // conn t
  lua_rawgeti(L, -1, 2);                                // conn t cur
  lua_rawgeti(L, -2, 3);                                // conn t cur holder|ht
  lua_remove(L, -3);                                    // conn cur holder|ht
  auto *cur = static_cast<CursorRecord *>(lua_touserdata(L, -2));
  MYSQL_RES *result = async.holder->result;
  const unsigned int column_count = async.column_count;
  drop_anchor(L, async);
  bool spare = lua_istable(L, -1);
  if (spare && conn->spare_holder_ref == LUA_NOREF) {
    // The cursor takes the table as the blocking execute takes the connection's spare.
    conn->spare_holder_ref = luaL_ref(L, LUA_REGISTRYINDEX);  // conn cur
  } else if (spare) {
    // The connection was left another spare meanwhile (by a cursor's close), which stays: the
    // cursor gets a table of its own around the holder.
    lua_rawgeti(L, -1, 1);  // conn cur ht holder
    lua_remove(L, -2);      // conn cur holder
    spare = false;
  }
  record_success(conn->last_error);
  push_cursor_class(L);                            // conn cur [holder] mt
  lua_insert(L, spare ? -2 : -3);                  // conn mt cur [holder]
  return new_execute_cursor(L, cur, conn, spare, result, column_count);
}

// steps.execute(conn, sql): the first step of conn:execute(sql) (the steps below alike):
// -> waiter, fd, events, timeout | nothing (done: finish gives the results) | false (conn is
// not asynchronous: the layer calls the blocking method instead)
// What a step answers before it starts anything: false (1) for a connection that is not
// asynchronous, or that refused the call (a dropped session, a stream's rows to come: the
// blocking method gives the same failure), or -1 when the step goes on. Does not raise.
// What a step answers when claim found a stream begun on its connection: false, as
// step_answered. Does not raise.
int step_refused(lua_State *L) {
  lua_pushboolean(L, 0);
  return 1;
}

int step_answered(lua_State *L, const ConnectionRecord *conn, int refused) {
  if (refused || !conn->async.enabled) {
    lua_pushboolean(L, 0);
    return 1;
  }
  return -1;
}

// The start of a step that sends the text at argument 2 (execute, stream, results, prepare):
// the connection and the text checked as the blocking method checks them; then, when the step
// goes on (*answered < 0), conn sql t on the stack, t the operation's anchor (three slots, kept
// by the connection for the next text step once the operation is done: claimed_text says so),
// holding the text (which the client reads while it sends) at 1.
ConnectionRecord *begin_text_step(lua_State *L, const char **text, std::size_t *length,
                                  int *answered) {
  int refused = 0;
  ConnectionRecord *conn = check_step_connection(L, &refused);
  *text = check_string_argument(L, 2, length);
  *answered = step_answered(L, conn, refused);
  if (*answered >= 0) return conn;
  lua_settop(L, 2);
  push_text_anchor(L, conn);  // conn sql t
  lua_pushvalue(L, 2);        // conn sql t sql
  lua_rawseti(L, -2, 1);      // conn sql t
  return conn;
}

// After claim took conn for a text step: its anchor is a text anchor. Does not raise.
void claimed_text(ConnectionRecord *conn) noexcept { conn->async.text_anchor = 1; }

int step_execute(lua_State *L) {
  const char *statement = nullptr;
  std::size_t length = 0;
  int answered = 0;
  ConnectionRecord *conn = begin_text_step(L, &statement, &length, &answered);
  if (answered >= 0) return answered;
  // The owners first, as the blocking execute makes them: the cursor block and its result
  // holder, kept with the statement's text. The outermost call of conn's family takes the
  // holder a closed cursor left to conn instead (see reserve_execute_cursor), with the user
  // table that holds it, once its allocation is behind it: the text's anchor keeps the table
  // until the cursor takes it back (finish_execute).
  CursorRecord *cur = nullptr;
  if (conn->spare_holder_ref != LUA_NOREF && conn->calls.running == 1) {
    cur = reserve_cursor_block(L);  // conn sql t mt cur
    if (conn->spare_holder_ref != LUA_NOREF) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, conn->spare_holder_ref);  // conn sql t mt cur ht
      release_spare_holder(L, conn);
      lua_rawgeti(L, -1, 1);  // conn sql t mt cur ht holder
      cur->holder = static_cast<ResultHolder *>(lua_touserdata(L, -1));
      lua_pop(L, 1);  // conn sql t mt cur ht
    } else {
      lua_pop(L, 2);  // conn sql t: a finalizer's close of conn let the spare go
      cur = nullptr;
    }
  }
  if (cur == nullptr) cur = reserve_cursor(L);  // conn sql t mt cur holder|ht
  ResultHolder *holder = cur->holder;
  lua_rawseti(L, -4, 3);  // conn sql t mt cur
  lua_rawseti(L, -3, 2);  // conn sql t mt
  lua_pop(L, 1);          // conn sql t
  if (!claim(L, conn, true, op_execute)) return step_refused(L);  // conn sql
  claimed_text(conn);
  AsyncState &async = conn->async;
  async.holder = holder;
  async.column_count = 0;
  async.affected = 0;
  return begin(L, conn, mysql_send_query_start(&async.int_result, conn->client, statement,
                                               static_cast<unsigned long>(length)));
}

namespace {

// The first step of an operation that is one client call taking nothing but the handle
// (commit, rollback, ping, reset): the checks, the claim, the call begun.
int one_call_step(lua_State *L, Operation operation) {
  int refused = 0;
  ConnectionRecord *conn = check_step_connection(L, &refused);
  if (const int answered = step_answered(L, conn, refused); answered >= 0) return answered;
  if (!claim(L, conn, false, operation)) return step_refused(L);
  AsyncState &async = conn->async;
  MYSQL *client = conn->client;
  switch (operation) {
    case op_commit:
      return begin(L, conn, send_first(client, [&] {
        return mysql_commit_start(&async.bool_result, client);
      }));
    case op_rollback:
      return begin(L, conn, send_first(client, [&] {
        return mysql_rollback_start(&async.bool_result, client);
      }));
    case op_ping:
      return begin(L, conn, send_first(client, [&] {
        return mysql_ping_start(&async.int_result, client);
      }));
    default:
      detach_connection_rows(conn);  // the reset voids the statements' stored results
      return begin(L, conn, send_first(client, [&] {
        return mysql_reset_connection_start(&async.int_result, client);
      }));
  }
}

}  // namespace

int step_commit(lua_State *L) { return one_call_step(L, op_commit); }
int step_rollback(lua_State *L) { return one_call_step(L, op_rollback); }
int step_ping(lua_State *L) { return one_call_step(L, op_ping); }
int step_reset(lua_State *L) { return one_call_step(L, op_reset); }

int step_setautocommit(lua_State *L) {
  int refused = 0;
  ConnectionRecord *conn = check_step_connection(L, &refused);
  const my_bool on = lua_toboolean(L, 2) ? 1 : 0;
  if (const int answered = step_answered(L, conn, refused); answered >= 0) return answered;
  if (!claim(L, conn, false, op_autocommit)) return step_refused(L);
  MYSQL *client = conn->client;
  return begin(L, conn, send_first(client, [&] {
    return mysql_autocommit_start(&conn->async.bool_result, client, on);
  }));
}

int step_setcharset(lua_State *L) {
  int refused = 0;
  ConnectionRecord *conn = check_step_connection(L, &refused);
  std::size_t length = 0;
  const char *name = check_string_argument(L, 2, &length);
  if (std::strlen(name) != length) argument_error(L, 2, zero_byte_message);
  if (const int answered = step_answered(L, conn, refused); answered >= 0) return answered;
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  // (a number given as the name was turned into a string)
  if (!claim(L, conn, true, op_charset)) return step_refused(L);
  MYSQL *client = conn->client;
  return begin(L, conn, send_first(client, [&] {
    return mysql_set_character_set_start(&conn->async.int_result, client, name);
  }));
}

// steps.warning_count(conn) -> the number of warnings of the last statement (at 0 the call is
// done) | false (the blocking getwarnings answers: a blocking connection, or one that refuses)
int step_warning_count(lua_State *L) {
  int refused = 0;
  ConnectionRecord *conn = check_step_connection(L, &refused);
  if (const int answered = step_answered(L, conn, refused); answered >= 0) return answered;
  const unsigned int count = warnings_to_ask(conn);
  if (count == 0) record_success(conn->last_error);
  lua_pushinteger(L, static_cast<lua_Integer>(count));
  return 1;
}

// Pushes the asynchronous class registered under key. Does not raise.
void push_async_class(lua_State *L, const char *key) {
  lua_pushlightuserdata(L, const_cast<char *>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// Leaves conn (argument 1) and the object at slot of the operation's anchor on the stack, and
// returns that object's block. Does not raise.
void *push_anchored(lua_State *L, const AsyncState &async, int slot) {
  lua_settop(L, 1);
  lua_rawgeti(L, LUA_REGISTRYINDEX, async.anchor_ref);  // conn t
  lua_rawgeti(L, -1, slot);                             // conn t object
  lua_remove(L, -2);                                    // conn object
  return lua_touserdata(L, -1);
}

// steps.results(conn, sql): the first step of conn:results(sql), as steps.execute.
int step_results(lua_State *L) {
  const char *statement = nullptr;
  std::size_t length = 0;
  int answered = 0;
  ConnectionRecord *conn = begin_text_step(L, &statement, &length, &answered);
  if (answered >= 0) return answered;
  // The owner of the results first, kept with the text.
  ResultList *list = push_result_list(L);  // conn sql t list
  lua_rawseti(L, -2, 2);                   // conn sql t
  if (!claim(L, conn, true, op_results)) return step_refused(L);        // conn sql
  claimed_text(conn);
  AsyncState &async = conn->async;
  async.results = list;
  return begin(L, conn, mysql_send_query_start(&async.int_result, conn->client, statement,
                                               static_cast<unsigned long>(length)));
}

// The results of the finished conn:results of conn (argument 1), as the blocking one gives them.
int finish_results(lua_State *L, ConnectionRecord *conn, Outcome outcome) {
  AsyncState &async = conn->async;
  push_anchored(L, async, 2);  // conn list
  drop_anchor(L, async);
  const char *failure = outcome == outcome_ok                 ? nullptr
                        : conn->dropped == drop_endless_results ? endless_results_message
                        : outcome == outcome_store_failed       ? retrieve_failed_message
                                                                : execute_failed_message;
  return push_results_iterator(L, conn, 2, failure);
}

// steps.stream(conn, sql): the first step of conn:stream(sql), as steps.execute.
int step_stream(lua_State *L) {
  const char *statement = nullptr;
  std::size_t length = 0;
  int answered = 0;
  ConnectionRecord *conn = begin_text_step(L, &statement, &length, &answered);
  if (answered >= 0) return answered;
  // The cursor first, as the blocking stream makes it, of the asynchronous cursor class, but
  // without its connection: the operation keeps it (with the text), and it must not keep the
  // connection in turn, or a connection whose coroutine never comes back would never be
  // collected. finish_stream_call gives it its connection, in a registry slot the cursor
  // takes now (holding false until then): the operation's slot and its table stay the
  // connection's, for the next text step.
  CursorRecord *cur = reserve_stream_cursor(L);  // conn sql t mt cur holder
  push_async_class(L, async_cursor_key);       // conn sql t mt cur holder class
  lua_replace(L, -4);                          // conn sql t class cur holder
  open_stream_cursor(L, cur);                  // conn sql t class cur
  lua_pushboolean(L, 0);                       // conn sql t class cur false
  cur->conn_ref = luaL_ref(L, LUA_REGISTRYINDEX);  // conn sql t class cur (its close lets go)
  lua_rawseti(L, -3, 2);                       // conn sql t class
  lua_pop(L, 1);                               // conn sql t
  if (!claim(L, conn, true, op_stream)) return step_refused(L);  // conn sql
  claimed_text(conn);
  AsyncState &async = conn->async;
  async.holder = cur->holder;
  async.column_count = 0;
  async.affected = 0;
  return begin(L, conn, mysql_send_query_start(&async.int_result, conn->client, statement,
                                               static_cast<unsigned long>(length)));
}

// The results of the finished stream of conn (argument 1), as the blocking stream gives them.
int finish_stream_call(lua_State *L, ConnectionRecord *conn, Outcome outcome) {
  AsyncState &async = conn->async;
  auto *cur = static_cast<CursorRecord *>(push_anchored(L, async, 2));  // conn cur
  MYSQL_RES *result = async.holder->result;
  if (outcome != outcome_ok || async.column_count == 0 || cur->is_closed) {
    drop_anchor(L, async);
    if (!cur->is_closed) close_open_cursor(L, cur);  // frees a result it was given
    if (outcome == outcome_store_failed)
      return return_connection_error(L, conn, retrieve_failed_message);
    if (outcome != outcome_ok) return return_more_results_error(L, conn, execute_failed_message);
    record_success(conn->last_error);
    push_count(L, async.affected);
    return 1;
  }
  // Nothing here allocates: rows are on their way, and no finaliser may run before the cursor
  // owns them. The connection's reference goes in the slot the cursor took at the first step
  // (a key the registry has already); the operation's anchor, emptied, stays the connection's.
  const int conn_ref = cur->conn_ref;
  const unsigned int column_count = async.column_count;
  lua_pushvalue(L, 1);                          // conn cur conn
  lua_rawseti(L, LUA_REGISTRYINDEX, conn_ref);  // conn cur
  drop_anchor(L, async);
  begin_stream(cur, bind_stream_connection(L, cur, conn, 1, conn_ref), result, column_count);
  record_success(conn->last_error);
  return 1;
}

// steps.fetch(cur [, t [, mode]]): the first step of a streamed cursor's fetch on an
// asynchronous connection: reads the next row (or the results after the last) without
// blocking, for the blocking fetch to hand over. -> conn, waiter, fd, events, timeout |
// nothing (read without a wait, or nothing to read: the blocking fetch answers as it is).
int step_fetch(lua_State *L) {
  CursorRecord *cur = check_record<CursorRecord>(L, 1);
  if (cur->is_closed) argument_error(L, 1, cursor_closed_message);
  if (lua_type(L, 2) == LUA_TTABLE) {
    opt_string_argument(L, 3, "n", nullptr);  // may run a finalizer that closes cur
    if (cur->is_closed) argument_error(L, 1, cursor_closed_message);
  }
  if (cur->statement_rows != nullptr || cur->holder->stream == nullptr) return 0;
  ConnectionRecord *conn = cur->holder->stream->conn;
  if (!conn->async.enabled || conn->is_closed || !stream_row_wanted(L, cur)) return 0;
  if (cur->is_closed) argument_error(L, 1, cursor_closed_message);
  if (conn->async.operation != no_operation) refuse_operation_in_flight(L, conn);
  if (conn->dropped) return 0;  // the blocking fetch fails at once
  lua_settop(L, 1);
  lua_rawgeti(L, LUA_REGISTRYINDEX, cur->conn_ref);  // cur conn
  if (!claim(L, conn, false, op_fetch)) return step_refused(L);
  StreamState *stream = cur->holder->stream;
  if (cur->is_closed || !stream->unread || stream->held != nullptr || stream->fetching) {
    release_claim(L, conn);  // a finalizer closed cur, or fetched from it
    if (cur->is_closed) argument_error(L, 1, cursor_closed_message);
    return 0;
  }
  AsyncState &async = conn->async;
  async.owner = cur;
  if (const int waits = begin(L, conn, mysql_fetch_row_start(&async.row, cur->holder->result))) {
    // The coroutine may never come back from its wait: the cursor lets go of it, and the fetch
    // that hands the row over takes the thread again. (Never allocates; the wait's values stay.)
    forget_fetch_thread(L, cur);
    return 1 + waits;
  }
  // The row (or the end) was there already: no wait, so nothing ran meanwhile, and the fetch is
  // finished here as steps.finish finishes it after a wait; the blocking fetch hands it over
  // (in the thread the cursor keeps already, unless another fetched last).
  async.operation = no_operation;
  async.owner = nullptr;
  close_deferred_statements(conn, false);
  // The end (or a failure) was there: no row is handed over, so no fetch takes the thread
  // again, and the cursor lets go of it as it would for a wait (never allocates).
  if (stream->held == nullptr) forget_fetch_thread(L, cur);
  return 0;
}

// steps.rows(cur [, mode]) -> the mode: what cur:rows checks before its first step.
int step_rows(lua_State *L) {
  const CursorRecord *cur = check_record<CursorRecord>(L, 1);
  if (cur->is_closed) argument_error(L, 1, cursor_closed_message);
  opt_string_argument(L, 2, "n", nullptr);
  if (lua_isnoneornil(L, 2)) lua_pushliteral(L, "n");
  else lua_pushvalue(L, 2);
  return 1;
}

// steps.prepare(conn, sql): the first step of conn:prepare(sql), as steps.execute.
int step_prepare(lua_State *L) {
  const char *sql = nullptr;
  std::size_t length = 0;
  int answered = 0;
  ConnectionRecord *conn = begin_text_step(L, &sql, &length, &answered);
  if (answered >= 0) return answered;
  // The statement first, of the asynchronous statement class, kept by the operation with the
  // text; it holds no reference to the connection until it is prepared.
  StatementRecord *st = reserve_statement(L);      // conn sql t st
  push_async_class(L, async_statement_key);        // conn sql t st class
  lua_setmetatable(L, -2);                         // conn sql t st
  lua_rawseti(L, -2, 2);                           // conn sql t
  if (!claim(L, conn, true, op_prepare)) return step_refused(L);  // conn sql
  claimed_text(conn);
  AsyncState &async = conn->async;
  MYSQL_STMT *stmt = mysql_stmt_init(conn->client);
  if (stmt == nullptr) {
    conclude(async, outcome_failed);  // finish reports the handle's error
    return begin(L, conn, 0);
  }
  st->stmt = stmt;  // from here on the record's __gc closes it
  st->conn = conn;
  st->is_closed = 0;
  async.owner = st;
  async.stmt = stmt;
  return begin(L, conn, send_first(conn->client, [&] {
    return mysql_stmt_prepare_start(&async.int_result, stmt, sql,
                                    static_cast<unsigned long>(length));
  }));
}

// The results of the finished prepare of conn (argument 1), as the blocking prepare gives them.
int finish_prepare(lua_State *L, ConnectionRecord *conn, Outcome outcome) {
  AsyncState &async = conn->async;
  auto *st = static_cast<StatementRecord *>(push_anchored(L, async, 2));  // conn st
  drop_anchor(L, async);
  async.owner = nullptr;
  async.stmt = nullptr;
  if (st->stmt == nullptr) return return_connection_error(L, conn, prepare_failed_message);
  return end_prepare(L, st, outcome == outcome_ok);
}

namespace {

// The checks a statement's steps begin with, as the blocking methods make them: null (false
// pushed: the layer calls the blocking method, which gives the failure) when the step does not
// go on. Raises: the argument errors of execute, "statement is closed" and the like.
StatementRecord *check_statement_step(lua_State *L) {
  StatementRecord *st = check_record<StatementRecord>(L, 1);
  if (st->is_closed) argument_error(L, 1, statement_closed_message);
  if (st->conn->is_closed) call_error(L, statement_connection_closed_message);
  check_execute_arguments(L, st);
  ConnectionRecord *conn = st->conn;
  if (conn->async.enabled && conn->async.operation != no_operation)
    refuse_operation_in_flight(L, conn);
  if (!conn->async.enabled || conn->dropped || st->resets != conn->resets ||
      (conn->unread != nullptr && refuse_busy_connection(L, conn) != 0)) {
    lua_pushboolean(L, 0);
    return nullptr;
  }
  return st;
}

// Takes st's connection for operation (the anchor on top: st args t), binds the arguments and
// sends the execution; results is the list a stmt:results fills (null for execute).
// Raises: what claim raises; "statement is closed" or the re-executed error when a finalizer
// closed or executed st meanwhile.
int start_statement_step(lua_State *L, StatementRecord *st, Operation operation,
                         ResultList *results, bool text_anchor = false) {
  ConnectionRecord *conn = st->conn;
  const std::uint32_t serial = ++st->executions;
  if (!claim(L, conn, true, operation)) return step_refused(L);  // st args
  if (text_anchor) claimed_text(conn);
  if (st->is_closed || st->executions != serial) {  // a finalizer closed or executed st
    release_claim(L, conn);
    argument_error(L, 1, st->is_closed ? statement_closed_message : statement_reexecuted_message);
  }
  if (st->resets != conn->resets) {  // a finalizer's reset: the blocking method refuses
    release_claim(L, conn);
    return step_refused(L);
  }
  AsyncState &async = conn->async;
  async.owner = st;
  async.stmt = st->stmt;
  async.serial = serial;
  async.results = results;
  async.column_count = 0;
  async.affected = 0;
  async.out_params = 0;
  lua_rawgeti(L, LUA_REGISTRYINDEX, st->conn_ref);  // st args conn
  detach_statement_rows(st);  // its cursor's unread rows, before the execution frees them
  if (!bind_parameters(L, st)) {
    conclude(async, outcome_failed);  // finish reports the statement's error
    return 1 + begin(L, conn, 0);
  }
  MYSQL_STMT *stmt = st->stmt;
  return 1 + begin(L, conn, send_first(conn->client, [&] {
    return mysql_stmt_execute_start(&async.int_result, stmt);
  }));
}

}  // namespace

// steps.statement_execute(stmt, ...): the first step of stmt:execute(...) on an asynchronous
// connection. -> conn, waiter, fd, events, timeout | conn (done: finish gives the results) |
// false (the blocking execute answers: a statement of a blocking connection, or a connection
// that refuses it)
int step_statement_execute(lua_State *L) {
  StatementRecord *st = check_statement_step(L);
  if (st == nullptr) return 1;
  // The cursor block, as the blocking execute makes it, kept by the operation with the
  // arguments, whose strings the client reads as it sends them: in the connection's spare
  // table of three slots when they fit, else in a new one.
  const int top = lua_gettop(L);
  const bool fits = top <= 3;
  if (fits)
    push_text_anchor(L, st->conn);              // st args t
  else
    lua_createtable(L, top, 0);                 // st args t
  reserve_cursor_block(L);                      // st args t mt cur
  lua_rawseti(L, -3, 1);                        // st args t mt
  lua_pop(L, 1);                                // st args t
  for (int i = 2; i <= top; ++i) {
    lua_pushvalue(L, i);
    lua_rawseti(L, -2, i);
  }
  return start_statement_step(L, st, op_statement, nullptr, fits);
}

// The results of the finished execute of a statement of conn (argument 1), as the blocking
// execute gives them.
int finish_statement(lua_State *L, ConnectionRecord *conn, Outcome outcome) {
  AsyncState &async = conn->async;
  auto *st = static_cast<StatementRecord *>(const_cast<void *>(async.owner));
  auto *cur = static_cast<CursorRecord *>(push_anchored(L, async, 1));  // conn cur
  drop_anchor(L, async);
  async.owner = nullptr;
  async.stmt = nullptr;
  if (st == nullptr) {
    // Closed while it ran: its handle, kept until now, closes with the answer it holds.
    close_deferred_statements(conn, false);
    argument_error(L, 1, statement_closed_message);
  }
  // The answer is still being read out of the statement's handle, as in the blocking execute:
  // a finalizer's command meanwhile (a reset would detach the handle) is refused as busy.
  conn->calls.exchanging = conn->calls.running;
  if (outcome == outcome_failed) return return_statement_error(L, st, statement_failed_message);
  push_cursor_class(L);  // conn cur mt
  lua_insert(L, -2);     // conn mt cur
  return answer_execution(L, st, async.serial, 1, cur, outcome == outcome_ok);
}

// steps.statement_results(stmt, ...): the first step of stmt:results(...) on an asynchronous
// connection, as steps.statement_execute.
int step_statement_results(lua_State *L) {
  StatementRecord *st = check_statement_step(L);
  if (st == nullptr) return 1;
  // The owner of the results, kept by the operation with the statement and the arguments,
  // whose strings the client reads as it sends them.
  const int top = lua_gettop(L);
  lua_createtable(L, top + 1, 0);          // st args t
  ResultList *list = push_result_list(L);  // st args t list
  lua_rawseti(L, -2, 1);                   // st args t
  for (int i = 1; i <= top; ++i) {
    lua_pushvalue(L, i);
    lua_rawseti(L, -2, i + 1);  // the statement at 2
  }
  return start_statement_step(L, st, op_statement_results, list);
}

// The results of the finished stmt:results of a statement of conn (argument 1), as the blocking
// one gives them.
int finish_statement_results(lua_State *L, ConnectionRecord *conn, Outcome outcome) {
  AsyncState &async = conn->async;
  auto *st = static_cast<StatementRecord *>(const_cast<void *>(async.owner));
  auto *list = static_cast<ResultList *>(push_anchored(L, async, 1));  // conn list
  lua_rawgeti(L, LUA_REGISTRYINDEX, async.anchor_ref);                 // conn list t
  lua_rawgeti(L, -1, 2);                                               // conn list t st
  lua_remove(L, -2);                                                   // conn list st
  drop_anchor(L, async);
  async.owner = nullptr;
  async.stmt = nullptr;
  if (st == nullptr) {
    // Closed while it ran: its handle, kept until now, closes with the answer it holds.
    close_deferred_statements(conn, false);
    argument_error(L, 1, statement_closed_message);
  }
  const char *failure = outcome == outcome_ok           ? nullptr
                        : outcome == outcome_store_failed ? retrieve_failed_message
                                                          : statement_failed_message;
  ClientText text{};
  if (failure != nullptr) {
    text = record_statement_error(conn, st->last_error, st->stmt);  // before anything is pushed
    discard_statement_results(conn, st->stmt);
  } else if (!list->no_memory) {
    record_success(st->last_error);
  }
  return push_statement_results_iterator(L, st, 3, 1, 2, failure, text);
}

#endif  // OSTREL_HAVE_NONBLOCK

}  // namespace ostrel
