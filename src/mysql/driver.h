// SPDX-License-Identifier: MIT
// Records of the object classes, their type names, the checks every method starts with, and
// every message text a user can meet.
//
// One rule holds in every method: any Lua call that can allocate can run finalizers, and a
// finalizer can close any object (the receiver included) or begin a stream on its connection.
// It is kept by one mechanism, calls (call.cpp): every method of a connection, of its
// statements and of its streamed cursors runs as a call of the connection's family (the method
// tables wrap each in guarded). A close asked during a call marks the object closed at once but
// releases what it owns (the client handle, statement handles, a statement's blocks) only when
// the last call ends, so a method never meets a handle freed under it; it may meet a closed
// object, and begin_exchange, the last check before a command is sent, refuses then (as it
// refuses a dropped session, a stream's rows still to come and another call's answer under
// way). A call ended by a Lua error is told from one still running by looking for it on the
// stack of the thread it ran on, and settled then. Error texts are copied before the first push
// (ClientText); a cursor is marked busy while it reads from its result, so that a close in the
// meantime leaves the result to the method (and to its holder, below). A cursor made by a
// statement reads its rows from the statement's stored result as fetch asks; whatever would
// invalidate that result while rows are unread (another execute, the statement's close or
// collection, its connection's close or reset) first copies them into C memory its holder owns
// (statement_rows.cpp), so it outlives another execute, the statement and the connection alike.
//
// A streamed result (conn:stream, stream.cpp) reads its rows from the connection's handle as
// fetch asks, and the row fetch hands over lives in the handle's network buffer, which the next
// read overwrites. So while rows are still to come the handle takes no other command, a close
// never reads the rest of the rows while a fetch is handing one over (the fetch does it when it
// is done), and a fetch nested in that one raises instead of reading.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <lua.hpp>
#include <mysql.h>

#include "../framework/framework.h"
#include "async.h"

namespace ostrel {

struct StatementRows;
struct StatementRecord;
struct ParamBlock;
struct ResultScratch;

// The error of the most recent call of an object that can return nil and a message: the
// client library's error number and SQLSTATE, or 0 and "00000" after a success.
struct LastError {
  std::uint32_t code;
  char sqlstate[6];
};

// The type names. Each is one object of the whole module (an inline array, where a string
// literal could be a copy per translation unit): check_object finds a class by its address.
inline constexpr char environment_type_name[] = "MySQL environment";
inline constexpr char connection_type_name[] = "MySQL connection";
inline constexpr char cursor_type_name[] = "MySQL cursor";
inline constexpr char statement_type_name[] = "MySQL statement";
inline constexpr char pool_type_name[] = "MySQL pool";

// Each record is the whole block of a full userdata. Lua frees it without running C++ code,
// so each must stay trivial; is_closed comes first, where describe_object reads it.
struct EnvironmentRecord {
  std::int16_t is_closed;
  LastError last_error;
  static constexpr const char *type_name = environment_type_name;
};

// A pool (pool.cpp): its state lives in its Lua layer, keyed by the object (pool.cpp's block
// begins with this record and adds the facts its quick steps decide by).
struct PoolRecord {
  std::int16_t is_closed;
  static constexpr const char *type_name = pool_type_name;
};

struct CursorRecord;
struct ResultHolder;

// The methods of a connection's family (the connection, its statements, its cursors) running
// now, as call.cpp keeps them. Trivial like the record; an error may leave running high, which
// the next call, close or collection finds out (see enter_call).
struct CallState {
  std::int32_t running;       // calls begun and not ended
  std::int32_t exchanging;    // the depth of the call waiting for the server's answer, or 0
  std::int16_t release_due;   // the connection was closed during a call: release at its end
  std::int32_t thread_ref;    // its slot in the weak table of call threads (LUA_NOREF: the main
                              // thread); kept between calls, so that the next call from the same
                              // coroutine need not note it again
  lua_State *thread;          // the thread of the outermost call
  const void *receiver;       // the outermost call's receiver, only compared
};

struct ConnectionRecord {
  std::int16_t is_closed;
  std::int16_t dropped;  // a DropReason: the session was ended, nothing more goes to the server
  std::int16_t typed;    // opened with typed = true: its cursors give numbers as numbers
  std::int16_t found_rows;  // opened with found_rows = true: counts are of rows matched
  std::uint32_t resets;  // conn:reset calls that succeeded: statements prepared before are void
  std::uint32_t read_timeout;  // the connect option, in whole seconds (0: none given)
  std::uint64_t max_result_bytes;  // the connect option (0: none): execute's stored result
  std::uint32_t call_timeout_ms;   // the connect option, in milliseconds (0: none)
  int call_fd;                     // the socket the running call's deadline watches, or -1
  std::int64_t call_deadline_ns;   // the running call's end, on the monotonic clock (0: none)
  std::int32_t env_ref;
  LastError last_error;
  MYSQL *client;  // closed with the connection, or after it by the end of its stream
  // A stream on this connection (stream.cpp): its cursor while open, and its result while rows
  // or later results are still to come from the handle, which then takes no other command.
  CursorRecord *stream;
  ResultHolder *unread;
  AsyncState async;  // async.cpp; all zero but the references and fd for a blocking connection
  // The user table (and in it the result holder) that a closed cursor of execute left for the
  // next one (cursor.cpp), or LUA_NOREF: its registry reference, taken over whole, so that a
  // cursor costs no new blocks.
  std::int32_t spare_holder_ref;
  // The calls of methods of this connection, its statements and its cursors now running
  // (call.cpp): a close asked meanwhile is carried out when the last of them ends.
  CallState calls;
  // Its statements whose stored result a cursor still reads from (statement_rows.cpp): their
  // rows are copied out before the handle is closed or reset.
  StatementRecord *live_statements;
  static constexpr const char *type_name = connection_type_name;
};

// The owner of a cursor's stored result: a small block of its own, with a private class whose
// only entry is its finaliser. The cursor holds it through a registry reference, and a method
// that reads the result keeps it on its stack (a cursor of execute holds it in its user table
// instead, and the method, holding the cursor, holds it too); so a result that a close could not
// free (its cursor was busy) is freed by the method, or, when the method ended in an error, by
// the collector once nothing holds the block any more. The class is never reachable from Lua.
// A streamed result's holder also answers for the stream: its block holds the stream's state
// after it (StreamHolder), and its environment (or user value) is a table of anchors that keeps
// the connection, the thread of the last fetch and a failure's message alive for as long as the
// holder lives.
struct StreamState {
  ConnectionRecord *conn;      // the connection whose handle the rows come through
  const CursorRecord *cursor;  // the cursor it was made for, only compared (it may be gone)
  lua_State *thread;           // the thread of the last fetch that handed over a row
  MYSQL_ROW held;              // a row taken but not handed over yet (too wide for the stack)
  std::int32_t unread;         // rows or later results are still to come from the handle
  std::int32_t fetching;       // a fetch is handing over a row (an error may leave it high)
};


struct ResultHolder {
  MYSQL_RES *result;
  StreamState *stream;  // a streamed result's state, kept by the anchors; null for a stored one
  // Set for the rows of a statement's cursor that are read from the statement as fetch asks
  // (statement_rows.cpp), whose release lets go of what they own in C memory.
  std::int32_t statement_rows;
  StatementRecord *statement;  // the statement whose stored result still holds them, or null
};

// A streamed result's holder block: the holder, then the stream's state (one block a stream).
// holder.stream points to state once the stream has begun.
struct StreamHolder {
  ResultHolder holder;  // first: the block is the holder's to the cursor's code
  StreamState state;
};

// The state in the block of a streamed result's holder (made by reserve_stream_cursor).
inline StreamState *stream_state_of(ResultHolder *holder) noexcept {
  return &reinterpret_cast<StreamHolder *>(holder)->state;
}

// The slots of a streamed result's table of anchors, which is also its cursor's environment (or
// user value): a fetch, holding the cursor, holds the holder too.
enum StreamAnchor { anchor_connection = 1, anchor_thread, anchor_failure, anchor_holder };

// (Its fields are ordered to leave no padding: the block is made once per cursor, and the
// collector's work grows with the bytes it has to free.)
struct CursorRecord {
  std::int16_t is_closed;
  std::int16_t typed;       // made on a typed connection: kinds decides how values are pushed
  std::int16_t out_params;  // its one row holds a procedure's OUT and INOUT parameters
  // A cursor of execute holds its holder in its own user table (slot 1; holder_ref is then a
  // reference to that table): a method, holding the cursor, holds the holder without pushing it.
  std::int16_t anchored;
  std::int32_t busy;        // methods reading from the result now (an error may leave it high)
  std::uint32_t rows_taken;  // rows fetch has taken, so that a fetch sees one nested in it
  std::int32_t conn_ref;
  std::int32_t column_count;
  std::int32_t names_ref;
  std::int32_t types_ref;
  std::int32_t holder_ref;
  std::int32_t kinds_ref;   // the block of kinds, once the first fetch has made it
  LastError last_error;
  const std::uint8_t *kinds;  // one ValueKind per column, valid while kinds_ref is held
  ResultHolder *holder;  // valid while holder_ref is held, and while a method holds the block
  // The rows of a cursor made by a statement (its holder block, whose result stays null); null
  // for a cursor over a stored result.
  StatementRows *statement_rows;
  // The connection of a cursor made by execute, whose holder goes back to it (spare_holder_ref)
  // when the cursor is closed; valid while conn_ref is held. Null for every other cursor.
  ConnectionRecord *owner;
  static constexpr const char *type_name = cursor_type_name;
};
static_assert(sizeof(CursorRecord) <= 88, "a cursor's block keeps no padding");

// A prepared statement. Its parameters' binds live in a block of Lua memory that the record
// references, the binds its cursors read a result through in a block of C memory (both reused
// from execute to execute), its result's column descriptions in a block kept per metadata; the
// statement handle belongs to the connection's handle, so every method checks the
// connection first.
struct StatementRecord {
  std::int16_t is_closed;
  std::int32_t conn_ref;
  std::int32_t params_ref;   // the parameters' block, LUA_NOREF without parameters
  std::uint32_t param_count;
  std::uint32_t executions;  // counts the executions, so that one run by a finalizer shows
  std::uint32_t resets;      // its connection's resets when it was prepared
  LastError last_error;
  std::int32_t columns_ref;  // its result's column descriptions and tables, LUA_NOREF until one
  // A table {rows header, connection} that a cursor closed unbusy left for the next execute
  // (statement_rows.cpp), or LUA_NOREF: its registry reference, taken over whole.
  std::int32_t spare_rows_ref;
  // The execution after whose result its scratch was bound, when nothing else was bound to the
  // handle since (so the next execute's result, described alike, needs no binding), or 0.
  std::uint32_t bound_serial;
  ConnectionRecord *conn;    // valid while conn_ref is held
  MYSQL_STMT *stmt;
  ParamBlock *params;       // valid while params_ref is held
  ResultScratch *scratch;   // malloc'd, freed with the statement's blocks
  StatementRows *columns;   // valid while columns_ref is held
  // The rows of its last execute that its cursor reads from the stored result as fetch asks,
  // or null; a statement with them is in its connection's list of live_statements.
  StatementRows *live;
  StatementRecord *live_next;
  StatementRecord *live_prev;
  static constexpr const char *type_name = statement_type_name;
};

// Why a connection's session was ended under it (ConnectionRecord::dropped): the server sent an
// answer the client library could not read, or an answer was left unread (a stream closed
// early that would not end in time, a statement closed while a fetch handed over a row).
// A server that would not stop sending "more results" after later_results_limit of them
// (drop_endless_results) left its answer unread too.
enum DropReason : std::int16_t {
  drop_none = 0,
  drop_protocol_error = 1,
  drop_unread_answer = 2,
  drop_endless_results = 3,
  drop_call_timeout = 4
};

template <class Record>
inline constexpr bool is_object_record =
    std::is_standard_layout_v<Record> && std::is_trivially_destructible_v<Record> &&
    offsetof(Record, is_closed) == 0 && alignof(Record) <= alignof(double);

static_assert(is_object_record<EnvironmentRecord>);
static_assert(is_object_record<ConnectionRecord>);
static_assert(is_object_record<CursorRecord>);
static_assert(is_object_record<StatementRecord>);
static_assert(is_object_record<PoolRecord>);
static_assert(std::is_trivially_destructible_v<ResultHolder>);
static_assert(std::is_trivially_destructible_v<StreamState>);
static_assert(std::is_standard_layout_v<StreamHolder> && offsetof(StreamHolder, holder) == 0);
static_assert(std::is_trivially_copyable_v<LastError>);

// The error number a call refused for a busy connection records (CR_COMMANDS_OUT_OF_SYNC).
inline constexpr unsigned int commands_out_of_sync_code = 2014;

// The registry key of the result holders' class: the address of this text.
inline constexpr const char result_holder_class[] = "Ostrel result holder";

// Messages, byte for byte as the user sees them.
constexpr const char environment_closed_message[] = "environment is closed";
constexpr const char connection_closed_message[] = "connection is closed";
constexpr const char cursor_closed_message[] = "cursor is closed";
constexpr const char zero_byte_message[] = "string contains a zero byte";
constexpr const char string_too_long_message[] = "string too long";
constexpr const char port_range_message[] = "port must be an integer from 0 to 65535";
constexpr const char too_many_columns_message[] = "Ostrel: too many columns";
constexpr const char nested_fetch_message[] =
    "Ostrel: the cursor moved to another row while this row was being fetched";
constexpr const char connect_out_of_memory_message[] = "Ostrel: Error connecting: Out of memory.";
constexpr const char connect_failed_message[] = "Error connecting to database. MySQL: ";
constexpr const char execute_failed_message[] = "Error executing query. MySQL: ";
constexpr const char retrieve_failed_message[] = "Error retrieving result. MySQL: ";
constexpr const char commit_failed_message[] = "Error committing transaction. MySQL: ";
constexpr const char rollback_failed_message[] = "Error rolling back transaction. MySQL: ";
constexpr const char autocommit_failed_message[] = "Error setting autocommit. MySQL: ";
constexpr const char ping_failed_message[] = "Error pinging server. MySQL: ";
constexpr const char charset_failed_message[] = "Error setting character set. MySQL: ";
constexpr const char escape_failed_message[] = "Error escaping string. MySQL: ";
constexpr const char dropped_message[] =
    "Ostrel: Session dropped after a protocol error; close the connection";
constexpr const char abandoned_message[] =
    "Ostrel: Session dropped with an answer left unread; close the connection";
constexpr const char endless_results_message[] =
    "Ostrel: Session dropped after more than 100000 results of one statement; close the connection";
// Said when call_timeout passed during a call (%s: the seconds as given).
constexpr const char call_timeout_message[] = "Ostrel: Call timed out after %s s; the session was closed";
constexpr unsigned int call_timeout_code = 3024;  // with SQLSTATE "HYT00", timeout expired
constexpr const char tls_not_in_use_text[] =
    "TLS was required, but the session is not encrypted";
constexpr const char unknown_option_message[] = "unknown option '%s'";
constexpr const char option_type_message[] = "option '%s': %s expected, got %s";
constexpr const char option_zero_byte_message[] = "option '%s': string contains a zero byte";
constexpr const char option_port_message[] = "option 'port': port must be an integer from 0 to 65535";
constexpr const char option_timeout_message[] =
    "option '%s': a number of seconds above 0 and at most 2^31 expected";
// The client library keeps its timeouts in milliseconds in an int: 2147483 s is the most it holds.
constexpr const char option_timeout_limit_message[] =
    "Ostrel: option '%s': at most 2147483 seconds expected (the most the client library can hold)";
constexpr const char option_bytes_message[] =
    "Ostrel: option '%s': a whole number of bytes above 0 and at most 2^53 expected";
constexpr const char max_result_async_message[] =
    "Ostrel: option 'max_result_bytes': not available with 'async'";
constexpr const char result_too_large_message[] =
    "Ostrel: Result larger than max_result_bytes (%llu); use conn:stream";
constexpr const char option_name_message[] = "option names must be strings";
constexpr const char tls_mode_message[] =
    "option 'tls.mode': 'required', 'verify_ca' or 'verify_identity' expected";
constexpr const char tls_mode_missing_message[] = "option 'tls': 'mode' is missing";
constexpr const char tls_needs_ca_message[] = "option 'tls.mode': '%s' needs 'ca' or 'capath'";
constexpr const char tls_unsupported_message[] =
    "option 'tls.mode': the linked client library cannot enforce '%s'";
constexpr const char cleartext_needs_tls_message[] =
    "option 'allow_cleartext_password': allowed only with 'tls'";
constexpr const char cleartext_unsupported_message[] =
    "option 'allow_cleartext_password': the linked client library cannot restrict authentication";
constexpr const char statement_closed_message[] = "Ostrel: statement is closed";
constexpr const char statement_connection_closed_message[] =
    "Ostrel: the statement cannot run: its connection was closed";
constexpr const char statement_reexecuted_message[] =
    "Ostrel: the statement was executed again before this execution had read its result";
constexpr const char parameter_count_message[] = "Ostrel: the statement takes %d parameters, got %d";
constexpr const char parameter_type_message[] =
    "Ostrel: nil, boolean, number or string expected, got %s";
constexpr const char row_type_message[] = "Ostrel: row %d: table expected, got %s";
constexpr const char row_count_message[] = "Ostrel: row %d: the statement takes %d parameters, got %d";
constexpr const char row_size_message[] = "Ostrel: row %d: field 'n' must be a whole number from 0 up";
constexpr const char row_value_message[] =
    "Ostrel: row %d, value %d: nil, boolean, number or string expected, got %s";
constexpr const char too_many_rows_message[] = "Ostrel: too many rows";
constexpr const char prepare_failed_message[] = "Error preparing statement. MySQL: ";
constexpr const char statement_failed_message[] = "Error executing statement. MySQL: ";
constexpr const char row_failed_message[] = "Error executing statement at row %llu. MySQL: ";
constexpr const char batch_failed_message[] =
    "Error executing statement at rows %llu to %llu (one batch). MySQL: ";
constexpr const char fetch_failed_message[] = "Error fetching row. MySQL: ";
constexpr const char connection_busy_message[] =
    "Ostrel: Connection busy with a streamed result; read it to the end or close its cursor first";
constexpr const char call_busy_message[] =
    "Ostrel: Connection busy with the answer of a call in progress; call again once it has returned";
constexpr const char stream_nested_fetch_message[] =
    "Ostrel: the streamed cursor was asked for a row while it was fetching one";
constexpr const char async_busy_message[] = "connection is busy";
constexpr const char statement_reset_message[] =
    "Ostrel: the statement's session was reset; prepare it again";
constexpr const char reset_failed_message[] = "Error resetting session. MySQL: ";
constexpr const char async_needs_waiter_message[] = "option 'async': 'waiter' is missing";
constexpr const char async_only_message[] = "option '%s': allowed only with 'async'";
constexpr const char async_unsupported_message[] =
    "option 'async': the linked client library has no non-blocking interface";
constexpr const char class_unusable_message[] =
    "Ostrel: the registry entry '%s' is not a table, so its objects cannot be made";

// The client library's error text is cut to this many bytes in a failed connect.
constexpr std::size_t connect_error_limit = 99;

// A copy of the client library's error text, taken before anything is pushed: the text lives
// in the handle, which a finalizer run by the first allocation may close. The library keeps at
// most 512 bytes of text; the copy holds twice that.
struct ClientText {
  char text[1024];
  bool whole;  // text is the whole message (a call that timed out), not the library's part
};
static_assert(std::is_trivially_destructible_v<ClientText>);

// The current error text of client, copied (whole up to the size of ClientText). Does not raise.
ClientText copy_client_error(MYSQL *client) noexcept;

// Pushes nil and "Ostrel: " .. message .. the client's current error text; returns 2.
// Raises: Lua's memory error.
[[nodiscard]] int return_client_error(lua_State *L, const char *message, MYSQL *client);

// Pushes nil and the failure for text: "Ostrel: " .. message .. text, or text alone when it is
// whole; returns 2. Raises: Lua's memory error.
[[nodiscard]] int return_client_failure(lua_State *L, const char *message, const ClientText &text);

// Records the client's current error (number and SQLSTATE) in last. Does not raise.
void record_client_error(LastError &last, MYSQL *client) noexcept;

// Records a success (0, "00000") or a given error in last. Do not raise.
inline void record_success(LastError &last) noexcept {
  last.code = 0;
  std::memcpy(last.sqlstate, "00000", sizeof last.sqlstate);
}
void record_error(LastError &last, unsigned int code, const char *sqlstate) noexcept;

// Pushes the two values of getlasterror for last; returns 2. Does not raise.
int push_last_error(lua_State *L, const LastError &last);

// The failure of a connection method: records the client's error in conn, drops the session
// when the error is a protocol error (the client library would otherwise go on reading answers
// out of step), and pushes nil and "Ostrel: " .. message .. the error text; returns 2.
// Raises: Lua's memory error.
[[nodiscard]] int return_connection_error(lua_State *L, ConnectionRecord *conn, const char *message);

// The failure of a statement call of conn (a prepare, an execute): records the statement's
// error in last, drops conn's session when it is a protocol error, and returns a copy of the
// error text, to be pushed once the statement is no longer needed. Does not raise.
ClientText record_statement_error(ConnectionRecord *conn, LastError &last, MYSQL_STMT *stmt) noexcept;

// Records the client's current error of conn in last, drops the session when it is a protocol
// error (as return_connection_error does), and returns a copy of its text. Does not raise.
ClientText record_connection_error(LastError &last, ConnectionRecord *conn) noexcept;

// Ends the server session under a handle that stays allocated: the socket is shut down, so
// the server sees the client leave and every later read or write fails at once. Does not raise.
void shut_session(MYSQL *client) noexcept;

// What every later call of a connection whose session was dropped answers. Does not raise.
inline const char *dropped_text(const ConnectionRecord *conn) noexcept {
  return conn->dropped == drop_protocol_error ? dropped_message : abandoned_message;
}

// Argument 1 as an open connection that may talk to its server: a dropped session, or one busy
// with a streamed result, gives the failure to return instead (returns_failure is then 2, the
// values pushed; otherwise 0).
// Raises: the type error, or "connection is closed"; Lua's memory error.
ConnectionRecord *check_usable_connection(lua_State *L, int *returns_failure);

// As check_usable_connection, for conn at argument 1 already checked to be a connection.
void check_usable_connection(lua_State *L, ConnectionRecord *conn, int *returns_failure);

// Raises "connection is closed" (argument 1) when conn is closed.
inline void check_open(lua_State *L, const ConnectionRecord *conn) {
  if (conn->is_closed) argument_error(L, 1, connection_closed_message);
}

// Argument idx as an object of Record's class, open or closed.
// Raises: the standard type error naming Record's type.
template <class Record>
Record *check_record(lua_State *L, int idx) {
  return static_cast<Record *>(check_object(L, idx, Record::type_name));
}

// Argument 1 as an open object. Raises: the type error, or "<class> is closed".
EnvironmentRecord *check_open_environment(lua_State *L);
ConnectionRecord *check_open_connection(lua_State *L);
inline CursorRecord *check_open_cursor(lua_State *L) {
  CursorRecord *cur = check_record<CursorRecord>(L, 1);
  if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);
  return cur;
}

// The open cursor that a method checked or made last, or null: a loop of fetches, and the
// close after them, know their receiver by its address. Only an open cursor is noted and its
// close (the class's __gc closes too) forgets it, so the address is never that of a block
// freed or reused. Shared by every state of the process.
inline std::atomic<CursorRecord *> noted_cursor{nullptr};

inline void note_cursor(CursorRecord *cur) noexcept {
  noted_cursor.store(cur, std::memory_order_relaxed);
}

// Forgets cur as the noted cursor. Does not raise, never allocates.
inline void forget_cursor(CursorRecord *cur) noexcept {
  CursorRecord *expected = cur;
  noted_cursor.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
}

// Argument 1 when it is the noted cursor (so open), else null. A light userdata can carry any
// address, so the type is checked too. Does not raise, never allocates.
inline CursorRecord *known_cursor(lua_State *L) noexcept {
  auto *cur = static_cast<CursorRecord *>(lua_touserdata(L, 1));
  return cur != nullptr && cur == noted_cursor.load(std::memory_order_relaxed) &&
                 lua_type(L, 1) == LUA_TUSERDATA
             ? cur
             : nullptr;
}

// ostrel.mysql(): a new open environment. Raises: Lua's memory error.
int new_environment(lua_State *L);

// Making an object takes two steps, so that no client resource exists before something Lua
// owns can release it: reserve the block first, then hand it what it owns.

// Pushes a connection block that owns nothing yet: closed, so its __gc releases nothing.
// Raises: Lua's memory error.
ConnectionRecord *reserve_connection(lua_State *L);

// Hands the connected client to conn (on top of the stack), opens it and takes its reference
// to the environment at env_index; returns 1, the connection. Raises: Lua's memory error,
// after which __gc closes the handle.
int new_connection(lua_State *L, ConnectionRecord *conn, int env_index, MYSQL *client);

// Pushes the cursor class, a cursor block that owns nothing yet (closed, and without its class
// until new_cursor) and an empty result holder above them. Raises: Lua's memory error.
CursorRecord *reserve_cursor(lua_State *L);

// As reserve_cursor, for a streamed cursor: the holder's block holds the stream's state too
// (StreamHolder). Raises: Lua's memory error.
CursorRecord *reserve_stream_cursor(lua_State *L);

// Pushes the result holders' class. Does not raise.
inline void push_holder_class(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(result_holder_class));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// Pushes the cursor class and a cursor block that owns nothing yet, as reserve_cursor does but
// without the holder. Raises: Lua's memory error.
CursorRecord *reserve_cursor_block(lua_State *L);

// Hands the stored result to the holder on top of the stack (the cursor block below it, its
// class below that) and turns the block into an open cursor holding its result and its
// connection (at conn_index); leaves the cursor on top and returns 1. Raises: Lua's memory
// error, after which the holder's finaliser frees the result.
int new_cursor(lua_State *L, CursorRecord *cur, int conn_index, MYSQL_RES *result,
               unsigned int column_count);

// execute's forms of reserve_cursor and new_cursor, for the open connection conn at argument 1:
// the outermost call of conn's family takes the user table and holder a closed cursor left to
// conn when there is one (reserve then pushes only the class and the block, and *spare is set),
// else new ones (reserve pushes the class, the block and an empty holder as reserve_cursor does,
// and new makes the table once there is a result).
// Between the two no other call takes them: a call nested in this one (a finalizer's) always
// makes its own. new leaves the cursor on top (above its class) and returns 1.
// Raises: Lua's memory error (new: after which the cursor's __gc frees the result).
CursorRecord *reserve_execute_cursor(lua_State *L, ConnectionRecord *conn, bool *spare);
int new_execute_cursor(lua_State *L, CursorRecord *cur, ConnectionRecord *conn, bool spare,
                       MYSQL_RES *result, unsigned int column_count);

// Lets go of the holder conn keeps for its next cursor. Does not raise, never allocates.
void release_spare_holder(lua_State *L, ConnectionRecord *conn) noexcept;

// Defines the result holders' class; called once at load. Raises: Lua's memory error.
void define_result_holder_class(lua_State *L);

// Defines the class that cur:close() gives the cursors it closes: the cursor class without its
// finaliser (cursor.cpp); called once at load, once the cursor class is made.
// Raises: Lua's memory error.
void define_closed_cursor_class(lua_State *L);

// Frees the holder's result, if it is still there: a streamed one first reads what is left of
// its rows and later results (stream.cpp). Does not raise.
void free_held_result(ResultHolder *holder) noexcept;

// Closes the open cursor cur: what cur:close() does once it knows cur is open. Does not raise,
// never allocates.
void close_open_cursor(lua_State *L, CursorRecord *cur) noexcept;

// Marks cur busy and keeps its result holder alive whatever a finalizer does until the caller
// calls end_result_use: a cursor of execute holds it in its user table (cur, at argument 1,
// stays on the stack until the method returns); for another the holder is pushed (and stays on
// the stack until the method returns). Does not raise.
inline void begin_result_use(lua_State *L, CursorRecord *cur) noexcept {
  ++cur->busy;
  if (!cur->anchored) lua_rawgeti(L, LUA_REGISTRYINDEX, cur->holder_ref);
}

// Ends what begin_result_use began: clears the busy mark and, when cur was closed meanwhile,
// frees the result now. True when cur is still open. Does not raise.
inline bool end_result_use(CursorRecord *cur) noexcept {
  if (cur->busy > 0) --cur->busy;
  if (!cur->is_closed) return true;
  // Closed while busy: close left the result to us (its holder reference is gone already),
  // unless an outer use still reads it.
  if (cur->busy == 0) free_held_result(cur->holder);
  return false;
}

// Environment methods.
int environment_close(lua_State *L);
int environment_connect(lua_State *L);
int environment_getlasterror(lua_State *L);

// What the options table of connect asks for, read from argument 2 into a record whose strings
// the stack slots above the arguments anchor (so a finalizer that edits the table cannot free
// them). Null strings are not given.
struct ConnectOptions {
  const char *database, *user, *password, *host, *socket, *charset;
  unsigned int port;
  unsigned int connect_timeout, read_timeout, write_timeout;  // whole seconds, 0 for none
  std::uint32_t call_timeout_ms;  // 0 for none
  std::uint64_t max_result_bytes;  // 0 for none
  bool compress, allow_cleartext_password, async, typed, found_rows, multi_statements;
  int waiter_index, cancel_index;  // the stack slots of the waiter and cancel functions, or 0
  int tls_mode;  // 0 none, else one of TlsMode
  const char *tls_ca, *tls_capath, *tls_cert, *tls_key, *tls_cipher, *tls_crl;
};
static_assert(std::is_trivially_destructible_v<ConnectOptions>);

enum TlsMode { tls_required = 1, tls_verify_ca = 2, tls_verify_identity = 3 };

// Reads the options table at argument 2 into options (every field checked; an unknown, ill-typed
// or zero-byte field raises an argument error naming it). Raises: those errors, memory errors.
void read_connect_options(lua_State *L, ConnectOptions &options);

// Argument idx as a port: nil or absent is 0 (the default port); anything else must be an
// integer from 0 to 65535. Raises: the argument error of luaL_checknumber, or port_range_message.
unsigned int opt_port(lua_State *L, int idx);

// The client flags connect asks for: found_rows and multi_statements. Does not raise.
unsigned long connect_client_flags(const ConnectOptions &options) noexcept;

// Applies options to a fresh client handle, before it connects. Does not raise.
void apply_connect_options(MYSQL *client, const ConnectOptions &options) noexcept;

// Closes the open connection conn (it is closed once this begins), releasing its handle and
// references. Never raises, never allocates, but for an asynchronous connection, whose cancel
// function it calls in protected mode.
void release_connection(lua_State *L, ConnectionRecord *conn);

// Asynchronous connections (async.cpp). Zeroes the state of a new record. Does not raise.
void clear_async_state(AsyncState &state) noexcept;

// The asynchronous part of release_connection: ends an operation in flight at once, lets the
// waiter's loop go of the socket (cancel), closes the descriptor it was given, drops the
// references. Nothing for a blocking connection. Does not raise.
void end_async_session(lua_State *L, ConnectionRecord *conn);

// For a connection with an operation in flight, called by every method that would talk to its
// server: raises "connection is busy" while the coroutine that started the operation can still
// finish it; when that coroutine is gone, dead, or the caller itself (the operation was
// abandoned by an error), closes the connection and raises "connection is closed".
[[noreturn]] void refuse_operation_in_flight(lua_State *L, ConnectionRecord *conn);

// The asynchronous form of connect for the open environment env at argument 1: pushes the new
// connection and what to wait for (the waiter, the descriptor, the events, the timeout), or only
// the connection when nothing is to be waited for; or nil and a message. Returns the count.
// Raises: Lua's memory error (the handle is then closed by the connection's __gc).
int start_async_connect(lua_State *L, EnvironmentRecord *env, const ConnectOptions &options);

// The rest of an asynchronous connection's stream, read through the non-blocking calls while it
// arrives within a short time; when it does not (or an operation is in flight on the handle),
// the session is dropped, so that whatever reads the rest fails at once. True when all of it
// was read. Does not raise.
bool drain_async_stream(ConnectionRecord *conn, ResultHolder *holder) noexcept;

// Ends the operation in flight on conn's handle now, as a failure that its coroutine finds when
// it comes back: the session is dropped and the pending client call unwound. Does not raise.
void interrupt_async_operation(ConnectionRecord *conn) noexcept;

// Keeps stmt to be closed once conn's handle can take a command again (an asynchronous
// connection with an operation in flight, or a stream's rows to come). False when there is no
// memory to keep it. Does not raise.
bool defer_statement_close(ConnectionRecord *conn, MYSQL_STMT *stmt) noexcept;

// Closes the statements whose close was deferred, when the handle can take a command, or when
// handle_gone (they are only memory then). Does not raise.
void close_deferred_statements(ConnectionRecord *conn, bool handle_gone) noexcept;

// Defines the asynchronous connection class and runs the Lua layer (async.lua), which puts the
// asynchronous methods into it and env:connect into the environment class; once per load.
// Raises: Lua's memory error.
void define_async_layer(lua_State *L);

// Defines the pool class and runs the pool's Lua layer, which adds env:pool. Leaves the stack as
// it was. Raises: Lua's memory error; class_unusable_message.
void run_pool_layer(lua_State *L);

// Connection methods.
int connection_close(lua_State *L);
int connection_gc(lua_State *L);
int connection_execute(lua_State *L, ConnectionRecord *conn);
int connection_commit(lua_State *L, ConnectionRecord *conn);
int connection_rollback(lua_State *L, ConnectionRecord *conn);
int connection_setautocommit(lua_State *L, ConnectionRecord *conn);
int connection_escape(lua_State *L, ConnectionRecord *conn);
int connection_getlastautoid(lua_State *L, ConnectionRecord *conn);
int connection_ping(lua_State *L, ConnectionRecord *conn);
int connection_setcharset(lua_State *L, ConnectionRecord *conn);
int connection_getlasterror(lua_State *L, ConnectionRecord *conn);
int connection_stream(lua_State *L, ConnectionRecord *conn);
int connection_getinfo(lua_State *L);
int connection_getwarnings(lua_State *L);
int connection_reset(lua_State *L);
int connection_results(lua_State *L);

// The server's status flags as of its last answer. Does not raise.
unsigned int server_status(MYSQL *client) noexcept;

// Whether getwarnings asks the server: the number of warnings of the last statement, or 1 when
// the connection's last call failed with the server's error (which the server lists, while the
// client's count is still the one before). Does not raise.
unsigned int warnings_to_ask(const ConnectionRecord *conn) noexcept;

// The results of a text, read from the handle in one go (no Lua call between two of them, so
// no finalizer can use the handle meanwhile) into a block of Lua memory whose finaliser frees
// the stored results that no cursor took (session.cpp). Its entries live in C memory it owns.
struct ResultEntry {
  MYSQL_RES *result;  // a result set, or null for an affected-row count
  unsigned int column_count;
  std::uint64_t affected;
  // A statement's result set, copied out of the statement (malloc'd, laid out as a rows block;
  // result is then null), or null.
  StatementRows *rows;
  bool out_params;  // rows are a procedure's OUT and INOUT parameters
};

struct ResultList {
  ResultEntry *entries;  // malloc'd, freed with the block
  std::size_t count;
  std::size_t capacity;
  bool no_memory;  // an entry found no memory: it and the later ones were dropped
};
static_assert(std::is_trivially_destructible_v<ResultList>);

// Defines the class of result lists; called once at load. Raises: Lua's memory error.
void define_result_list_class(lua_State *L);

// Pushes an empty result list and returns it. Raises: Lua's memory error.
ResultList *push_result_list(lua_State *L);

// Adds entry to list; false when there is no memory for it (the entry's result is then freed,
// and so are those of every later entry). Does not raise.
bool append_result(ResultList *list, const ResultEntry &entry) noexcept;

// Frees what list still owns. Does not raise.
void free_result_list(ResultList *list) noexcept;

// What conn:results returns once every result of its text is in the list at list_index (conn
// at argument 1): the iterator, nil and 0, the cursors made from the list; failure is the
// message of the statement that failed (its error still the client's current one), or null.
// Raises: Lua's memory error; the no-memory failure of the list.
int push_results_iterator(lua_State *L, ConnectionRecord *conn, int list_index,
                          const char *failure);

// What stmt:results returns, as push_results_iterator, for the statement st (at st_index) whose
// connection is at conn_index: failure is the message of the result that failed, whose error
// (number, SQLSTATE, text) st already recorded in its last error and text, or null.
// Raises: Lua's memory error; the no-memory failure of the list.
int push_statement_results_iterator(lua_State *L, StatementRecord *st, int st_index,
                                    int conn_index, int list_index, const char *failure,
                                    const ClientText &text);

// After a successful reset of conn's session: its statements prepared before are void (the
// client library detached their handles). Does not raise.
void note_session_reset(ConnectionRecord *conn) noexcept;

// 0 when st was prepared in its connection's current session; otherwise records 2056 "HY000"
// in st, pushes nil and statement_reset_message and returns 2. Raises: Lua's memory error.
int refuse_reset_statement(lua_State *L, StatementRecord *st);

// The most results after the first that one statement's answer may hold: a server that flags
// more after that many ends its session (endless_results_message).
inline constexpr unsigned long later_results_limit = 100000;

// Reads and drops every result after the first (a CALL sends one more per statement it runs),
// so the handle is ready for the next statement. False when one of them reports an error, or
// when more than later_results_limit of them come: conn's session is then ended
// (drop_endless_results) and its error recorded. Does not raise.
bool discard_more_results(ConnectionRecord *conn) noexcept;

// Ends conn's session after a statement flagged more than later_results_limit results, with
// 2027 "HY000" as its last error: the rest need not come. Does not raise.
void drop_endless_session(ConnectionRecord *conn) noexcept;

// The failure of a call whose discard_more_results returned false: endless_results_message when
// it ended the session, else return_connection_error's. Raises: Lua's memory error.
[[nodiscard]] int return_more_results_error(lua_State *L, ConnectionRecord *conn,
                                            const char *message);

// conn:execute(sql) on a connection opened with max_result_bytes (statement_rows.cpp): the
// result is read row by row, its bytes counted, into a rows block like a statement's cursor
// holds; one larger than the limit ends the session (drop_unread_answer) and fails with
// result_too_large_message. conn is argument 1, statement argument 2, both checked.
// Raises: Lua's memory error; what begin_exchange raises.
int execute_bounded(lua_State *L, ConnectionRecord *conn, const char *statement,
                    std::size_t length);

// Defines the class of the C buffer execute_bounded reads rows into; called once at load.
// Raises: Lua's memory error.
void define_row_buffer_class(lua_State *L);

// Streams (stream.cpp).

// 0 when conn's handle can take a command; otherwise (rows of a stream are still to come)
// records 2014 "HY000" in conn, pushes nil and connection_busy_message and returns 2. A stream
// whose cursor is closed and whose fetch is over is read to its end first. conn is argument 1.
// Raises: Lua's memory error; "connection is closed" when a finalizer closed conn meanwhile.
int refuse_busy_connection(lua_State *L, ConnectionRecord *conn);

// Reads what is left of the holder's streamed result (rows, then later results), so that its
// connection's handle can take the next statement, and closes that handle when the connection
// was closed meanwhile. Never while a fetch is handing over a row. Does not raise.
// A blocking connection reads that rest for at most its read_timeout (or stream_drain_default_s
// without one), then ends the session (drop_unread_answer), so that a server that keeps sending
// rows cannot hold a close for ever.
void finish_stream(ResultHolder *holder) noexcept;

// How long a close of a streamed cursor reads the rest of its rows on a blocking connection
// opened without read_timeout before it ends the session instead.
inline constexpr unsigned int stream_drain_default_s = 10;

// cur:fetch() for a streamed cursor cur (argument 1, open). Raises: as cursor_fetch, and
// stream_nested_fetch_message for a fetch nested in one that is handing over a row.
int stream_fetch(lua_State *L, CursorRecord *cur);

// Makes the cursor on top of the stack (reserved by reserve_stream_cursor: mt cur holder, mt its
// class) a streamed cursor whose result is still to come: open, holding its anchors and its
// holder, but no connection yet (bind_stream_connection); leaves mt cur and returns its state.
// Raises: Lua's memory error; class_unusable_message when mt is not a table.
StreamState *open_stream_cursor(lua_State *L, CursorRecord *cur);

// Gives the streamed cursor cur, on top, its connection conn (at conn_index) and the running
// thread, in its anchors, and conn_ref, a registry reference to conn the caller took; returns
// its state. Does not raise, never allocates.
StreamState *bind_stream_connection(lua_State *L, CursorRecord *cur, ConnectionRecord *conn,
                                    int conn_index, int conn_ref);

// Hands the result of the streamed query to cur, whose connection's handle then takes no other
// command until the rows and later results are read. Does not raise.
void begin_stream(CursorRecord *cur, StreamState *stream, MYSQL_RES *result,
                  unsigned int column_count) noexcept;

// True when the next fetch of the open streamed cursor cur must read a row from the server: rows
// are still to come, none is held, and no fetch is handing one over (a mark that an error left
// is forgotten). Does not raise, but may run a finalizer (see fetch_running).
bool stream_row_wanted(lua_State *L, CursorRecord *cur);

// Lets the streamed cursor cur (argument 1) hold the thread of its last fetch no longer, so
// that a coroutine dropped while its next fetch waits can be collected. Never allocates.
void forget_fetch_thread(lua_State *L, CursorRecord *cur) noexcept;

// The streamed cursor cur is being closed: lets its connection go, and reads the rest of its
// rows unless a fetch is handing one over (that fetch then does it). Does not raise, never
// allocates.
void close_cursor_stream(lua_State *L, CursorRecord *cur) noexcept;

// The connection conn, just marked closed, has a stream: closes its cursor and ends the stream
// (quickly: the session is shut first). True when the handle is still to be closed; false when
// it was closed here, or when a fetch handing over a row closes it when done.
// Does not raise, never allocates.
bool close_connection_stream(lua_State *L, ConnectionRecord *conn) noexcept;

// Ends the stream of the open connection conn before another object must use its handle: its
// cursor is closed and the rest of its rows read and dropped. False when a fetch of the stream
// is handing over a row right now (the stream then goes on). Does not raise, never allocates.
bool end_connection_stream(lua_State *L, ConnectionRecord *conn) noexcept;

// Statement methods, and conn:prepare, which makes statements.
int connection_prepare(lua_State *L, ConnectionRecord *conn);
int statement_close(lua_State *L);
int statement_gc(lua_State *L);
int statement_execute(lua_State *L, StatementRecord *st);
int statement_executemany(lua_State *L, StatementRecord *st);
int statement_getlasterror(lua_State *L, StatementRecord *st);
int statement_results(lua_State *L);

// What a cursor made by a statement answers, from its rows block (statement_rows.cpp): fetch
// in every mode (Raises: as cursor_fetch), the row count (Does not raise), and the names and
// types of its columns put into the two tables on top of the stack, for build_column_info
// (Raises: Lua's memory error).
int fetch_statement_row(lua_State *L, CursorRecord *cur);
std::uint64_t statement_row_count(const CursorRecord *cur) noexcept;
void fill_statement_column_tables(lua_State *L, const CursorRecord *cur);

// Writes the kind of each column of a cursor made by a statement into out. Does not raise.
void statement_column_kinds(const CursorRecord *cur, std::uint8_t *out) noexcept;

// The stored result of st is about to be invalidated (another execute, a close, the handle's
// close or reset): the rows its cursor has not read yet are copied out of it first (into C
// memory the cursor's holder owns), and the cursor no longer reads from st. Nothing when no
// cursor reads from st. Never allocates Lua memory, does not raise.
void detach_statement_rows(StatementRecord *st) noexcept;

// detach_statement_rows for every statement of conn. Never allocates Lua memory, does not raise.
void detach_connection_rows(ConnectionRecord *conn) noexcept;

// Lets go of what the rows of a statement's cursor hold (holder->statement_rows set): the
// statement they read from, their copy and buffers. Does not raise.
void release_statement_rows(ResultHolder *holder) noexcept;

// The open statement cursor cur, not busy, is being closed: when its rows header is still its
// statement's live rows and the statement keeps no spare, lets go of what the rows hold and
// hands the header's table (and its reference) back to the statement for its next execute.
// True when it did (cur's holder reference is then gone). Does not raise, never allocates.
bool keep_statement_rows(lua_State *L, CursorRecord *cur) noexcept;

// Writes "<type name>(<width>)" into out (42 bytes at least: the name cut at 20 bytes, the width
// at most 20 digits), without a zero byte; returns its length, as snprintf's "%.20s(%lu)" would
// have written it (columns.cpp). Does not raise.
std::size_t format_column_type(char *out, const char *type_name, unsigned long width) noexcept;

// Calls (call.cpp): every method of a connection, of its statements and of its streamed cursors
// runs as a call of the connection's family, through guarded (the classes' method tables).

// Settles a count left high, when no call runs (a collection: no frame holds the object).
// Does not raise.
void settle_calls(lua_State *L, ConnectionRecord *conn) noexcept;

// Whether the coroutine noted for the calls is L itself: still alive in the weak table of call
// threads (a collected one could have left its address to L). Does not raise, never allocates.
bool noted_thread_is(lua_State *L, const CallState &calls) noexcept;

// enter_call where it has more to do than count: a call already counted, or another thread.
void enter_call_slowly(lua_State *L, ConnectionRecord *conn);

// The whole-call deadline of a blocking connection opened with call_timeout: the outermost
// call of its family starts it, and every wait of the client library for the connection's
// socket is cut at it (the library's wait hook, installed with the option); a call that reads
// rows in a loop of its own looks at it between rows. When it passes, the call fails with
// call_timeout_message and the session ends. Do not raise.
void arm_call_deadline(ConnectionRecord *conn) noexcept;
void disarm_call_deadline(ConnectionRecord *conn) noexcept;

// The monotonic clock, in nanoseconds. Does not raise.
std::int64_t clock_ns() noexcept;

// Whether conn's running call has passed its deadline: a wait of the library was cut at it, or
// (with look_at_clock) the clock says so. Either way the session is dropped then, so that later
// calls fail at once. Does not raise.
bool call_timed_out(ConnectionRecord *conn, bool look_at_clock) noexcept;

// The failure of a call that timed out: records its code in last and pushes nil and
// call_timeout_message; returns 2. Raises: Lua's memory error.
int return_call_timeout(lua_State *L, LastError &last, std::uint32_t call_timeout_ms);

// The whole message of a call that timed out, for a failure pushed later. Does not raise.
ClientText call_timeout_text(std::uint32_t call_timeout_ms) noexcept;

// A connect with call_timeout: the library's waits for any socket of this thread are cut at
// deadline until the connect is over (end_connect_deadline: true when a wait was cut).
void begin_connect_deadline(std::int64_t deadline_ns) noexcept;
bool end_connect_deadline() noexcept;

// Installs the wait hook on a client handle of a connection opened with call_timeout. Does not
// raise.
void install_call_deadline(MYSQL *client) noexcept;

// Marks the start of a call of conn's family; a count an earlier call left high (it ended by an
// error) is settled first. Raises: Lua's memory error (before anything is counted).
// receiver: the record at argument 1.
inline void enter_call(lua_State *L, ConnectionRecord *conn, const void *receiver) {
  CallState &calls = conn->calls;
  if (calls.running != 0 || calls.thread != L ||
      (calls.thread_ref != LUA_NOREF && !noted_thread_is(L, calls))) {
    enter_call_slowly(L, conn);
    return;
  }
  calls.receiver = receiver;  // the main thread, noted by an earlier call
  calls.running = 1;
  if (conn->call_timeout_ms != 0) arm_call_deadline(conn);
}

// Marks the end of the call enter_call began; the last one carries out what was left to it (the
// connection's release, statement handles that waited, the deadline). Does not raise.
inline void leave_call(lua_State *L, ConnectionRecord *conn) noexcept {
  CallState &calls = conn->calls;
  if (calls.exchanging == calls.running) calls.exchanging = 0;
  if (calls.running > 1) {
    --calls.running;
    return;
  }
  calls.running = 0;
  if (calls.release_due || conn->async.deferred != nullptr || conn->call_deadline_ns != 0)
    settle_calls(L, conn);
}

// Whether a call of conn's family is running now (a count left high by an error is settled).
// Does not raise.
bool call_runs(lua_State *L, ConnectionRecord *conn) noexcept;

void clear_call_state(CallState &calls) noexcept;

// Whether a running call of conn's family has receiver as its receiver (a method of it is on
// the stack). Does not raise.
bool call_uses(lua_State *L, ConnectionRecord *conn, const void *receiver) noexcept;

// The last check before a call sends its command: 0 when conn's handle may take it now and the
// call's exchange has begun; otherwise the failure the call returns (pushed: nil and a message),
// for a dropped session, a stream still to be read or another call's answer under way.
// Raises: "connection is closed" (argument 1) when conn was closed, async_busy_message's refusal
// for an asynchronous operation in flight; Lua's memory error.
int begin_exchange(lua_State *L, ConnectionRecord *conn);

// Raises message (an argument error at argument 1, as "connection is closed") after leaving the
// call, so that what a close during it left is carried out at once.
[[noreturn]] void raise_in_call(lua_State *L, ConnectionRecord *conn, const char *message);

// The call's answer is read whole: a finalizer's command may go to the handle again.
inline void end_exchange(ConnectionRecord *conn) noexcept {
  if (conn->calls.exchanging == conn->calls.running) conn->calls.exchanging = 0;
}

// The connection whose family the receiver (argument 1) belongs to, or null when it is none of
// ours or has none now. Does not raise, never allocates.
ConnectionRecord *connection_family(lua_State *L) noexcept;
ConnectionRecord *statement_family(lua_State *L) noexcept;
ConnectionRecord *cursor_family(lua_State *L) noexcept;  // a streamed cursor's

// A method as its class's table holds it: method, run as a call of family's connection.
template <lua_CFunction method, ConnectionRecord *(*family)(lua_State *) noexcept>
int guarded(lua_State *L) {
  ConnectionRecord *conn = family(L);
  if (conn == nullptr) return method(L);  // which raises the receiver's error
  enter_call(L, conn, lua_touserdata(L, 1));
  const int results = method(L);
  leave_call(L, conn);
  return results;
}

// A method that takes its receiver's record, checked once: run as a call of the connection's
// family (one closed already runs uncounted, and raises).
template <int (*method)(lua_State *, ConnectionRecord *)>
int connection_method(lua_State *L) {
  ConnectionRecord *conn = check_record<ConnectionRecord>(L, 1);
  if (conn->is_closed && !conn->calls.release_due) return method(L, conn);
  enter_call(L, conn, conn);
  const int results = method(L, conn);
  leave_call(L, conn);
  return results;
}
// A statement method that takes its receiver's record, checked once: run as a call of its
// connection's family (one without an open connection runs uncounted, and raises).
// The open statement a method checked last, or null: a loop of executes knows its receiver by
// its address, as fetch knows its cursor (noted_cursor). Every close of a statement (its __gc
// closes too) forgets it.
inline std::atomic<StatementRecord *> noted_statement{nullptr};

// Forgets st as the noted statement. Does not raise, never allocates.
inline void forget_statement(StatementRecord *st) noexcept {
  StatementRecord *expected = st;
  noted_statement.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
}

// Argument 1 as a statement, open or closed; the noted one by its address. Raises: the standard
// type error.
inline StatementRecord *check_statement_receiver(lua_State *L) {
  auto *st = static_cast<StatementRecord *>(lua_touserdata(L, 1));
  if (st != nullptr && st == noted_statement.load(std::memory_order_relaxed) &&
      lua_type(L, 1) == LUA_TUSERDATA)
    return st;
  st = check_record<StatementRecord>(L, 1);
  if (!st->is_closed) noted_statement.store(st, std::memory_order_relaxed);
  return st;
}

template <int (*method)(lua_State *, StatementRecord *)>
int statement_method(lua_State *L) {
  StatementRecord *st = check_statement_receiver(L);
  if (st->conn_ref == LUA_NOREF) return method(L, st);
  ConnectionRecord *conn = st->conn;  // kept alive by st for the whole call
  if (conn->is_closed && !conn->calls.release_due) return method(L, st);
  enter_call(L, conn, st);
  const int results = method(L, st);
  leave_call(L, conn);
  return results;
}

// The method tables' short forms, for either kind of method.
template <auto method>
constexpr lua_CFunction connection_entry() {
  if constexpr (std::is_same_v<decltype(method), lua_CFunction>)
    return guarded<method, connection_family>;
  else
    return connection_method<method>;
}
template <auto method>
constexpr lua_CFunction statement_entry() {
  if constexpr (std::is_same_v<decltype(method), lua_CFunction>)
    return guarded<method, statement_family>;
  else
    return statement_method<method>;
}
template <auto method>
inline constexpr lua_CFunction connection_call = connection_entry<method>();
template <auto method>
inline constexpr lua_CFunction statement_call = statement_entry<method>();
template <lua_CFunction method>
inline constexpr lua_CFunction cursor_call = guarded<method, cursor_family>;

// Cursor methods.
int cursor_close(lua_State *L);
int cursor_getcolnames(lua_State *L);
int cursor_getcoltypes(lua_State *L);
int cursor_fetch(lua_State *L);
int cursor_rows(lua_State *L);
int cursor_numrows(lua_State *L);
int cursor_getlasterror(lua_State *L);
int cursor_isoutparams(lua_State *L);

// Pushes one column value: nil for SQL NULL, else exactly the bytes the client delivered.
// Raises: Lua's memory error.
inline void push_column_value(lua_State *L, const char *data, unsigned long length) {
  if (data == nullptr)
    lua_pushnil(L);
  else
    lua_pushlstring(L, data, length);
}

// Typed values (typed.cpp). How a typed cursor pushes a column's values, decided once per
// result from the column's type: integers and FLOAT/DOUBLE as numbers, the rest as text.
enum ValueKind : std::uint8_t { kind_text, kind_signed, kind_unsigned, kind_real };

// The kind of a column of the given type code and flags. Does not raise.
ValueKind value_kind(unsigned int type_code, unsigned int flags) noexcept;

// For a typed cursor cur (open) at argument 1 of fetch, pushes its block of kinds at index 4
// (above the three arguments fetch reads) and returns it, making it at the first call; for
// another, pushes nothing and returns null. The block stays valid while the
// caller keeps it on the stack, whatever a finalizer closes. Raises: Lua's memory error, or
// "cursor is closed" when a finalizer closed cur while the block was made.
const std::uint8_t *push_typed_column_kinds(lua_State *L, CursorRecord *cur);
inline const std::uint8_t *push_column_kinds(lua_State *L, CursorRecord *cur) {
  return cur->typed ? push_typed_column_kinds(L, cur) : nullptr;
}

// Pushes the text value data (not NULL) of the given kind: a number when the text is one that
// the host's numbers hold exactly (an integer beyond that stays text), else the text.
// Raises: Lua's memory error.
void push_typed_value(lua_State *L, const char *data, unsigned long length, std::uint8_t kind);

// Pushes the value of column i as push_column_value does, or as its kind says when kinds is
// given. Raises: Lua's memory error.
inline void push_value(lua_State *L, const char *data, unsigned long length,
                       const std::uint8_t *kinds, int i) {
  if (kinds == nullptr || data == nullptr || kinds[i] == kind_text)
    push_column_value(L, data, length);
  else
    push_typed_value(L, data, length, kinds[i]);
}

// Which of a cursor's two column tables push_column_table pushes.
enum class ColumnTable { names, types };

// Builds both column tables of cur if needed and pushes the selected one.
// Raises: Lua's memory error.
void push_column_table(lua_State *L, CursorRecord *cur, ColumnTable which);

// Builds the names and types tables of cur from its result (which the caller keeps alive with
// begin_result_use) and, while cur is open, stores both references; leaves the names table on
// top and then the types table below it. Raises: Lua's memory error (both references then stay
// LUA_NOREF).
void build_column_info(lua_State *L, CursorRecord *cur);

// The type name of a field type code: one of ten static texts. Does not raise.
const char *column_type_name(unsigned int type_code) noexcept;

}  // namespace ostrel
