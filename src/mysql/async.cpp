// SPDX-License-Identifier: MIT
// Asynchronous connections: the client library's non-blocking calls (its _start and _cont
// forms) driven one step at a time. Nothing here waits. Lua 5.1 cannot yield across a C call,
// so each step runs the library until it would wait and returns what to wait for; the Lua layer
// (async.lua, built into the module) hands that to the user's waiter, which suspends the
// coroutine, and comes back with what is ready. An operation is a chain of client calls (a
// statement's query, its stored result, the results after it); its state lives in the
// connection record and what it keeps alive in the registry, so a coroutine that never comes
// back leaves nothing the collector cannot release.
//
// The waiter is given a duplicate of the client's socket, never the socket itself: the client
// library closes its socket when it decides to (a failed login, close), and the waiter's loop
// must be told (cancel) before the descriptor it watches goes away.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "async_layer.h"
#include "async_operation.h"
#include "driver.h"
#include "statement.h"

namespace ostrel {

#if defined(OSTREL_HAVE_NONBLOCK)

// True when the descriptors a and b are the same socket. Does not raise.
bool same_socket(int a, int b) noexcept {
  struct stat x, y;
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Pushes the drivers table. Does not raise.
void push_drivers(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(drivers_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// Records the running coroutine as the one driving conn's operation. Raises: Lua's memory error.
void note_driver(lua_State *L, ConnectionRecord *conn) {
  push_drivers(L);                // drivers
  lua_pushlightuserdata(L, conn);  // drivers key
  lua_pushthread(L);              // drivers key thread
  lua_rawset(L, -3);              // drivers
  lua_pop(L, 1);
}

// Forgets it; never allocates (only a key that is there is changed). Does not raise.
void forget_driver(lua_State *L, ConnectionRecord *conn) {
  push_drivers(L);                // drivers
  if (lua_istable(L, -1)) {
    lua_pushlightuserdata(L, conn);  // drivers key
    lua_rawget(L, -2);               // drivers thread?
    const bool noted = !lua_isnil(L, -1);
    lua_pop(L, 1);                   // drivers
    if (noted) {
      lua_pushlightuserdata(L, conn);  // drivers key
      lua_pushnil(L);                  // drivers key nil
      lua_rawset(L, -3);               // drivers
    }
  }
  lua_pop(L, 1);
}

// True when the coroutine co can never resume the operation it drives: it ended (in an error,
// or returned). Does not raise.
bool has_ended(lua_State *co) {
  const int status = lua_status(co);
  if (status == LUA_YIELD) return false;
  if (status != 0) return true;
  lua_Debug ar;
  if (lua_getstack(co, 0, &ar)) return false;  // running, or resuming another coroutine
  return lua_gettop(co) == 0;
}

// Lets the waiter's loop go of the descriptor it was given (cancel, in protected mode: its
// errors are dropped), then closes our duplicate. Never raises.
void release_fd(lua_State *L, AsyncState &async) {
  if (async.fd < 0) return;
  const int fd = async.fd;
  const bool own = async.own_fd != 0, handed = async.handed != 0;
  async.fd = -1;
  async.own_fd = 0;
  async.handed = 0;
  async.fd_checked = 0;
  if (handed && async.cancel_ref != LUA_NOREF && lua_checkstack(L, 3)) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, async.cancel_ref);
    lua_pushinteger(L, fd);
    if (lua_pcall(L, 1, 0, 0) != 0) lua_pop(L, 1);
  }
  if (own) close(fd);
}

// Makes fd a descriptor of the client's current socket (a connect that tries several addresses
// makes several). False when the client has no socket. Never raises.
// While the connect runs, each wait compares the two sockets themselves (same_socket). Once the
// session is open, fd is checked once more, then taken as a copy for as long as the client
// reports the socket and the session of that check: a socket the library made anew (a number
// closed and given again) belongs to another session, and is compared again.
bool ensure_fd(lua_State *L, ConnectionRecord *conn) {
  AsyncState &async = conn->async;
  const my_socket socket = mysql_get_socket(conn->client);
  if (socket < 0) return false;
  if (async.fd >= 0) {
    if (!async.own_fd) {
      if (async.fd == socket) return true;
    } else if (async.fd_checked && socket == async.socket &&
               mysql_thread_id(conn->client) == async.session_id) {
      return true;
    } else if (same_socket(async.fd, socket)) {
      if (async.session) {
        async.fd_checked = 1;
        async.socket = socket;
        async.session_id = mysql_thread_id(conn->client);
      }
      return true;
    }
  }
  release_fd(L, async);  // a socket of an earlier attempt
  const int copy = fcntl(socket, F_DUPFD_CLOEXEC, 0);
  async.fd = copy >= 0 ? copy : socket;  // without a descriptor to spare, the socket itself
  async.own_fd = copy >= 0 ? 1 : 0;
  async.fd_checked = 0;
  if (copy >= 0 && async.session) {  // a copy made now is of the session's socket
    async.fd_checked = 1;
    async.socket = socket;
    async.session_id = mysql_thread_id(conn->client);
  }
  return true;
}

// Puts the client's socket in non-blocking mode, through the library's own switch (which
// remembers the mode, and makes no system call when the socket is in it already), when the
// session is encrypted or, while the connect runs, is to be: the library's reads and writes
// over TLS give their waits to the caller only on a socket in that mode, which it does not keep
// there itself. Its plain reads and writes never block whatever the mode (each asks the system
// not to wait), and once the connect's socket is up it puts it back in blocking mode, as its
// blocking calls on the handle (a close, a read that does not yield) do again. So, unset, a
// read over TLS waits inside the library for the server, and every coroutine of the loop with
// it. Its blocking calls work in either mode: they set the one they need first. Never raises.
void keep_tls_unblocked(ConnectionRecord *conn) noexcept {
  if (!conn->async.tls_required) return;
  MARIADB_PVIO *pvio = conn->client != nullptr ? conn->client->net.pvio : nullptr;
  if (pvio == nullptr || pvio->methods == nullptr || pvio->methods->blocking == nullptr) return;
  if (pvio->ctls == nullptr && conn->async.operation != op_connect) return;
  pvio->methods->blocking(pvio, 0, nullptr);
}

#if defined(OSTREL_HAVE_PVIO_CALLBACK)
}  // namespace ostrel
extern "C" int ma_pvio_register_callback(my_bool, void (*)(int, MYSQL *, const unsigned char *,
                                                           size_t));
namespace ostrel {
#endif

namespace {

// The handle whose asynchronous connect over TLS this thread is running a client call of, or
// null: the library reads the server's greeting and starts the handshake within one call, with
// the socket it has just put in blocking mode, so no wait in between can unblock it.
thread_local MYSQL *tls_connect = nullptr;

#if defined(OSTREL_HAVE_PVIO_CALLBACK)
// Called by the client library after every read and write of any handle's socket: during such
// a connect's calls (the greeting read, the request for TLS sent), puts its socket in
// non-blocking mode before the handshake begins. Never raises.
void unblock_before_tls(int, MYSQL *client, const unsigned char *, std::size_t) {
  if (client == nullptr || client != tls_connect) return;
  MARIADB_PVIO *pvio = client->net.pvio;
  if (pvio != nullptr && pvio->methods != nullptr && pvio->methods->blocking != nullptr)
    pvio->methods->blocking(pvio, 0, nullptr);
}
#endif

// Registers unblock_before_tls with the client library, once for the process, and keeps this
// module loaded from then on, so that the library never calls into an unloaded one. Never
// raises.
void watch_tls_connects() noexcept {
#if defined(OSTREL_HAVE_PVIO_CALLBACK)
  static const bool registered = [] {
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&unblock_before_tls), &self) == 0 ||
        self.dli_fname == nullptr ||
        dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr)
      return false;
    return ma_pvio_register_callback(1, unblock_before_tls) == 0;
  }();
  (void)registered;
#endif
}

// Runs call, a client call of conn's connect (its start or a continuation), with the library's
// socket hook watching for it when TLS was asked for. Returns what call returns. Never raises.
template <class Call>
int connect_call(ConnectionRecord *conn, Call call) {
  tls_connect = conn->async.tls_required ? conn->client : nullptr;
  const int status = call();
  tls_connect = nullptr;
  return status;
}

}  // namespace

// The monotonic clock, in nanoseconds. Does not raise.
std::int64_t monotonic_ns() noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Whether the drain under way has used up its time. Does not raise.
bool past_drain_deadline(const AsyncState &async) noexcept {
  return monotonic_ns() >= async.drain_deadline_ns;
}

// What the wait between a text sent and its answer waits for: the socket readable, within the
// read timeout when there is one (as the library's own read would wait). Does not raise.
int answer_wait(const ConnectionRecord *conn) noexcept {
  return MYSQL_WAIT_READ | (conn->read_timeout != 0 ? MYSQL_WAIT_TIMEOUT : 0);
}

// The text was sent (phase_send): no answer can have come yet, so the read waits for one first.
// Returns what that wait waits for, or 0 (the operation concluded) when the send failed.
// Does not raise.
int await_answer(ConnectionRecord *conn) noexcept {
  AsyncState &async = conn->async;
  if (async.int_result != 0) return conclude(async, outcome_failed);
  async.phase = phase_sent;
  return answer_wait(conn);
}

// After that wait, with what it found (ready): the answer is read, the library waiting for the
// rest of it when that has not come; a wait that timed out times the read out alike. Returns
// what the read waits for, or 0 when it is done. Does not raise.
int read_answer(ConnectionRecord *conn, int ready) noexcept {
  AsyncState &async = conn->async;
  async.phase = phase_read;
  int status = mysql_read_query_result_start(&async.bool_result, conn->client);
  if (status != 0 && (ready & MYSQL_WAIT_TIMEOUT) != 0)
    status = mysql_read_query_result_cont(&async.bool_result, conn->client, MYSQL_WAIT_TIMEOUT);
  return status;
}

// Continues the pending client call of conn's operation with the events that are ready;
// returns what it waits for now, or 0 when it is done. Does not raise.
int continue_call(ConnectionRecord *conn, int ready) noexcept {
  AsyncState &async = conn->async;
  MYSQL *client = conn->client;
  switch (async.operation) {
    case op_connect:
      return connect_call(conn, [&] {
        return mysql_real_connect_cont(&async.connect_result, client, ready);
      });
    case op_execute:
    case op_stream:
    case op_fetch:
    case op_drain:
    case op_results:
      switch (async.phase) {
        case phase_send:
          return mysql_send_query_cont(&async.int_result, client, ready);
        case phase_sent:
          return read_answer(conn, ready);
        case phase_read:
          return mysql_read_query_result_cont(&async.bool_result, client, ready);
        case phase_next:
          return mysql_next_result_cont(&async.int_result, client, ready);
        case phase_row:
          return conn->unread != nullptr
                     ? mysql_fetch_row_cont(&async.row, conn->unread->result, ready)
                     : 0;
        default:
          return mysql_store_result_cont(&async.result, client, ready);
      }
    case op_prepare:
      return mysql_stmt_prepare_cont(&async.int_result, async.stmt, ready);
    case op_statement:
    case op_statement_results:
      if (async.phase == phase_query)
        return mysql_stmt_execute_cont(&async.int_result, async.stmt, ready);
      if (async.phase == phase_next)
        return mysql_stmt_next_result_cont(&async.int_result, async.stmt, ready);
      return mysql_stmt_store_result_cont(&async.int_result, async.stmt, ready);
    case op_commit:
      return mysql_commit_cont(&async.bool_result, client, ready);
    case op_rollback:
      return mysql_rollback_cont(&async.bool_result, client, ready);
    case op_autocommit:
      return mysql_autocommit_cont(&async.bool_result, client, ready);
    case op_ping:
      return mysql_ping_cont(&async.int_result, client, ready);
    case op_charset:
      return mysql_set_character_set_cont(&async.int_result, client, ready);
    case op_reset:
      return mysql_reset_connection_cont(&async.int_result, client, ready);
    default:
      return 0;
  }
}

// The operation is done with outcome. Returns 0, what it then waits for.
int conclude(AsyncState &async, Outcome outcome) noexcept {
  async.outcome = outcome;
  async.phase = phase_done;
  return 0;
}

// After the statement or a stored result: the results that follow it, if any, or the end.
int read_more_results(ConnectionRecord *conn) noexcept {
  AsyncState &async = conn->async;
  if (!mysql_more_results(conn->client)) return conclude(async, outcome_ok);
  if (async.later_results++ == later_results_limit) {
    // A server that keeps flagging more: the rest need not come (as discard_more_results).
    drop_endless_session(conn);
    return conclude(async, outcome_more_failed);
  }
  async.phase = phase_next;
  return mysql_next_result_start(&async.int_result, conn->client);
}

// conn:results, once the statement or the next result has come: an affected-row count is kept
// and the next result asked for; a result set is stored first.
int take_result(ConnectionRecord *conn) noexcept {
  AsyncState &async = conn->async;
  async.column_count = mysql_field_count(conn->client);
  if (async.column_count != 0) {
    async.phase = phase_store;
    return mysql_store_result_start(&async.result, conn->client);
  }
  append_result(async.results, ResultEntry{nullptr, 0, mysql_affected_rows(conn->client), nullptr, false});
  return read_more_results(conn);
}

// conn:results: the current client call has completed (see complete_call). The blocking
// results (session.cpp) reads and judges the same results in the same order.
int complete_results_call(ConnectionRecord *conn) noexcept {
  AsyncState &async = conn->async;
  switch (async.phase) {
    case phase_send:
      return await_answer(conn);
    case phase_read:
      if (async.bool_result != 0) return conclude(async, outcome_failed);
      return take_result(conn);
    case phase_store: {
      if (async.result == nullptr) return conclude(async, outcome_store_failed);
      MYSQL_RES *result = async.result;
      async.result = nullptr;  // the list's from here on (or freed, without memory for it)
      append_result(async.results, ResultEntry{result, async.column_count, 0, nullptr, false});
      return read_more_results(conn);
    }
    case phase_next:
      if (async.int_result > 0) return conclude(async, outcome_more_failed);
      return take_result(conn);
    default:
      return conclude(async, outcome_failed);
  }
}

// stmt:results, after the statement or a result: the next result, if any, or the end.
int read_more_statement_results(ConnectionRecord *conn) noexcept {
  AsyncState &async = conn->async;
  if (!mysql_stmt_more_results(async.stmt)) return conclude(async, outcome_ok);
  if (async.later_results++ == later_results_limit) {
    drop_endless_session(conn);  // a server that keeps flagging more (as read_more_results)
    return conclude(async, outcome_more_failed);
  }
  async.phase = phase_next;
  return mysql_stmt_next_result_start(&async.int_result, async.stmt);
}

// stmt:results, once the statement or its next result has come: an affected-row count is kept
// and the next result asked for; a result set is stored first.
int take_statement_result(ConnectionRecord *conn) noexcept {
  AsyncState &async = conn->async;
  async.column_count = mysql_stmt_field_count(async.stmt);
  if (async.column_count != 0) {
    async.out_params = (server_status(conn->client) & SERVER_PS_OUT_PARAMS) != 0 ? 1 : 0;
    async.phase = phase_store;
    return mysql_stmt_store_result_start(&async.int_result, async.stmt);
  }
  append_result(async.results, ResultEntry{nullptr, 0, mysql_stmt_affected_rows(async.stmt),
                                           nullptr, false});
  return read_more_statement_results(conn);
}

// stmt:results: the current client call has completed. The blocking results (statement.cpp)
// reads and judges the same results in the same order; a result set stored is copied out of the
// statement at once (no wait), then the next is asked for. Without memory for a result, it and
// those after it are read and dropped.
int complete_statement_results_call(ConnectionRecord *conn) noexcept {
  AsyncState &async = conn->async;
  switch (async.phase) {
    case phase_query:
      if (async.int_result != 0) return conclude(async, outcome_failed);
      return take_statement_result(conn);
    case phase_store: {
      if (async.int_result != 0) return conclude(async, outcome_store_failed);
      ResultScratch *scratch = nullptr;
      ResultEntry entry{nullptr, async.column_count, 0, nullptr, async.out_params != 0};
      const CopyOutcome copied = copy_statement_result(async.stmt, &scratch, &entry.rows);
      std::free(scratch);
      if (copied == CopyOutcome::failed) return conclude(async, outcome_store_failed);
      mysql_stmt_free_result(async.stmt);
      if (copied == CopyOutcome::no_memory) async.results->no_memory = true;
      append_result(async.results, entry);  // (which drops it without memory)
      return read_more_statement_results(conn);
    }
    case phase_next:
      if (async.int_result > 0) return conclude(async, outcome_more_failed);
      return take_statement_result(conn);
    default:
      return conclude(async, outcome_failed);
  }
}

// The current client call has completed: judges what it gave and begins the next call of the
// operation, returning what that waits for (0 when it completed too), or concludes it.
// The blocking execute (connection.cpp) reads and judges the same results in the same order.
int complete_call(ConnectionRecord *conn) noexcept {
  AsyncState &async = conn->async;
  MYSQL *client = conn->client;
  switch (async.operation) {
    case op_connect:
      return conclude(async, async.connect_result != nullptr ? outcome_ok : outcome_failed);
    case op_commit:
    case op_rollback:
    case op_autocommit:
      return conclude(async, async.bool_result != 0 ? outcome_failed : outcome_ok);
    case op_ping:
    case op_charset:
    case op_prepare:
    case op_reset:
      return conclude(async, async.int_result != 0 ? outcome_failed : outcome_ok);
    case op_statement:
      // The results after the stored one (a CALL's) are read by the copy of its rows, which
      // does not yield (answer_execution).
      if (async.int_result != 0)
        return conclude(async, async.phase == phase_query ? outcome_failed : outcome_store_failed);
      if (async.phase == phase_store) return conclude(async, outcome_ok);
      async.column_count = mysql_stmt_field_count(async.stmt);
      if (async.column_count == 0) {
        async.affected = mysql_stmt_affected_rows(async.stmt);
        return conclude(async, outcome_ok);
      }
      async.phase = phase_store;
      return mysql_stmt_store_result_start(&async.int_result, async.stmt);
    case op_execute:
    case op_stream:
    case op_fetch:
    case op_drain:
      break;
    case op_results:
      return complete_results_call(conn);
    case op_statement_results:
      return complete_statement_results_call(conn);
    default:
      return conclude(async, outcome_failed);
  }
  switch (async.phase) {
    case phase_send:
      return await_answer(conn);
    case phase_read:
      if (async.bool_result != 0) return conclude(async, outcome_failed);
      async.column_count = mysql_field_count(client);
      if (async.column_count == 0) {
        async.affected = mysql_affected_rows(client);
        return read_more_results(conn);
      }
      if (async.operation == op_stream) {
        // The rows are read as fetch asks: the query is done once its columns have come.
        MYSQL_RES *result = mysql_use_result(client);
        if (result == nullptr) return conclude(async, outcome_store_failed);
        async.holder->result = result;  // owned by the holder from here on
        return conclude(async, outcome_ok);
      }
      async.phase = phase_store;
      return mysql_store_result_start(&async.result, client);
    case phase_row:
      if (async.row != nullptr) {
        // A fetch hands its row over (stream_fetch finds it held); a drain reads on.
        if (async.operation == op_fetch) {
          conn->unread->stream->held = async.row;
          return conclude(async, outcome_ok);
        }
        // Rows that keep coming without a wait never return to the drain's loop: the time is
        // looked at here too.
        if (past_drain_deadline(async)) {
          async.drain_over = 1;
          return conclude(async, outcome_failed);
        }
        return mysql_fetch_row_start(&async.row, conn->unread->result);
      }
      // The last row came, or the rows stopped with an error that the fetch then reports.
      if (mysql_errno(client) != 0) return conclude(async, outcome_failed);
      return read_more_results(conn);
    case phase_store:
      if (async.result == nullptr) return conclude(async, outcome_store_failed);
      async.holder->result = async.result;  // owned by the holder from here on
      async.result = nullptr;
      return read_more_results(conn);
    case phase_next:
      if (async.int_result > 0) return conclude(async, outcome_more_failed);
      async.phase = phase_store_extra;
      return mysql_store_result_start(&async.result, client);
    case phase_store_extra:
      if (async.result != nullptr) {
        mysql_free_result(async.result);
        async.result = nullptr;
      } else if (mysql_field_count(client) != 0) {
        return conclude(async, outcome_more_failed);
      }
      return read_more_results(conn);
    default:
      return 0;
  }
}

// Runs conn's operation on from where it stands (its pending call continued with ready) until a
// client call must wait (returns what it waits for) or the operation is done (returns 0).
// Calls no Lua, does not raise.
int advance(ConnectionRecord *conn, int ready) noexcept {
  AsyncState &async = conn->async;
  int status = async.status != 0 ? continue_call(conn, ready) : 0;
  while (status == 0 && async.phase != phase_done) status = complete_call(conn);
  async.status = status;
  return status;
}

// Ends conn's operation in flight at once: its socket is shut and every pending client call is
// told its wait timed out, so the library unwinds without waiting and frees what it made; what
// the operation read is freed too. The session is then unusable: the caller closes it.
// Calls no Lua, does not raise.
void abort_operation(ConnectionRecord *conn) noexcept {
  AsyncState &async = conn->async;
  if (async.operation == no_operation) return;
  if (async.status != 0) {
    const my_socket socket = mysql_get_socket(conn->client);
    if (socket >= 0) shutdown(socket, SHUT_RDWR);
    for (int i = 0; i < 1000 && async.status != 0; ++i)
      async.status = continue_call(conn, MYSQL_WAIT_TIMEOUT);
  }
  if (async.result != nullptr) mysql_free_result(async.result);
  async.result = nullptr;
  if (async.holder != nullptr && async.holder->result != nullptr) {
    mysql_free_result(async.holder->result);
    async.holder->result = nullptr;
  }
  if (async.operation == op_prepare && async.owner != nullptr) {
    // The statement being prepared is reachable only through the operation: it closes with it,
    // its handle once the client's is closed.
    auto *st = static_cast<StatementRecord *>(const_cast<void *>(async.owner));
    st->is_closed = 1;
    forget_statement(st);
    if (!defer_statement_close(conn, st->stmt)) mysql_stmt_close(st->stmt);
    st->stmt = nullptr;
  }
  async.owner = nullptr;
  async.stmt = nullptr;
  async.status = 0;
  async.phase = phase_done;
  async.outcome = outcome_failed;
  async.operation = no_operation;
}

// Pushes what to wait for (the waiter, the descriptor, the events, the timeout) when status asks
// for a wait, and returns 4; returns 0 when the operation is done. Raises: "connection is
// closed" when a finalizer (run by an allocation, or by cancel) closed conn; Lua's memory error.
int push_wait(lua_State *L, ConnectionRecord *conn, int status) {
  AsyncState &async = conn->async;
  while (status != 0 && !ensure_fd(L, conn)) status = advance(conn, MYSQL_WAIT_TIMEOUT);
  // Where the library's socket hook is missing (or could not be registered): a wait for the
  // server's greeting comes before the TLS handshake (a greeting already there when the
  // connect's socket is up is read at once, and the handshake done in blocking mode).
  if (async.operation == op_connect && status != 0) keep_tls_unblocked(conn);
  if (conn->is_closed) raise_in_call(L, conn, connection_closed_message);
  if (status == 0) return 0;
  int timeout_ms = (status & MYSQL_WAIT_TIMEOUT) == 0 ? -1
                   : async.phase == phase_sent
                       ? static_cast<int>(conn->read_timeout) * 1000
                       : static_cast<int>(mysql_get_timeout_value_ms(conn->client));
  async.wait_cut = 0;
  if (async.call_deadline_ns != 0) {
    // The wait ends at the operation's deadline at the latest (never short of it).
    const std::int64_t left_ns = async.call_deadline_ns - clock_ns();
    const std::int64_t left_ms = left_ns > 0 ? (left_ns + 999999) / 1000000 : 0;
    if (timeout_ms < 0 || left_ms <= timeout_ms) {
      timeout_ms = static_cast<int>(left_ms);
      async.wait_cut = 1;
    }
  }
  const int fd = async.fd;
  lua_rawgeti(L, LUA_REGISTRYINDEX, async.waiter_ref);
  lua_pushinteger(L, fd);
  const int events = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
  if (events == (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE))
    lua_pushliteral(L, "rw");
  else if (events == MYSQL_WAIT_WRITE)
    lua_pushliteral(L, "w");
  else
    lua_pushliteral(L, "r");
  if (timeout_ms >= 0)
    lua_pushnumber(L, static_cast<lua_Number>(timeout_ms) / 1000);
  else
    lua_pushnil(L);
  if (conn->is_closed) raise_in_call(L, conn, connection_closed_message);
  async.handed = 1;
  return 4;
}

// The events a waiter reported at idx, as the client library takes them: "timeout", or the
// letters r and w; anything else stands for every event waited for (the library finds out).
int ready_events(lua_State *L, int idx, int waited) {
  if (lua_type(L, idx) == LUA_TSTRING) {
    std::size_t length = 0;
    const char *text = lua_tolstring(L, idx, &length);
    if (length == 7 && std::memcmp(text, "timeout", 7) == 0) return MYSQL_WAIT_TIMEOUT;
    int ready = 0;
    for (std::size_t i = 0; i < length; ++i) {
      if (text[i] == 'r') ready |= MYSQL_WAIT_READ;
      if (text[i] == 'w') ready |= MYSQL_WAIT_WRITE;
    }
    if (ready != 0) return ready;
  }
  return waited & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
}

// Lets go of the anchor in the registry slot ref (LUA_NOREF: none). The slot is kept for the
// next operation's anchor, so that an operation a query makes and frees no reference: it holds
// false, or, when the anchor was a text step's (text_anchor), that table emptied, for the next
// text step. A connection keeps one such slot at most. Never allocates (the slot's key is
// there, and the table's slots are in its array part), does not raise.
void let_anchor_go(lua_State *L, AsyncState &async, int ref) {
  const bool text = async.text_anchor != 0;
  async.text_anchor = 0;
  if (ref == LUA_NOREF) return;
  if (async.anchor_slot != LUA_NOREF || !async.enabled) {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    return;
  }
  async.anchor_slot = ref;
  if (text) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);  // t
    if (lua_istable(L, -1)) {
      for (int i = 1; i <= 3; ++i) {  // slots of its array part: no allocation
        lua_pushnil(L);
        lua_rawseti(L, -2, i);
      }
      lua_pop(L, 1);
      async.spare_anchor = 1;
      return;
    }
    lua_pop(L, 1);
  }
  lua_pushboolean(L, 0);
  lua_rawseti(L, LUA_REGISTRYINDEX, ref);
}

void push_text_anchor(lua_State *L, ConnectionRecord *conn) {
  AsyncState &async = conn->async;
  if (async.spare_anchor && async.anchor_slot != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, async.anchor_slot);  // t
    lua_pushboolean(L, 0);
    lua_rawseti(L, LUA_REGISTRYINDEX, async.anchor_slot);  // the slot lets go of it: t is ours
    async.spare_anchor = 0;
    return;
  }
  lua_createtable(L, 3, 0);
}

// Takes conn for a new operation of the running coroutine, anchoring what is on top (when
// anchor is set); called once every allocation of the step is behind it but this one. False
// (nothing taken, what was on top dropped) when a finalizer began a stream on conn meanwhile:
// the step then answers false, and the blocking method gives the busy failure.
// Raises: "connection is closed" or "connection is busy" when a finalizer closed conn or began
// an operation on it meanwhile; Lua's memory error.
[[nodiscard]] bool claim(lua_State *L, ConnectionRecord *conn, bool anchor, Operation operation) {
  note_driver(L, conn);
  AsyncState &async = conn->async;
  async.text_anchor = 0;  // (the text steps say so once claimed)
  int anchor_ref = LUA_NOREF;
  if (anchor && async.anchor_slot != LUA_NOREF) {
    anchor_ref = async.anchor_slot;  // the slot of an earlier anchor: no allocation
    async.anchor_slot = LUA_NOREF;
    async.spare_anchor = 0;  // (what it held is replaced)
    lua_rawseti(L, LUA_REGISTRYINDEX, anchor_ref);
  } else if (anchor) {
    anchor_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  if (conn->is_closed || async.operation != no_operation) {
    luaL_unref(L, LUA_REGISTRYINDEX, anchor_ref);
    raise_in_call(L, conn, conn->is_closed ? connection_closed_message : async_busy_message);
  }
  if (operation != op_fetch && operation != op_connect && conn->unread != nullptr) {
    let_anchor_go(L, async, anchor_ref);
    forget_driver(L, conn);
    return false;
  }
  async.anchor_ref = anchor_ref;
  async.operation = operation;
  keep_tls_unblocked(conn);  // before the operation's first client call
  switch (operation) {
    case op_execute:
    case op_stream:
    case op_results:
      async.phase = phase_send;
      break;
    case op_statement:
    case op_statement_results:
      async.phase = phase_query;
      break;
    case op_fetch:
      async.phase = phase_row;
      break;
    default:
      async.phase = phase_call;
  }
  async.outcome = outcome_ok;
  async.status = 0;
  async.later_results = 0;
  async.call_deadline_ns =
      conn->call_timeout_ms != 0 ? clock_ns() + std::int64_t{conn->call_timeout_ms} * 1000000 : 0;
  async.result = nullptr;
  async.holder = nullptr;
  async.results = nullptr;
  async.row = nullptr;
  async.owner = nullptr;
  async.stmt = nullptr;
  return true;
}

// Gives conn back when a step ends before its first client call (a finalizer changed what it
// was to work on). Never allocates.
void release_claim(lua_State *L, ConnectionRecord *conn) {
  AsyncState &async = conn->async;
  let_anchor_go(L, async, async.anchor_ref);
  async.anchor_ref = LUA_NOREF;
  async.operation = no_operation;
  async.phase = phase_done;
  forget_driver(L, conn);
}

// After the first client call of the operation returned status: runs on while nothing is to
// be waited for, then pushes what to wait for (returns 4) or nothing (returns 0).
int begin(lua_State *L, ConnectionRecord *conn, int status) {
  conn->async.status = status;
  if (status == 0) status = advance(conn, 0);
  return push_wait(L, conn, status);
}

// Lets go of what the operation kept alive. Never allocates.
void drop_anchor(lua_State *L, AsyncState &async) {
  let_anchor_go(L, async, async.anchor_ref);
  async.anchor_ref = LUA_NOREF;
  async.holder = nullptr;
  async.results = nullptr;
}

// Goes on with the operation once the waiter came back with ready; returns what it waits for
// now, or 0 when it is done. Does not raise.
int resume_operation(ConnectionRecord *conn, int ready) noexcept {
  AsyncState &async = conn->async;
  if (ready == MYSQL_WAIT_TIMEOUT && async.wait_cut) {
    // A waiter's clock may end a wait a little early: the rest of the time is waited for.
    if (clock_ns() < async.call_deadline_ns) return async.status;
    // call_timeout passed: the operation fails, and the session ends.
    if (conn->dropped == drop_none) conn->dropped = drop_call_timeout;
    interrupt_async_operation(conn);
    return 0;
  }
  return advance(conn, ready);
}

// steps.resume(conn, ready) -> waiter, fd, events, timeout | nothing (done)
int step_resume(lua_State *L) {
  ConnectionRecord *conn = check_record<ConnectionRecord>(L, 1);
  // Closed while the waiter waited: close ended the operation.
  if (conn->is_closed || conn->async.operation == no_operation)
    raise_in_call(L, conn, connection_closed_message);
  const int ready = ready_events(L, 2, conn->async.status);
  return push_wait(L, conn, resume_operation(conn, ready));
}

// steps.finish(conn) -> the results of the finished operation, as its blocking form gives them
int step_finish(lua_State *L) {
  ConnectionRecord *conn = check_record<ConnectionRecord>(L, 1);
  AsyncState &async = conn->async;
  if (conn->is_closed) raise_in_call(L, conn, connection_closed_message);
  if (async.operation == no_operation) {
    // The session was dropped before the operation could begin.
    if (conn->dropped) return return_failure(L, dropped_text(conn));
    raise_in_call(L, conn, connection_closed_message);
  }
  const auto operation = static_cast<Operation>(async.operation);
  const auto outcome = static_cast<Outcome>(async.outcome);
  // First: the connection is free again whatever follows. The drivers table keeps the
  // coroutine (weakly) until the next operation's claim: it is looked at only while an
  // operation is in flight.
  async.operation = no_operation;
  int results = 0;
  switch (operation) {
    case op_connect:
      drop_anchor(L, async);
      return finish_connect(L, conn, outcome);
    case op_execute:
      results = finish_execute(L, conn, outcome);
      break;
    case op_commit:
      results = push_outcome(L, conn, outcome, commit_failed_message);
      break;
    case op_rollback:
      results = push_outcome(L, conn, outcome, rollback_failed_message);
      break;
    case op_autocommit:
      results = push_outcome(L, conn, outcome, autocommit_failed_message);
      break;
    case op_ping:
      results = push_outcome(L, conn, outcome, ping_failed_message);
      break;
    case op_stream:
      results = finish_stream_call(L, conn, outcome);
      break;
    case op_fetch:
      // The row, or the end, waits where the blocking fetch that follows finds it.
      if (async.owner == nullptr) argument_error(L, 1, cursor_closed_message);
      async.owner = nullptr;
      break;
    case op_prepare:
      results = finish_prepare(L, conn, outcome);
      break;
    case op_statement:
      results = finish_statement(L, conn, outcome);
      break;
    case op_results:
      results = finish_results(L, conn, outcome);
      break;
    case op_statement_results:
      results = finish_statement_results(L, conn, outcome);
      break;
    case op_reset:
      if (outcome == outcome_ok) note_session_reset(conn);
      results = push_outcome(L, conn, outcome, reset_failed_message);
      break;
    default:
      drop_anchor(L, async);
      results = push_outcome(L, conn, outcome, charset_failed_message);
  }
  close_deferred_statements(conn, false);  // those closed while the operation was in flight
  return results;
}

// steps.go_on(conn, ready) -> waiter, fd, events, timeout | nil, the results of the finished
// operation (as steps.finish gives them): steps.resume, finishing in the same call.
int step_go_on(lua_State *L) {
  ConnectionRecord *conn = check_record<ConnectionRecord>(L, 1);
  if (conn->is_closed || conn->async.operation == no_operation)
    raise_in_call(L, conn, connection_closed_message);
  const int ready = ready_events(L, 2, conn->async.status);
  if (const int pushed = push_wait(L, conn, resume_operation(conn, ready))) return pushed;
  const int results = step_finish(L);
  // The nil goes below the results (a slot of the stack's guaranteed room, which the finish
  // left as it found: it pushes its few results onto a stack it first cut down).
  lua_pushnil(L);
  lua_insert(L, -(results + 1));
  return results + 1;
}

// steps.abandon(conn): the waiter raised an error; the operation ends and the connection, whose
// session is in the middle of an answer, closes.
int step_abandon(lua_State *L) {
  ConnectionRecord *conn = check_record<ConnectionRecord>(L, 1);
  if (!conn->is_closed) release_connection(L, conn);
  return 0;
}

#endif  // OSTREL_HAVE_NONBLOCK

// Runs the Lua layer with the steps table and the asynchronous class (or nil) on top, which it
// pops; the layer also gets the environment class, and the steps table the C connect.
// Raises: Lua's memory error.
void run_lua_layer(lua_State *L) {
  lua_pushcfunction(L, environment_connect);      // steps class connect
  lua_setfield(L, -3, "connect");                 // steps class
  lua_pushboolean(L, yields_across_pcall ? 1 : 0);
  lua_setfield(L, -3, "protected");
  luaL_getmetatable(L, EnvironmentRecord::type_name);  // steps class env
  lua_insert(L, -2);                                    // steps env class
  int status = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    status = luaL_loadbuffer(L, lua_layer_source, sizeof lua_layer_source - 1,
                             lua_layer_chunk_name);
    if (status != LUA_ERRMEM) break;
    // The loader returns its memory error as a status. The next allocation raises it again as
    // Lua's memory error while memory is still short; once there is some, the load is retried.
    lua_pop(L, 1);
    lua_newuserdata(L, sizeof lua_layer_source * 4);
    lua_pop(L, 1);
  }
  if (status != 0) lua_error(L);
  lua_insert(L, -4);  // layer steps env class
  lua_call(L, 3, 0);
}

void clear_async_state(AsyncState &state) noexcept {
  std::memset(&state, 0, sizeof state);
  state.waiter_ref = LUA_NOREF;
  state.cancel_ref = LUA_NOREF;
  state.anchor_ref = LUA_NOREF;
  state.anchor_slot = LUA_NOREF;
  state.fd = -1;
}

struct DeferredClose {
  MYSQL_STMT *stmt;
  DeferredClose *next;
};

bool defer_statement_close(ConnectionRecord *conn, MYSQL_STMT *stmt) noexcept {
  auto *node = static_cast<DeferredClose *>(std::malloc(sizeof(DeferredClose)));
  if (node == nullptr) return false;
  node->stmt = stmt;
  node->next = conn->async.deferred;
  conn->async.deferred = node;
  return true;
}

void close_deferred_statements(ConnectionRecord *conn, bool handle_gone) noexcept {
  AsyncState &async = conn->async;
  if (async.deferred == nullptr) return;
  if (!handle_gone && (conn->is_closed || async.operation != no_operation ||
                       conn->unread != nullptr || conn->calls.running > 0))
    return;
  while (async.deferred != nullptr) {
    DeferredClose *node = async.deferred;
    async.deferred = node->next;
    mysql_stmt_close(node->stmt);
    std::free(node);
  }
}

#if defined(OSTREL_HAVE_NONBLOCK)

void interrupt_async_operation(ConnectionRecord *conn) noexcept {
  AsyncState &async = conn->async;
  if (async.operation == no_operation) return;
  if (!conn->dropped) conn->dropped = drop_unread_answer;
  shut_session(conn->client);
  // Every client call now fails at once: the pending one, told its wait timed out, and any the
  // operation would begin after it.
  for (int i = 0; i < 1000 && async.phase != phase_done; ++i) {
    if (async.status == 0) {
      conclude(async, outcome_failed);  // claimed, but no client call begun yet
      break;
    }
    advance(conn, MYSQL_WAIT_TIMEOUT);
  }
  if (async.phase != phase_done) conclude(async, outcome_failed);
  async.status = 0;
}

namespace {

long elapsed_ms(const timespec &since) noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// The events poll reported, as the client library takes them. Does not raise.
int polled_events(short revents, int waited) noexcept {
  int ready = 0;
  if (revents & POLLIN) ready |= MYSQL_WAIT_READ;
  if (revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
  if (revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
  if (ready == 0) ready = waited & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
  return ready;
}

}  // namespace

bool drain_async_stream(ConnectionRecord *conn, ResultHolder *holder) noexcept {
  AsyncState &async = conn->async;
  if (async.operation != no_operation) {
    // Its fetch waits for a row: the session ends, and the fetch fails when it comes back.
    interrupt_async_operation(conn);
    return false;
  }
  if (conn->dropped || conn->unread != holder) return false;
  timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);
  async.operation = op_drain;
  async.phase = phase_row;
  async.outcome = outcome_ok;
  async.later_results = 0;
  async.drain_over = 0;
  async.drain_deadline_ns = monotonic_ns() + std::int64_t{drain_budget_ms} * 1000000;
  async.row = nullptr;
  async.result = nullptr;
  async.status = mysql_fetch_row_start(&async.row, holder->result);
  int status = async.status != 0 ? async.status : advance(conn, 0);
  while (status != 0) {
    const long left = drain_budget_ms - elapsed_ms(started);
    if (left <= 0) break;
    const long limit = (status & MYSQL_WAIT_TIMEOUT) != 0
                           ? static_cast<long>(mysql_get_timeout_value_ms(conn->client))
                           : -1;
    const bool budget_first = limit < 0 || left < limit;
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    struct pollfd watched = {mysql_get_socket(conn->client), events, 0};
    const int polled = poll(&watched, 1, static_cast<int>(budget_first ? left : limit));
    if (polled < 0) continue;  // interrupted: the budget is looked at again
    if (polled == 0 && budget_first) break;
    status = advance(conn, polled > 0 ? polled_events(watched.revents, status) : MYSQL_WAIT_TIMEOUT);
  }
  const bool read = status == 0 && async.phase == phase_done && !async.drain_over;
  if (!read) interrupt_async_operation(conn);  // too slow: the rest need not come
  async.operation = no_operation;
  async.phase = phase_done;
  async.status = 0;
  return read;
}

void end_async_session(lua_State *L, ConnectionRecord *conn) {
  AsyncState &async = conn->async;
  if (!async.enabled) return;
  abort_operation(conn);
  forget_driver(L, conn);
  drop_anchor(L, async);
  luaL_unref(L, LUA_REGISTRYINDEX, async.anchor_slot);
  async.anchor_slot = LUA_NOREF;
  async.spare_anchor = 0;
  release_fd(L, async);
  luaL_unref(L, LUA_REGISTRYINDEX, async.waiter_ref);
  luaL_unref(L, LUA_REGISTRYINDEX, async.cancel_ref);
  async.waiter_ref = LUA_NOREF;
  async.cancel_ref = LUA_NOREF;
  async.enabled = 0;
  if (async.session) {
    // mysql_close writes its goodbye without waiting only into a socket that can take it now;
    // any other is shut first, and the goodbye fails at once.
    const my_socket socket = mysql_get_socket(conn->client);
    struct pollfd writable = {socket, POLLOUT, 0};
    if (socket >= 0 && (poll(&writable, 1, 0) != 1 || (writable.revents & POLLOUT) == 0))
      shutdown(socket, SHUT_RDWR);
  }
}

void refuse_operation_in_flight(lua_State *L, ConnectionRecord *conn) {
  push_drivers(L);                // drivers
  lua_pushlightuserdata(L, conn);  // drivers key
  lua_rawget(L, -2);              // drivers thread?
  lua_State *driver = lua_tothread(L, -1);
  lua_pop(L, 2);
  if (driver != nullptr && driver != L && !has_ended(driver))
    argument_error(L, 1, async_busy_message);
  // Nothing will finish the operation: its coroutine ended in an error (or was collected), or
  // the caller is that coroutine, past the waiter's error (or within its waiter).
  release_connection(L, conn);
  argument_error(L, 1, connection_closed_message);
}

int start_async_connect(lua_State *L, EnvironmentRecord *env, const ConnectOptions &options) {
  // The owner first, of its own class; once it holds the handle, its __gc releases everything.
  ConnectionRecord *conn = reserve_connection(L);  // ... conn
  const int conn_index = lua_gettop(L);
  lua_pushlightuserdata(L, const_cast<char *>(async_class_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1))
    lua_setmetatable(L, conn_index);
  else
    lua_pop(L, 1);
  if (env->is_closed) argument_error(L, 1, environment_closed_message);  // by a finalizer
  MYSQL *client = mysql_init(nullptr);
  if (client == nullptr) {
    record_error(env->last_error, 2008, "HY000");  // CR_OUT_OF_MEMORY
    return return_failure(L, connect_out_of_memory_message);
  }
  AsyncState &async = conn->async;
  conn->client = client;
  conn->is_closed = 0;
  async.enabled = 1;
  async.operation = op_connect;  // busy from the start: nothing else may use the handle
  lua_pushvalue(L, 1);
  conn->env_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushvalue(L, options.waiter_index);
  async.waiter_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  if (options.cancel_index != 0) {
    lua_pushvalue(L, options.cancel_index);
    async.cancel_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  // The texts the client reads after it has waited, kept alive with the operation (the copies
  // pushed here, which may be other blocks than the anchored ones under Lua 5.2 and later).
  const char *texts[] = {options.host, options.user, options.password, options.database,
                         options.socket};
  constexpr int text_count = sizeof texts / sizeof texts[0];
  lua_createtable(L, text_count, 0);  // ... conn t
  for (int i = 0; i < text_count; ++i) {
    if (texts[i] == nullptr) continue;
    lua_pushstring(L, texts[i]);
    texts[i] = lua_tostring(L, -1);
    lua_rawseti(L, -2, i + 1);
  }
  async.operation = no_operation;
  conn->call_timeout_ms = options.call_timeout_ms;
  if (!claim(L, conn, true, op_connect)) return step_refused(L);  // ... conn
  async.tls_required = options.tls_mode != 0 ? 1 : 0;
  conn->typed = options.typed ? 1 : 0;
  conn->found_rows = options.found_rows ? 1 : 0;
  conn->read_timeout = options.read_timeout;
  conn->max_result_bytes = options.max_result_bytes;
  apply_connect_options(client, options);
  if (mysql_options(client, MYSQL_OPT_NONBLOCK, nullptr) != 0) {
    async.operation = no_operation;
    record_error(env->last_error, 2008, "HY000");  // CR_OUT_OF_MEMORY
    release_connection(L, conn);
    return return_failure(L, connect_out_of_memory_message);
  }
  lua_settop(L, conn_index);
  if (async.tls_required) watch_tls_connects();
  const int status = connect_call(conn, [&] {
    return mysql_real_connect_start(&async.connect_result, client, texts[0], texts[1], texts[2],
                                    texts[3], options.port, texts[4],
                                    connect_client_flags(options));
  });
  lua_replace(L, 1);  // the connection at argument 1, where the other steps have it
  lua_settop(L, 1);
  return 1 + begin(L, conn, status);
}

namespace {

// Registers list into the table on top, each function with the asynchronous class registered
// under key and type_name as its upvalues (see method_receiver). Raises: Lua's memory error.
void register_for_class(lua_State *L, const luaL_Reg *list, const char *key,
                        const char *type_name) {
  for (; list->name != nullptr; ++list) {
    push_async_class(L, key);
    lua_pushlightuserdata(L, const_cast<char *>(type_name));
    lua_pushcclosure(L, list->func, 2);
    lua_setfield(L, -2, list->name);
  }
}

}  // namespace

void define_async_layer(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(drivers_key));  // key
  lua_rawget(L, LUA_REGISTRYINDEX);                           // drivers?
  const bool made = lua_istable(L, -1);
  lua_pop(L, 1);
  if (!made) {
    lua_pushlightuserdata(L, const_cast<char *>(drivers_key));  // key
    lua_newtable(L);                                            // key drivers
    lua_createtable(L, 0, 1);                                   // key drivers mt
    lua_pushliteral(L, "v");                                    // key drivers mt "v"
    lua_setfield(L, -2, "__mode");                              // key drivers mt
    lua_setmetatable(L, -2);                                    // key drivers
    lua_rawset(L, LUA_REGISTRYINDEX);                           //
  }
  // What does not wait is the blocking methods' own; the Lua layer adds the others: for a
  // connection, for the cursors of its streams (fetch, rows) and for its statements (execute,
  // results; executemany blocks).
  const luaL_Reg async_methods[] = {{"close", connection_close},
                                    {"escape", connection_call<connection_escape>},
                                    {"getlastautoid", connection_call<connection_getlastautoid>},
                                    {"getlasterror", connection_call<connection_getlasterror>},
                                    {"getinfo", connection_call<connection_getinfo>},
                                    {nullptr, nullptr}};
  const luaL_Reg cursor_methods[] = {{"close", cursor_close},
                                     {"getcolnames", cursor_getcolnames},
                                     {"getcoltypes", cursor_getcoltypes},
                                     {"numrows", cursor_numrows},
                                     {"getlasterror", cursor_getlasterror},
                                     {"isoutparams", cursor_isoutparams},
                                     {nullptr, nullptr}};
  const luaL_Reg statement_methods[] = {{"close", statement_close},
                                        {"executemany", statement_call<statement_executemany>},
                                        {"getlasterror", statement_call<statement_getlasterror>},
                                        {nullptr, nullptr}};
  define_object_variant(L, CursorRecord::type_name, async_cursor_key, cursor_methods);
  define_object_variant(L, StatementRecord::type_name, async_statement_key, statement_methods);
  lua_pop(L, 2);
  define_object_variant(L, ConnectionRecord::type_name, async_class_key, async_methods);
  set_class_finalizer(L, async_class_key, connection_gc);
  set_class_finalizer(L, async_statement_key, statement_gc);
  // Each function carries the asynchronous class of its receiver and that class's type name as
  // upvalues, as the class's own methods do, so that its receiver is known by one comparison.
  const luaL_Reg connection_steps[] = {
      {"resume", connection_call<step_resume>},
      {"go_on", connection_call<step_go_on>},
      {"finish", connection_call<step_finish>},
      {"abandon", connection_call<step_abandon>},
      {"execute", connection_call<step_execute>},
      {"commit", connection_call<step_commit>},
      {"rollback", connection_call<step_rollback>},
      {"setautocommit", connection_call<step_setautocommit>},
      {"ping", connection_call<step_ping>},
      {"setcharset", connection_call<step_setcharset>},
      {"stream", connection_call<step_stream>},
      {"prepare", connection_call<step_prepare>},
      {"reset", connection_call<step_reset>},
      {"warning_count", connection_call<step_warning_count>},
      {"results", connection_call<step_results>},
      {nullptr, nullptr}};
  const luaL_Reg cursor_steps[] = {{"fetch", cursor_call<step_fetch>},
                                   {"rows", cursor_call<step_rows>},
                                   {nullptr, nullptr}};
  const luaL_Reg statement_steps[] = {
      {"statement_execute", statement_call<step_statement_execute>},
      {"statement_results", statement_call<step_statement_results>},
      {nullptr, nullptr}};
  lua_newtable(L);  // class steps
  register_for_class(L, connection_steps, async_class_key, ConnectionRecord::type_name);
  register_for_class(L, cursor_steps, async_cursor_key, CursorRecord::type_name);
  register_for_class(L, statement_steps, async_statement_key, StatementRecord::type_name);
  const luaL_Reg blocking[] = {{"execute", connection_call<connection_execute>},
                               {"commit", connection_call<connection_commit>},
                               {"rollback", connection_call<connection_rollback>},
                               {"setautocommit", connection_call<connection_setautocommit>},
                               {"ping", connection_call<connection_ping>},
                               {"setcharset", connection_call<connection_setcharset>},
                               {"stream", connection_call<connection_stream>},
                               {"prepare", connection_call<connection_prepare>},
                               {"reset", connection_call<connection_reset>},
                               {"getwarnings", connection_call<connection_getwarnings>},
                               {"results", connection_call<connection_results>},
                               {nullptr, nullptr}};
  const luaL_Reg blocking_cursor[] = {{"fetch", cursor_fetch}, {nullptr, nullptr}};
  const luaL_Reg blocking_statement[] = {
      {"statement_execute", statement_call<statement_execute>},
      {"statement_results", statement_call<statement_results>},
      {nullptr, nullptr}};
  lua_newtable(L);  // class steps blocking
  register_for_class(L, blocking, async_class_key, ConnectionRecord::type_name);
  register_for_class(L, blocking_cursor, async_cursor_key, CursorRecord::type_name);
  register_for_class(L, blocking_statement, async_statement_key, StatementRecord::type_name);
  lua_setfield(L, -2, "blocking");  // class steps
  push_async_class(L, async_cursor_key);
  lua_setfield(L, -2, "cursor");
  push_async_class(L, async_statement_key);
  lua_setfield(L, -2, "statement");
  lua_insert(L, -2);                // steps class
  run_lua_layer(L);
}

#else  // no non-blocking interface: async = true is refused when the options are read

void end_async_session(lua_State *, ConnectionRecord *) {}

bool drain_async_stream(ConnectionRecord *, ResultHolder *) noexcept { return true; }

void interrupt_async_operation(ConnectionRecord *) noexcept {}

void refuse_operation_in_flight(lua_State *L, ConnectionRecord *) {
  argument_error(L, 1, async_busy_message);
}

int start_async_connect(lua_State *L, EnvironmentRecord *, const ConnectOptions &) {
  argument_error(L, 2, async_unsupported_message);
}

void define_async_layer(lua_State *L) {
  lua_newtable(L);  // steps
  lua_pushnil(L);   // steps nil
  run_lua_layer(L);
}

#endif

}  // namespace ostrel
