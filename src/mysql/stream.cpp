// SPDX-License-Identifier: MIT
// Streamed results: conn:stream, whose cursor reads its rows from the server as fetch asks them,
// and what keeps such a cursor, its connection and the row being handed over safe from one
// another (see driver.h).
#include <cstdint>
#include <ctime>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"
#include "row.h"

namespace ostrel {

namespace {

// True when a fetch of the stream's cursor is handing over a row now: its mark is up and that
// fetch is on the stack of the thread it ran on. A fetch ended by an error left the mark up but
// is on no stack any more. Another thread than L is only looked into where may_grow allows
// making room on its stack; otherwise a fetch there counts as running. Does not raise, but the
// room made on another thread's stack may run a finaliser.
bool fetch_running(lua_State *L, const StreamState *stream, bool may_grow) {
  if (!stream->fetching) return false;
  lua_State *thread = stream->thread;
  if (thread == nullptr) return false;  // (not set again since an asynchronous wait began)
  const bool own = thread == L;
  // A thread ended by an error, or suspended, runs nothing: a finaliser cannot yield.
  if (!own && lua_status(thread) != 0) return false;
  lua_Debug ar;
  bool room = own;  // the caller leaves room for one more value on its own stack
  for (int level = own ? 1 : 0; lua_getstack(thread, level, &ar) != 0; ++level) {
    if (!room) {
      if (!may_grow || !lua_checkstack(thread, 2)) return true;
      room = true;
    }
    lua_getinfo(thread, "f", &ar);  // the frame's function
    const bool is_fetch = lua_tocfunction(thread, -1) == cursor_fetch;
    lua_pop(thread, 1);
    if (is_fetch && lua_getlocal(thread, &ar, 1) != nullptr) {  // its receiver
      const bool same = lua_touserdata(thread, -1) == stream->cursor;
      lua_pop(thread, 1);
      if (same) return true;
    }
  }
  return false;
}

// Lowers the mark a fetch ended by an error left up, and the busy count it left with it (cur
// is null when the cursor is gone). Does not raise.
void forget_stale_fetch(CursorRecord *cur, StreamState *stream) noexcept {
  if (!stream->fetching) return;
  stream->fetching = 0;
  if (cur != nullptr && cur->busy > 0) --cur->busy;
}

// The stream has no more rows or results to come: its connection is free again. The result
// stays for the column tables and the row count. Does not raise.
void end_unread(ResultHolder *holder) noexcept {
  StreamState *stream = holder->stream;
  stream->unread = 0;
  stream->held = nullptr;
  if (stream->conn->unread == holder) stream->conn->unread = nullptr;
  close_deferred_statements(stream->conn, false);  // those that waited for the handle
}

// Keeps L, the thread now fetching, in the anchors of the cursor at argument 1, so that a later
// look at its stack is safe. Does not raise, never allocates.
void remember_thread(lua_State *L, StreamState *stream) {
  push_user_table(L, 1);  // anchors
  lua_pushthread(L);      // anchors thread
  lua_rawseti(L, -2, anchor_thread);
  lua_pop(L, 1);
  stream->thread = L;
}

// A streamed row being handed over; its end ends what the fetch began: a close meanwhile left
// the rest of the stream to it.
struct StreamedRow : ArrayRow<false> {
  ResultHolder *holder;
  void finish(CursorRecord *c) noexcept {
    holder->stream->fetching = 0;
    if (c->is_closed) finish_stream(holder);
    end_result_use(c);
  }
};

// The rows have stopped coming: pushes nil when they all came and every later result was read
// without an error (the connection is then free), else nil and the failure, which every later
// fetch repeats. Raises: Lua's memory error, after which the next fetch finds the same end.
int end_of_stream(lua_State *L, CursorRecord *cur, ResultHolder *holder) {
  ConnectionRecord *conn = holder->stream->conn;
  if (mysql_errno(conn->client) == 0 && discard_more_results(conn)) {
    end_unread(holder);
    lua_pushnil(L);
    return 1;
  }
  int pushed = 0;
  if (conn->dropped == drop_endless_results) {
    cur->last_error = conn->last_error;
    pushed = return_failure(L, endless_results_message);  // nil message
  } else {
    // Copied and recorded before the first push; a protocol error drops the session.
    const ClientText text = record_connection_error(cur->last_error, conn);
    pushed = return_client_failure(L, fetch_failed_message, text);  // nil message
  }
  // The pushes may have run a finaliser that closed cur, which read the stream's end itself.
  if (!cur->is_closed) {
    push_user_table(L, 1);               // nil message anchors
    lua_pushvalue(L, -2);                // nil message anchors message
    lua_rawseti(L, -2, anchor_failure);  // nil message anchors
    lua_pop(L, 1);                       // nil message
    end_unread(holder);
  }
  return pushed;
}

// What fetch answers once the stream has ended: nil, or nil and its failure again.
// Does not raise.
int repeat_end(lua_State *L, const CursorRecord *cur) {
  lua_pushnil(L);
  if (cur->last_error.code == 0) return 1;
  push_user_table(L, 1);               // nil anchors
  lua_rawgeti(L, -1, anchor_failure);  // nil anchors message
  lua_remove(L, -2);                   // nil message
  return 2;
}

// Closes cur (open, made by connection_stream) if a finaliser has not done so already.
// Does not raise.
void discard_cursor(lua_State *L, CursorRecord *cur) noexcept {
  if (!cur->is_closed) close_open_cursor(L, cur);
}

// Reads the rest of the rows of the blocking connection conn's stream for at most its
// read_timeout (stream_drain_default_s without one); a rest that takes longer ends the session,
// so that the reads after it fail at once. Does not raise.
void drain_within_bound(ConnectionRecord *conn, ResultHolder *holder) noexcept {
  if (holder->result == nullptr || conn->unread != holder) return;
  const unsigned int seconds =
      conn->read_timeout != 0 ? conn->read_timeout : stream_drain_default_s;
  // With call_timeout, a close outside any call is bounded as a call of its own.
  const bool own_deadline = conn->call_timeout_ms != 0 && conn->call_deadline_ns == 0;
  if (own_deadline) arm_call_deadline(conn);
  std::int64_t deadline_ns = clock_ns() + std::int64_t{seconds} * 1000000000;
  if (conn->call_deadline_ns != 0 && conn->call_deadline_ns < deadline_ns)
    deadline_ns = conn->call_deadline_ns;
  while (mysql_fetch_row(holder->result) != nullptr) {  // until the end, or a failure
    if (clock_ns() < deadline_ns) continue;
    conn->dropped = drop_unread_answer;  // too long: the rest need not come
    shut_session(conn->client);
    break;
  }
  if (own_deadline) disarm_call_deadline(conn);
}

}  // namespace

void finish_stream(ResultHolder *holder) noexcept {
  if (!holder->stream->unread) return;
  ConnectionRecord *conn = holder->stream->conn;
  // An asynchronous connection's rest is read without blocking for a short while at most; a
  // rest that takes longer ends the session, so that the reads below fail at once (async.cpp).
  if (conn->async.enabled && !conn->is_closed)
    drain_async_stream(conn, holder);
  else if (!conn->is_closed && !conn->dropped)
    drain_within_bound(conn, holder);  // a blocking connection's rest, for a bounded time
  if (holder->result != nullptr)
    while (mysql_fetch_row(holder->result) != nullptr) {
    }
  if (mysql_errno(conn->client) == 0 && !conn->dropped) discard_more_results(conn);
  end_unread(holder);
  if (conn->is_closed && !conn->calls.release_due && conn->client != nullptr) {
    mysql_close(conn->client);  // the connection was closed before its stream was done with it
    conn->client = nullptr;
    close_deferred_statements(conn, true);
  }
}

int refuse_busy_connection(lua_State *L, ConnectionRecord *conn) {
  ResultHolder *pending = conn->unread;
  if (pending == nullptr) return 0;
  if (conn->stream == nullptr && !fetch_running(L, pending->stream, true)) {
    // Looking into another thread's stack may have run a finaliser that closed conn.
    if (conn->is_closed) raise_in_call(L, conn, connection_closed_message);
    // Its cursor was closed while a fetch handed over a row, and that fetch ended in an error:
    // nothing else will read the rest.
    forget_stale_fetch(nullptr, pending->stream);
    finish_stream(pending);
    return 0;
  }
  record_error(conn->last_error, commands_out_of_sync_code, "HY000");
  return return_failure(L, connection_busy_message);
}

void close_cursor_stream(lua_State *L, CursorRecord *cur) noexcept {
  StreamState *stream = cur->holder->stream;
  if (stream->conn->stream == cur) stream->conn->stream = nullptr;
  // A fetch of cur waiting for its row (an asynchronous connection) raises once it is woken.
  if (stream->conn->async.owner == cur) stream->conn->async.owner = nullptr;
  if (fetch_running(L, stream, false)) return;  // it reads the rest once its row is handed over
  forget_stale_fetch(cur, stream);
  finish_stream(cur->holder);
}

bool end_connection_stream(lua_State *L, ConnectionRecord *conn) noexcept {
  if (conn->stream != nullptr) close_open_cursor(L, conn->stream);
  ResultHolder *pending = conn->unread;
  if (pending != nullptr && !fetch_running(L, pending->stream, false)) {
    forget_stale_fetch(nullptr, pending->stream);
    finish_stream(pending);
  }
  return conn->unread == nullptr;
}

bool close_connection_stream(lua_State *L, ConnectionRecord *conn) noexcept {
  if (conn->unread != nullptr) shut_session(conn->client);  // the rest need not come
  if (conn->stream != nullptr) close_open_cursor(L, conn->stream);
  ResultHolder *pending = conn->unread;
  if (pending != nullptr && !fetch_running(L, pending->stream, false)) {
    forget_stale_fetch(nullptr, pending->stream);  // a stream whose cursor was closed before
    finish_stream(pending);
  }
  // Closed by finish_stream, or left to the fetch that is handing over a row of the stream.
  return conn->client != nullptr && conn->unread == nullptr;
}

void forget_fetch_thread(lua_State *L, CursorRecord *cur) noexcept {
  push_user_table(L, 1);  // anchors
  lua_pushnil(L);         // anchors nil
  lua_rawseti(L, -2, anchor_thread);
  lua_pop(L, 1);
  cur->holder->stream->thread = nullptr;
}

CursorRecord *reserve_stream_cursor(lua_State *L) {
  CursorRecord *cur = reserve_cursor_block(L);  // mt cur
  auto *block = static_cast<StreamHolder *>(lua_newuserdata(L, sizeof(StreamHolder)));
  block->holder.result = nullptr;  // mt cur holder
  block->holder.stream = nullptr;  // (set once the stream begins: a cursor closed before has none)
  block->holder.statement_rows = 0;
  block->holder.statement = nullptr;
  block->state = StreamState{};
  push_holder_class(L);     // mt cur holder hmt
  lua_setmetatable(L, -2);  // mt cur holder
  cur->holder = &block->holder;
  return cur;
}

StreamState *open_stream_cursor(lua_State *L, CursorRecord *cur) {
  // Without its class a cursor has no finaliser, and a stream dropped unread would keep its
  // connection busy for ever.
  if (!lua_istable(L, -3)) luaL_error(L, class_unusable_message, CursorRecord::type_name);
  StreamState *stream = stream_state_of(cur->holder);
  lua_createtable(L, anchor_holder, 0);   // mt cur holder anchors
  lua_pushvalue(L, -2);                   // mt cur holder anchors holder
  lua_rawseti(L, -2, anchor_holder);      // mt cur holder anchors
  lua_pushvalue(L, -1);                   // mt cur holder anchors anchors
  set_user_table(L, -4);                  // mt cur holder anchors
  set_user_table(L, -2);                  // mt cur holder
  stream->cursor = cur;
  lua_pushvalue(L, -1);                   // mt cur holder holder
  cur->holder_ref = luaL_ref(L, LUA_REGISTRYINDEX);  // mt cur holder
  lua_pushvalue(L, -3);                   // mt cur holder mt
  lua_setmetatable(L, -3);                // mt cur holder
  cur->is_closed = 0;  // from here on its finaliser releases what it holds
  lua_pop(L, 1);                          // mt cur
  return stream;
}

StreamState *bind_stream_connection(lua_State *L, CursorRecord *cur, ConnectionRecord *conn,
                                    int conn_index, int conn_ref) {
  StreamState *stream = stream_state_of(cur->holder);
  push_user_table(L, -1);                 // cur anchors
  lua_pushvalue(L, conn_index);           // cur anchors conn
  lua_rawseti(L, -2, anchor_connection);  // cur anchors
  lua_pushthread(L);                      // cur anchors thread
  lua_rawseti(L, -2, anchor_thread);      // cur anchors
  lua_pop(L, 1);                          // cur
  stream->conn = conn;
  stream->thread = L;
  cur->conn_ref = conn_ref;
  return stream;
}

void begin_stream(CursorRecord *cur, StreamState *stream, MYSQL_RES *result,
                  unsigned int column_count) noexcept {
  ResultHolder *holder = cur->holder;
  holder->result = result;
  holder->stream = stream;
  stream->unread = 1;
  stream->conn->unread = holder;
  stream->conn->stream = cur;
  cur->column_count = static_cast<std::int32_t>(column_count);
  cur->typed = stream->conn->typed;
}

bool stream_row_wanted(lua_State *L, CursorRecord *cur) {
  StreamState *stream = cur->holder->stream;
  if (stream->fetching) {
    if (fetch_running(L, stream, true) || cur->is_closed) return false;  // that fetch raises
    forget_stale_fetch(cur, stream);
  }
  return stream->unread && stream->held == nullptr;
}

// conn:stream(sql) -> cursor | affected-row count | nil, message
int connection_stream(lua_State *L, ConnectionRecord *conn) {
  int refused = 0;
  check_usable_connection(L, conn, &refused);
  std::size_t length = 0;
  const char *statement = luaL_checklstring(L, 2, &length);
  if (refused) return refused;

  // The whole cursor is made, open and owning its references, before the statement is sent:
  // once rows are on their way, nothing may fail or run a finaliser before the cursor owns them.
  CursorRecord *cur = reserve_stream_cursor(L);      // mt cur holder
  StreamState *stream = open_stream_cursor(L, cur);  // mt cur
  lua_pushvalue(L, 1);                               // mt cur conn
  bind_stream_connection(L, cur, conn, 1, luaL_ref(L, LUA_REGISTRYINDEX));  // mt cur
  // The allocations may have run a finaliser that closed conn, or that began a stream on it.
  if (conn->is_closed) {
    discard_cursor(L, cur);
    raise_in_call(L, conn, connection_closed_message);
  }
  if (int busy = begin_exchange(L, conn)) {
    discard_cursor(L, cur);
    return busy;
  }
  // The whole statement, zero bytes included, as execute sends it.
  if (mysql_real_query(conn->client, statement, length) != 0) {
    discard_cursor(L, cur);
    return return_connection_error(L, conn, execute_failed_message);
  }
  const unsigned int column_count = mysql_field_count(conn->client);
  if (column_count == 0) {
    const std::uint64_t affected = mysql_affected_rows(conn->client);
    discard_cursor(L, cur);
    if (!discard_more_results(conn))
      return return_more_results_error(L, conn, execute_failed_message);
    record_success(conn->last_error);
    push_count(L, affected);
    return 1;
  }
  MYSQL_RES *result = mysql_use_result(conn->client);
  if (result == nullptr) {
    discard_cursor(L, cur);
    return return_connection_error(L, conn, retrieve_failed_message);
  }
  // No Lua call since the statement was sent: the cursor is still open, and owns it all now.
  begin_stream(cur, stream, result, column_count);
  record_success(conn->last_error);
  return 1;
}

namespace {

inline int fetch_streamed_row(lua_State *L, CursorRecord *cur) {
  const bool table_mode = lua_type(L, 2) == LUA_TTABLE;
  const int count = cur->column_count;
  const std::uint8_t *kinds = push_column_kinds(L, cur);  // null unless typed; below the row
  // Every misuse check comes before the row is taken, so an error never swallows a row.
  const char *mode = nullptr;
  bool too_wide = false;
  if (table_mode)  // a string mode is taken as it is; anything else may run a finalizer
    mode = lua_type(L, 3) == LUA_TSTRING ? lua_tostring(L, 3) : luaL_optlstring(L, 3, "n", nullptr);
  else
    too_wide = !lua_checkstack(L, count + 1);  // so may this
  if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);
  ResultHolder *holder = cur->holder;
  StreamState *stream = holder->stream;
  if (stream->fetching) {
    // Reading now would overwrite the row that fetch is handing over.
    if (fetch_running(L, stream, true)) luaL_error(L, stream_nested_fetch_message);
    if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);
    forget_stale_fetch(cur, stream);
  }
  if (!stream->unread) return repeat_end(L, cur);
  // The handle is in the middle of an operation of its asynchronous connection.
  if (stream->conn->async.operation != 0) refuse_operation_in_flight(L, stream->conn);

  MYSQL_RES *result = holder->result;
  if (too_wide) {
    // A stream cannot go back: the row waits for the next fetch, unless there is none.
    if (stream->held == nullptr) stream->held = mysql_fetch_row(result);
    if (stream->held == nullptr) return end_of_stream(L, cur, holder);
    luaL_checkstack(L, count + 1, too_many_columns_message);  // raises, or the room is there now
    if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);
  }
  MYSQL_ROW values = stream->held;
  stream->held = nullptr;
  if (values == nullptr) values = mysql_fetch_row(result);
  if (values == nullptr) return end_of_stream(L, cur, holder);
  const unsigned long *lengths = mysql_fetch_lengths(result);
  // From here on the pushes allocate, and the row lives in the handle's buffer: nothing may read
  // from the handle until the row is handed over, and a close leaves the result to this fetch.
  // (cur, on the stack, keeps the holder alive through its anchors.)
  stream->fetching = 1;
  ++cur->busy;
  if (stream->thread != L) remember_thread(L, stream);
  StreamedRow row;
  row.values = values;
  row.lengths = lengths;
  row.cur = cur;
  row.holder = holder;
  return hand_over(L, cur, row, table_mode ? mode : nullptr, kinds);
}

}  // namespace

int stream_fetch(lua_State *L, CursorRecord *cur) {
  // A call of the connection's family (the cursor's anchors keep the connection alive).
  ConnectionRecord *conn = cur->holder->stream->conn;
  enter_call(L, conn, cur);
  const int results = fetch_streamed_row(L, cur);
  leave_call(L, conn);
  return results;
}

}  // namespace ostrel
