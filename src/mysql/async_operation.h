// SPDX-License-Identifier: MIT
// What the two halves of asynchronous connections share: the operation machinery (async.cpp:
// claim, wait, resume, abort, the waiter's side of the socket) and each class's steps
// (async_steps.cpp: what a method starts and what its finished operation answers).
#pragma once

#include <cerrno>
#include <cstdint>

#include <lua.hpp>
#include <mysql.h>
#include <ma_pvio.h>

#include "async.h"
#include "driver.h"

namespace ostrel {

// Registry keys (their addresses): the weak table from a connection (its address) to the
// coroutine driving its operation, and the asynchronous classes of connections, of their
// streamed cursors and of their statements.
inline constexpr char drivers_key[] = "Ostrel coroutines of operations in flight";
inline constexpr char async_class_key[] = "Ostrel asynchronous connection class";
inline constexpr char async_cursor_key[] = "Ostrel asynchronous streamed cursor class";
inline constexpr char async_statement_key[] = "Ostrel asynchronous statement class";

// How long closing a streamed cursor early may read the rest of its rows, in milliseconds.
inline constexpr long drain_budget_ms = 50;

// The operations, and the client calls they are made of.
enum Operation : std::int16_t {
  no_operation = 0,
  op_connect,
  op_execute,
  op_commit,
  op_rollback,
  op_autocommit,
  op_ping,
  op_charset,
  op_stream,          // conn:stream: the statement, up to its first row
  op_fetch,           // a streamed cursor's fetch: the next row, or the results after the last
  op_drain,           // the rest of a stream whose cursor was closed (never waits for Lua)
  op_prepare,
  op_statement,       // a statement's execute and its stored result
  op_reset,
  op_results,         // conn:results: every result of the text, each stored
  op_statement_results,  // stmt:results: every result of an execution, each copied
};
enum Phase : std::int16_t {
  phase_call,         // the operation's one call (connect, commit, ping, prepare, ...)
  phase_query,        // a statement's execute: the statement
  phase_send,         // execute, stream, results: the text is being sent
  phase_sent,         // the text is sent: a wait for the answer to begin, before any read
  phase_read,         // the answer to the text is being read
  phase_store,        // execute, a statement's execute: its result set
  phase_next,         // the next of several results
  phase_store_extra,  // a later result set, read and dropped
  phase_row,          // fetch, drain: a row of the stream
  phase_done,
};
enum Outcome : std::int16_t {
  outcome_ok,
  outcome_failed,        // the call failed (for execute: the statement)
  outcome_store_failed,  // execute: its result could not be read
  outcome_more_failed,   // execute: a later result failed
};

// Where a coroutine can yield inside pcall, the layer catches a waiter's error itself.
#if LUA_VERSION_NUM >= 502 || defined(LUAJIT_VERSION)
inline constexpr bool yields_across_pcall = true;
#else
inline constexpr bool yields_across_pcall = false;
#endif

#if defined(OSTREL_HAVE_NONBLOCK)

// The machinery (async.cpp).

// What the client's socket reads give while a command is sent (see send_first): no answer yet,
// without a system call. Does not raise.
inline ssize_t no_answer_yet(MARIADB_PVIO *, uchar *, size_t) {
  errno = EAGAIN;
  return -1;
}

// Runs call(), the first client call of an operation whose command is answered before the
// call returns (a statement's execution, a commit): the library sends the command and reads
// at once, where no answer can have come yet. While call runs, the socket's non-blocking read
// reports that nothing has come without reading, so the library waits for the socket to be
// readable first, as it would after a read that found nothing; from the wait on, its reads are
// the socket's own. Over TLS the library reads through its TLS layer, not the method table:
// there the first read is a real one, which finds nothing and waits alike. Returns what call
// returns. Does not raise.
template <class Call>
int send_first(MYSQL *client, Call call) {
  MARIADB_PVIO *pvio = client->net.pvio;
  if (pvio == nullptr || pvio->methods == nullptr || pvio->methods->async_read == nullptr)
    return call();
  PVIO_METHODS *const methods = pvio->methods;
  PVIO_METHODS unread = *methods;
  unread.async_read = no_answer_yet;
  pvio->methods = &unread;
  const int status = call();
  // A failed send may have closed the socket (then the handle has another, or none).
  if (client->net.pvio == pvio && pvio->methods == &unread) pvio->methods = methods;
  return status;
}

// Takes conn for a new operation of the running coroutine, anchoring what is on top (when
// anchor is set); called once every allocation of the step is behind it but this one. False
// (nothing taken, what was on top dropped) when a finalizer began a stream on conn meanwhile:
// the step then answers false, and the blocking method gives the busy failure.
// Raises: "connection is closed" or "connection is busy" when a finalizer closed conn or began
// an operation on it meanwhile; Lua's memory error.
[[nodiscard]] bool claim(lua_State *L, ConnectionRecord *conn, bool anchor, Operation operation);

// Ends the operation with outcome; returns 0 (nothing more to wait for). Does not raise.
int conclude(AsyncState &async, Outcome outcome) noexcept;

// Pushes a table of three empty slots for a text step's anchor: the one the connection kept
// from an earlier text step (then this step's alone), or a new one. Raises: Lua's memory error.
void push_text_anchor(lua_State *L, ConnectionRecord *conn);

// Gives conn back when a step ends before its first client call. Never allocates.
void release_claim(lua_State *L, ConnectionRecord *conn);

// After the first client call of the operation returned status: runs on while nothing is to
// be waited for, then pushes what to wait for (returns 4) or nothing (returns 0).
int begin(lua_State *L, ConnectionRecord *conn, int status);

// Lets the operation's anchor go. Never allocates.
void drop_anchor(lua_State *L, AsyncState &async);

// Pushes the slot of the operation's anchor and returns it as a userdata (or null).
void *push_anchored(lua_State *L, const AsyncState &async, int slot);

// Pushes the asynchronous class registered under key. Does not raise.
void push_async_class(lua_State *L, const char *key);

// The class steps (async_steps.cpp): the first step of each method, and what each finished
// operation answers (for steps.finish).
ConnectionRecord *check_step_connection(lua_State *L, int *refused);
int step_refused(lua_State *L);
int finish_connect(lua_State *L, ConnectionRecord *conn, Outcome outcome);
int finish_execute(lua_State *L, ConnectionRecord *conn, Outcome outcome);
int finish_results(lua_State *L, ConnectionRecord *conn, Outcome outcome);
int finish_stream_call(lua_State *L, ConnectionRecord *conn, Outcome outcome);
int finish_prepare(lua_State *L, ConnectionRecord *conn, Outcome outcome);
int finish_statement(lua_State *L, ConnectionRecord *conn, Outcome outcome);
int finish_statement_results(lua_State *L, ConnectionRecord *conn, Outcome outcome);
int push_outcome(lua_State *L, ConnectionRecord *conn, Outcome outcome, const char *message);
int step_execute(lua_State *L);
int step_commit(lua_State *L);
int step_rollback(lua_State *L);
int step_setautocommit(lua_State *L);
int step_ping(lua_State *L);
int step_setcharset(lua_State *L);
int step_reset(lua_State *L);
int step_warning_count(lua_State *L);
int step_results(lua_State *L);
int step_stream(lua_State *L);
int step_fetch(lua_State *L);
int step_rows(lua_State *L);
int step_prepare(lua_State *L);
int step_statement_execute(lua_State *L);
int step_statement_results(lua_State *L);

#endif  // OSTREL_HAVE_NONBLOCK

}  // namespace ostrel
