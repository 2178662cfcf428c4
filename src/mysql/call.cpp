// SPDX-License-Identifier: MIT
// Calls: every method of a connection, of its statements and of its cursors runs as a call of
// the connection's family. A close asked while a call runs (by a finalizer that one of the
// call's allocations set off) marks the object closed at once, but what it owns (the client
// handle, a statement handle, a statement's blocks) is released only when the last call ends,
// so no method ever uses a handle a finalizer freed. A call that talks to the server marks its
// exchange, and a command begun meanwhile by a finalizer is refused instead of being sent in the
// middle of the answer.
//
// A call ended by a Lua error (a memory error, an argument error after the call began) leaves
// its count high. It is found out at the next call, close or collection of the family, by
// looking for the call on the stack of the thread it ran on: a finalizer runs on the thread of
// the allocation that set it off, and no method yields, so a call still running is a C frame
// whose receiver is the call's.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"

namespace ostrel {

namespace {

// True when a frame of thread, from level first up, is a C function whose receiver is receiver.
// may_grow: room for the look may be made on another thread's stack (an allocation); without it
// a thread without room counts as running the call. Raises: with may_grow, Lua's memory error.
bool frame_of(lua_State *L, lua_State *thread, const void *receiver, bool may_grow) {
  const bool own = thread == L;
  lua_Debug ar;
  for (int level = own ? 1 : 0; lua_getstack(thread, level, &ar) != 0; ++level) {
    // A C function's frame leaves room for a few values: LUA_MINSTACK at its start.
    if (!own && !lua_checkstack(thread, 2)) {
      if (!may_grow) return true;
      luaL_checkstack(thread, 2, nullptr);
    }
    lua_getinfo(thread, "f", &ar);  // the frame's function
    const bool is_c = lua_iscfunction(thread, -1);
    lua_pop(thread, 1);
    if (is_c && lua_getlocal(thread, &ar, 1) != nullptr) {  // its receiver
      const bool same = lua_touserdata(thread, -1) == receiver;
      lua_pop(thread, 1);
      if (same) return true;
    }
  }
  return false;
}

// The registry key of the table of the threads of calls running on coroutines: weak, so that a
// coroutine an error left a count on (or that was dropped) is not kept alive by it, nor what
// its stack holds (the connection itself, perhaps).
constexpr const char call_threads_key[] = "Ostrel threads of calls";

// Pushes the table of call threads, making it if there is none. Raises: Lua's memory error.
void push_call_threads(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(call_threads_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);                                             // threads
  lua_createtable(L, 0, 1);                                    // threads mt
  lua_pushliteral(L, "v");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);                                     // threads
  lua_pushlightuserdata(L, const_cast<char *>(call_threads_key));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);                            // threads
}

// The thread of conn's outermost call while it is alive, else null. Does not raise, never
// allocates (the table exists once a coroutine was noted).
lua_State *call_thread(lua_State *L, const CallState &calls) noexcept {
  if (calls.thread_ref == LUA_NOREF) return calls.thread;  // the main thread
  lua_pushlightuserdata(L, const_cast<char *>(call_threads_key));
  lua_rawget(L, LUA_REGISTRYINDEX);  // threads
  lua_rawgeti(L, -1, calls.thread_ref);  // threads thread?
  lua_State *thread = lua_tothread(L, -1);
  lua_pop(L, 2);
  return thread == calls.thread ? thread : nullptr;
}

// Whether the outermost call counted in conn still runs. Raises: with may_grow, Lua's memory
// error.
bool outer_call_runs(lua_State *L, ConnectionRecord *conn, bool may_grow) {
  CallState &calls = conn->calls;
  lua_State *thread = call_thread(L, calls);
  if (thread == nullptr) return false;  // collected: nothing runs on it
  // A thread ended by an error, or suspended, runs no method: none yields.
  if (thread != L && lua_status(thread) != 0) return false;
  return frame_of(L, thread, calls.receiver, may_grow);
}

// Keeps L as the thread of conn's outermost call: a coroutine in the weak table of call
// threads, so that a later look finds out whether it is still alive before looking at its
// stack. Raises: Lua's memory error (nothing changed then).
void note_thread(lua_State *L, ConnectionRecord *conn) {
  CallState &calls = conn->calls;
  int ref = LUA_NOREF;
  if (lua_pushthread(L) == 0) {  // L thread
    push_call_threads(L);         // L thread threads
    lua_insert(L, -2);            // L threads thread
    ref = luaL_ref(L, -2);        // L threads
    lua_pop(L, 1);
  } else {
    lua_pop(L, 1);
  }
  calls.thread_ref = ref;
  calls.thread = L;
}

// Lets go of a coroutine noted for the calls (the main thread, never collected, is kept: the
// next call from it need not note it again). Never allocates.
void forget_thread(lua_State *L, CallState &calls) noexcept {
  if (calls.thread_ref == LUA_NOREF) return;
  lua_pushlightuserdata(L, const_cast<char *>(call_threads_key));
  lua_rawget(L, LUA_REGISTRYINDEX);  // threads
  if (lua_istable(L, -1)) luaL_unref(L, -1, calls.thread_ref);
  lua_pop(L, 1);
  calls.thread_ref = LUA_NOREF;
  calls.thread = nullptr;
}

}  // namespace

void clear_call_state(CallState &calls) noexcept {
  calls.running = 0;
  calls.exchanging = 0;
  calls.release_due = 0;
  calls.thread_ref = LUA_NOREF;
  calls.thread = nullptr;
  calls.receiver = nullptr;
}

void settle_calls(lua_State *L, ConnectionRecord *conn) noexcept {
  CallState &calls = conn->calls;
  calls.running = 0;
  calls.exchanging = 0;
  if (conn->call_deadline_ns != 0) disarm_call_deadline(conn);
  forget_thread(L, calls);
  if (calls.release_due) {
    calls.release_due = 0;
    release_connection(L, conn);
    return;
  }
  if (!conn->is_closed) close_deferred_statements(conn, false);
}

void enter_call_slowly(lua_State *L, ConnectionRecord *conn) {
  CallState &calls = conn->calls;
  if (calls.running > 0 && !outer_call_runs(L, conn, true)) settle_calls(L, conn);
  if (calls.running == 0) {
    if (calls.thread != L || (calls.thread_ref != LUA_NOREF && call_thread(L, calls) != L)) {
      forget_thread(L, calls);
      note_thread(L, conn);  // (may run a finalizer: nothing counts yet)
    }
    calls.receiver = lua_touserdata(L, 1);
    if (conn->call_timeout_ms != 0) arm_call_deadline(conn);
  }
  ++calls.running;
}

bool noted_thread_is(lua_State *L, const CallState &calls) noexcept {
  return call_thread(L, calls) == L;
}

bool call_runs(lua_State *L, ConnectionRecord *conn) noexcept {
  CallState &calls = conn->calls;
  if (calls.running == 0) return false;
  if (outer_call_runs(L, conn, false)) return true;
  settle_calls(L, conn);  // a call ended by an error: what it left waiting is done now
  return false;
}

bool call_uses(lua_State *L, ConnectionRecord *conn, const void *receiver) noexcept {
  if (!call_runs(L, conn)) return false;
  lua_State *thread = call_thread(L, conn->calls);
  return frame_of(L, L, receiver, false) ||
         (thread != nullptr && thread != L && lua_status(thread) == 0 &&
          frame_of(L, thread, receiver, false));
}

void raise_in_call(lua_State *L, ConnectionRecord *conn, const char *message) {
  leave_call(L, conn);
  argument_error(L, 1, message);
}

int begin_exchange(lua_State *L, ConnectionRecord *conn) {
  if (conn->is_closed) raise_in_call(L, conn, connection_closed_message);
  if (conn->async.operation != 0) {
    leave_call(L, conn);
    refuse_operation_in_flight(L, conn);
  }
  CallState &calls = conn->calls;
  if (calls.exchanging != 0) {
    // A finalizer's command in the middle of another call's answer.
    record_error(conn->last_error, commands_out_of_sync_code, "HY000");
    return return_failure(L, call_busy_message);
  }
  if (conn->dropped) return return_failure(L, dropped_text(conn));
  if (conn->unread != nullptr) {
    if (const int refused = refuse_busy_connection(L, conn)) return refused;
    // (which may have let a finalizer run)
    if (conn->is_closed) raise_in_call(L, conn, connection_closed_message);
  }
  calls.exchanging = calls.running;
  return 0;
}

ConnectionRecord *connection_family(lua_State *L) noexcept {
  auto *conn = static_cast<ConnectionRecord *>(test_object(L, 1, ConnectionRecord::type_name));
  if (conn == nullptr || (conn->is_closed && !conn->calls.release_due)) return nullptr;
  return conn;
}

ConnectionRecord *statement_family(lua_State *L) noexcept {
  auto *st = static_cast<StatementRecord *>(test_object(L, 1, StatementRecord::type_name));
  // The statement's reference keeps its connection alive for the whole call: a close during a
  // call leaves it to the statement's collection.
  if (st == nullptr || st->conn_ref == LUA_NOREF) return nullptr;
  ConnectionRecord *conn = st->conn;
  if (conn->is_closed && !conn->calls.release_due) return nullptr;
  return conn;
}

ConnectionRecord *cursor_family(lua_State *L) noexcept {
  auto *cur = static_cast<CursorRecord *>(test_object(L, 1, CursorRecord::type_name));
  if (cur == nullptr || cur->is_closed || cur->holder == nullptr || cur->holder->stream == nullptr)
    return nullptr;
  ConnectionRecord *conn = cur->holder->stream->conn;  // anchored by the cursor
  if (conn == nullptr || (conn->is_closed && !conn->calls.release_due)) return nullptr;
  return conn;
}

// The deadlines of this thread's running calls, by socket: the client library's wait hook gets
// only the socket. A call ended by an error leaves its entry, which its connection's next call,
// its close or its collection replaces or clears; only handles opened with call_timeout use the
// hook, so a left entry never cuts another connection's wait. Sockets below direct_sockets have
// a slot each, so that left entries can never crowd out a running call's; the few above share
// spill_slots.
namespace {

struct Watch {
  bool used;
  bool cut;  // a wait was cut at the deadline
  int fd;    // any_socket: a connect's, whatever socket it opens
  std::int64_t deadline_ns;
};
constexpr int any_socket = -2;
constexpr int direct_sockets = 4096;
constexpr int spill_slots = 16;
struct Watches {
  Watch direct[direct_sockets];
  Watch spill[spill_slots];
  Watch connect;
};
thread_local Watches watches;

Watch *find_watch(int fd) noexcept {
  Watch *found = nullptr;
  if (fd >= 0 && fd < direct_sockets) {
    found = &watches.direct[fd];
  } else if (fd == any_socket) {
    found = &watches.connect;
  } else {
    for (Watch &watch : watches.spill)
      if (watch.used && watch.fd == fd) return &watch;
  }
  return found != nullptr && found->used ? found : nullptr;
}

void set_watch(int fd, std::int64_t deadline_ns) noexcept {
  Watch *slot = nullptr;
  if (fd >= 0 && fd < direct_sockets) {
    slot = &watches.direct[fd];
  } else if (fd == any_socket) {
    slot = &watches.connect;
  } else {
    slot = find_watch(fd);
    const std::int64_t now = clock_ns();
    for (int i = 0; slot == nullptr && i < spill_slots; ++i) {
      // A free slot, or one left by a call whose deadline is long past.
      Watch &watch = watches.spill[i];
      if (!watch.used || watch.deadline_ns + 60 * std::int64_t{1000000000} < now) slot = &watch;
    }
  }
  if (slot == nullptr) return;  // a seventeenth socket above 4095 with a deadline: unwatched
  *slot = Watch{true, false, fd, deadline_ns};
}

// The wait the client library does before it reads or writes a socket that is not ready, with
// the handle's timeout (milliseconds, or -1 for none), cut at the deadline of the call that
// watches the socket. As the library's own: above 0 when ready, 0 when the time ran out, below
// 0 on an error.
int wait_for_socket(my_socket fd, my_bool is_read, int timeout_ms) {
  Watch *watch = find_watch(fd);
  if (watch == nullptr) watch = find_watch(any_socket);
  struct pollfd watched = {fd, static_cast<short>(is_read ? POLLIN : POLLOUT), 0};
  for (;;) {
    int wait_ms = timeout_ms;
    bool cut_here = false;
    if (watch != nullptr) {
      const std::int64_t left_ns = watch->deadline_ns - clock_ns();
      if (left_ns <= 0) {
        watch->cut = true;
        return 0;
      }
      const std::int64_t left_ms = (left_ns + 999999) / 1000000;  // never short of the deadline
      if (wait_ms < 0 || left_ms < wait_ms) {
        wait_ms = static_cast<int>(left_ms);
        cut_here = true;
      }
    }
    const int polled = poll(&watched, 1, wait_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0 && cut_here) continue;  // cut at the top, once the deadline is reached
    return polled;
  }
}

}  // namespace

std::int64_t clock_ns() noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void install_call_deadline(MYSQL *client) noexcept {
  // (mysql_options hands its argument on as the one the option takes: here, the function)
  int (*hook)(my_socket, my_bool, int) = wait_for_socket;
  mysql_options(client, MARIADB_OPT_IO_WAIT, reinterpret_cast<const void *>(hook));
}

void arm_call_deadline(ConnectionRecord *conn) noexcept {
  // A closed connection sends nothing (its handle may be gone: a settle released it);
  // an asynchronous one has a deadline per operation.
  if (conn->is_closed || conn->client == nullptr || conn->async.enabled) return;
  const std::int64_t deadline = clock_ns() + std::int64_t{conn->call_timeout_ms} * 1000000;
  conn->call_deadline_ns = deadline;
  conn->call_fd = mysql_get_socket(conn->client);
  if (conn->call_fd >= 0) set_watch(conn->call_fd, deadline);
}

void disarm_call_deadline(ConnectionRecord *conn) noexcept {
  if (conn->call_fd >= 0) {
    Watch *watch = find_watch(conn->call_fd);
    if (watch != nullptr) {
      // A cut wait whose failure the call did not report (a drain, a close): the session
      // cannot be trusted to be in step any more.
      if (watch->cut && conn->dropped == drop_none && conn->client != nullptr) {
        conn->dropped = drop_call_timeout;
        shut_session(conn->client);
      }
      watch->used = false;
    }
  }
  conn->call_fd = -1;
  conn->call_deadline_ns = 0;
}

bool call_timed_out(ConnectionRecord *conn, bool look_at_clock) noexcept {
  if (conn->dropped == drop_call_timeout) return true;
  if (conn->call_deadline_ns == 0) return false;
  bool passed = false;
  if (conn->call_fd >= 0) {
    const Watch *watch = find_watch(conn->call_fd);
    passed = watch != nullptr && watch->cut;
  }
  if (!passed && look_at_clock) passed = clock_ns() >= conn->call_deadline_ns;
  if (!passed) return false;
  if (conn->dropped == drop_none) conn->dropped = drop_call_timeout;
  if (conn->client != nullptr) shut_session(conn->client);
  return true;
}

ClientText call_timeout_text(std::uint32_t call_timeout_ms) noexcept {
  ClientText text;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.15g", call_timeout_ms / 1000.0);
  std::snprintf(text.text, sizeof text.text, call_timeout_message, seconds);
  text.whole = true;
  return text;
}

int return_call_timeout(lua_State *L, LastError &last, std::uint32_t call_timeout_ms) {
  record_error(last, call_timeout_code, "HYT00");
  const ClientText text = call_timeout_text(call_timeout_ms);
  lua_pushnil(L);
  lua_pushstring(L, text.text);
  return 2;
}

void begin_connect_deadline(std::int64_t deadline_ns) noexcept {
  set_watch(any_socket, deadline_ns);
}

bool end_connect_deadline() noexcept {
  Watch *watch = find_watch(any_socket);
  if (watch == nullptr) return false;
  watch->used = false;
  return watch->cut;
}

}  // namespace ostrel
