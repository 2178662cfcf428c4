// SPDX-License-Identifier: MIT
// What a connection tells about its session (getinfo, getwarnings), its reset, and every result
// of a statement text (results).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"
#include "statement.h"

namespace ostrel {

namespace {


// A text of the handle, copied (cut to the buffer) so that no push reads the handle.
template <std::size_t N>
struct FactText {
  char text[N];
  bool given;
};

template <std::size_t N>
FactText<N> copy_fact(const char *text) noexcept {
  FactText<N> copy{};
  copy.given = text != nullptr;
  if (text != nullptr) {
    const std::size_t length = strnlen(text, N - 1);
    std::memcpy(copy.text, text, length);
    copy.text[length] = '\0';
  }
  return copy;
}

// What getinfo reports, read from the handle at once: the pushes that follow may run a
// finalizer that closes the connection.
struct SessionFacts {
  FactText<128> server_version;
  FactText<256> host_info;
  FactText<128> tls_cipher;
  FactText<64> charset;
  FactText<512> info;
  unsigned long server_version_number;
  unsigned long thread_id;
  unsigned int protocol;
  unsigned int warnings;
  unsigned int status;
  bool found_rows;
};
static_assert(std::is_trivially_destructible_v<SessionFacts>);

}  // namespace

unsigned int server_status(MYSQL *client) noexcept {
#if defined(MARIADB_PACKAGE_VERSION)
  unsigned int status = 0;
  if (mariadb_get_infov(client, MARIADB_CONNECTION_SERVER_STATUS, &status)) return 0;
  return status;
#else
  return client->server_status;
#endif
}

namespace {

// While an answer is still being read (an operation in flight, a stream's rows), the info line
// of an earlier one is not read: the buffer it was in may hold the new answer.
SessionFacts read_facts(const ConnectionRecord *conn) noexcept {
  MYSQL *client = conn->client;
  const bool answer_pending = conn->async.operation != 0 || conn->unread != nullptr;
  SessionFacts facts;
  facts.server_version = copy_fact<128>(mysql_get_server_info(client));
  facts.host_info = copy_fact<256>(mysql_get_host_info(client));
  facts.tls_cipher = copy_fact<128>(mysql_get_ssl_cipher(client));
  facts.charset = copy_fact<64>(mysql_character_set_name(client));
  facts.info = copy_fact<512>(answer_pending ? nullptr : mysql_info(client));
  facts.server_version_number = mysql_get_server_version(client);
  facts.thread_id = mysql_thread_id(client);
  facts.protocol = mysql_get_proto_info(client);
  facts.warnings = mysql_warning_count(client);
  facts.status = server_status(client);
  facts.found_rows = conn->found_rows != 0;
  return facts;
}

template <std::size_t N>
void set_text_field(lua_State *L, const char *name, const FactText<N> &value) {
  if (!value.given) return;
  lua_pushstring(L, value.text);
  lua_setfield(L, -2, name);
}

void set_number_field(lua_State *L, const char *name, std::uint64_t value) {
  push_count(L, value);
  lua_setfield(L, -2, name);
}

void set_flag_field(lua_State *L, const char *name, bool value) {
  lua_pushboolean(L, value ? 1 : 0);
  lua_setfield(L, -2, name);
}

// The registry key of the class of result lists: the address of this text.
constexpr const char result_list_class[] = "Ostrel result list";

}  // namespace

void free_result_list(ResultList *list) noexcept {
  for (std::size_t i = 0; i < list->count; ++i) {
    if (list->entries[i].result != nullptr) mysql_free_result(list->entries[i].result);
    std::free(list->entries[i].rows);
  }
  std::free(list->entries);
  list->entries = nullptr;
  list->count = 0;
  list->capacity = 0;
}

namespace {

int result_list_gc(lua_State *L) {
  free_result_list(static_cast<ResultList *>(lua_touserdata(L, 1)));
  return 0;
}

}  // namespace

bool append_result(ResultList *list, const ResultEntry &entry) noexcept {
  if (list->no_memory) {
    if (entry.result != nullptr) mysql_free_result(entry.result);
    std::free(entry.rows);
    return false;
  }
  if (list->count == list->capacity) {
    const std::size_t capacity = list->capacity == 0 ? 8 : 2 * list->capacity;
    void *grown = std::realloc(list->entries, capacity * sizeof(ResultEntry));
    if (grown == nullptr) {
      if (entry.result != nullptr) mysql_free_result(entry.result);
      std::free(entry.rows);
      list->no_memory = true;
      return false;
    }
    list->entries = static_cast<ResultEntry *>(grown);
    list->capacity = capacity;
  }
  list->entries[list->count++] = entry;
  return true;
}

namespace {

// Reads every result of the statement just sent on client into list, up to the first failure,
// and reads and drops the rest when there is no memory to keep them. Returns the message of the
// failure (its error is then the client's current one), or null. Calls no Lua, does not raise.
const char *read_results(ConnectionRecord *conn, ResultList *list) noexcept {
  MYSQL *client = conn->client;
  for (unsigned long later = 0;; ++later) {
    ResultEntry entry{nullptr, mysql_field_count(client), 0, nullptr, false};
    if (entry.column_count == 0) {
      entry.affected = mysql_affected_rows(client);
    } else {
      entry.result = mysql_store_result(client);
      if (entry.result == nullptr) return retrieve_failed_message;
    }
    if (!append_result(list, entry))
      return discard_more_results(conn) ? nullptr : execute_failed_message;
    if (!mysql_more_results(client)) return nullptr;
    if (later == later_results_limit) {
      // A server that keeps flagging more: the rest need not come (as discard_more_results).
      conn->dropped = drop_endless_results;
      shut_session(client);
      return endless_results_message;
    }
    if (mysql_next_result(client) > 0) return execute_failed_message;
  }
}

// The slots of the table conn:results hands out, its iterator's first upvalue.
constexpr const char results_count_key[] = "n";
constexpr const char results_failure_key[] = "failure";
constexpr const char results_code_key[] = "code";
constexpr const char results_sqlstate_key[] = "sqlstate";
constexpr const char results_statement_key[] = "statement";

// The iterator conn:results returns: (state, i) -> i + 1, the result after the i-th | nothing
// after the last; raises the failure of the statement that followed the last result delivered,
// setting the connection's getlasterror (a statement's, for stmt:results) to it again.
// Upvalues: the table of results, the connection or the statement.
int next_result_step(lua_State *L) {
  const lua_Integer i = luaL_optinteger(L, 2, 0);
  lua_getfield(L, lua_upvalueindex(1), results_count_key);
  const lua_Integer count = lua_tointeger(L, -1);
  if (i >= 0 && i < count) {
    lua_pushinteger(L, i + 1);
    lua_rawgeti(L, lua_upvalueindex(1), static_cast<int>(i + 1));
    return 2;
  }
  lua_getfield(L, lua_upvalueindex(1), results_failure_key);
  if (i < count || lua_isnil(L, -1)) return 0;
  lua_getfield(L, lua_upvalueindex(1), results_statement_key);
  const bool statement = lua_toboolean(L, -1) != 0;
  lua_getfield(L, lua_upvalueindex(1), results_code_key);
  lua_getfield(L, lua_upvalueindex(1), results_sqlstate_key);
  const lua_Integer code = lua_tointeger(L, -2);
  const char *sqlstate = lua_tostring(L, -1);
  void *receiver = lua_touserdata(L, lua_upvalueindex(2));
  if (receiver != nullptr && sqlstate != nullptr) {
    // (a record begins with is_closed)
    if (statement) {
      auto *st = static_cast<StatementRecord *>(receiver);
      if (!st->is_closed) record_error(st->last_error, static_cast<unsigned int>(code), sqlstate);
    } else {
      auto *conn = static_cast<ConnectionRecord *>(receiver);
      if (!conn->is_closed) record_error(conn->last_error, static_cast<unsigned int>(code), sqlstate);
    }
  }
  lua_pop(L, 3);
  return lua_error(L);  // the message, as it is
}

}  // namespace

// conn:getinfo() -> a table of facts about the session; never talks to the server, so it also
// answers while an operation is in flight or a stream's rows are coming.
int connection_getinfo(lua_State *L) {
  ConnectionRecord *conn = check_open_connection(L);
  lua_settop(L, 1);
  lua_createtable(L, 0, 12);
  // The allocation may have run a finalizer that closed conn.
  if (conn->is_closed) raise_in_call(L, conn, connection_closed_message);
  const SessionFacts facts = read_facts(conn);
  set_text_field(L, "server_version", facts.server_version);
  set_number_field(L, "server_version_number", facts.server_version_number);
  set_number_field(L, "thread_id", facts.thread_id);
  set_text_field(L, "host_info", facts.host_info);
  set_number_field(L, "protocol", facts.protocol);
  set_text_field(L, "tls_cipher", facts.tls_cipher);
  set_text_field(L, "charset", facts.charset);
  set_flag_field(L, "in_transaction", (facts.status & SERVER_STATUS_IN_TRANS) != 0);
  set_flag_field(L, "autocommit", (facts.status & SERVER_STATUS_AUTOCOMMIT) != 0);
  set_text_field(L, "info", facts.info);
  set_number_field(L, "warnings", facts.warnings);
  set_flag_field(L, "affected_rows_found", facts.found_rows);
  return 1;
}

// conn:getwarnings() -> { {level=, code=, message=}, ... } for the last statement | nil, message
int connection_getwarnings(lua_State *L) {
  int refused = 0;
  ConnectionRecord *conn = check_usable_connection(L, &refused);
  if (refused) return refused;

  // The list and the owner of the warnings' result come before the handle is used.
  lua_settop(L, 1);
  lua_newtable(L);                        // conn list
  CursorRecord *cur = reserve_cursor(L);  // conn list mt cur holder
  ResultHolder *holder = cur->holder;
  if (int refused_now = begin_exchange(L, conn)) return refused_now;  // what a finalizer did
  if (warnings_to_ask(conn) == 0) {  // nothing to ask the server for
    record_success(conn->last_error);
    lua_settop(L, 2);
    return 1;
  }
  constexpr const char sql[] = "SHOW WARNINGS";
  if (mysql_real_query(conn->client, sql, sizeof sql - 1) != 0)
    return return_connection_error(L, conn, execute_failed_message);
  MYSQL_RES *result = mysql_store_result(conn->client);
  if (result == nullptr) return return_connection_error(L, conn, retrieve_failed_message);
  holder->result = result;  // from here on the holder's finaliser frees it
  record_success(conn->last_error);
  // The rows live in the stored result, which the holder on the stack keeps whatever a
  // finalizer closes; each row's lengths are read before the next row is taken.
  int count = 0;
  const bool whole = mysql_num_fields(result) >= 3;
  while (MYSQL_ROW row = whole ? mysql_fetch_row(result) : nullptr) {
    const unsigned long *lengths = mysql_fetch_lengths(result);
    lua_createtable(L, 0, 3);  // conn list mt cur holder warning
    push_column_value(L, row[0], lengths[0]);
    lua_setfield(L, -2, "level");
    lua_pushinteger(L, row[1] != nullptr ? static_cast<lua_Integer>(std::strtoll(row[1], nullptr, 10))
                                         : 0);
    lua_setfield(L, -2, "code");
    push_column_value(L, row[2], lengths[2]);
    lua_setfield(L, -2, "message");
    lua_rawseti(L, 2, ++count);
  }
  holder->result = nullptr;
  mysql_free_result(result);
  lua_settop(L, 2);
  return 1;
}

unsigned int warnings_to_ask(const ConnectionRecord *conn) noexcept {
  const unsigned int count = mysql_warning_count(conn->client);
  const std::uint32_t code = conn->last_error.code;
  const bool server_error = code != 0 && (code < 2000 || code >= 3000);  // 2000s: the client's
  return count == 0 && server_error ? 1 : count;
}

void note_session_reset(ConnectionRecord *conn) noexcept { ++conn->resets; }

int refuse_reset_statement(lua_State *L, StatementRecord *st) {
  if (st->resets == st->conn->resets) return 0;
  record_error(st->last_error, 2056, "HY000");  // CR_STMT_CLOSED
  return return_failure(L, statement_reset_message);
}

// conn:reset() -> true | nil, message: the session as a new login's, the login kept.
int connection_reset(lua_State *L) {
  int refused = 0;
  ConnectionRecord *conn = check_usable_connection(L, &refused);
  if (refused) return refused;
  detach_connection_rows(conn);  // the reset voids the statements' stored results
  if (mysql_reset_connection(conn->client) != 0)
    return return_connection_error(L, conn, reset_failed_message);
  note_session_reset(conn);  // the client library detached the statements' handles
  record_success(conn->last_error);
  lua_pushboolean(L, 1);
  return 1;
}

// conn:results(sql) -> iterator, nil, 0: for i, result in conn:results(sql) do ... end, each
// result a cursor (stored) or an affected-row count, in order. Every result is read before it
// returns, so the connection is ready for the next statement whenever the loop ends. A failed
// statement is raised by the step after the results before it; a connection that cannot take
// the text raises at once.
int connection_results(lua_State *L) {
  int refused = 0;
  ConnectionRecord *conn = check_usable_connection(L, &refused);
  std::size_t length = 0;
  const char *statement = luaL_checklstring(L, 2, &length);
  if (refused) return lua_error(L);  // the message on top
  lua_settop(L, 2);

  // The owner of the results comes before the text is sent.
  ResultList *list = push_result_list(L);  // conn sql list
  if (begin_exchange(L, conn) != 0) return lua_error(L);  // what a finalizer did (the message)
  const char *failure = execute_failed_message;
  if (mysql_real_query(conn->client, statement, length) == 0)
    failure = read_results(conn, list);
  return push_results_iterator(L, conn, 3, failure);
}

ResultList *push_result_list(lua_State *L) {
  auto *list = static_cast<ResultList *>(lua_newuserdata(L, sizeof(ResultList)));
  *list = ResultList{nullptr, 0, 0, false};
  lua_pushlightuserdata(L, const_cast<char *>(result_list_class));
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_setmetatable(L, -2);
  return list;
}

namespace {

// The iterator of conn:results and stmt:results (its receiver at receiver_index, its connection
// at conn_index) for the list at list_index, all of whose results were read: the cursors are made
// from the list, and a failure (its message, text and error) is kept for the step after the
// last result. Raises: Lua's memory error; the no-memory failure of the list.
int push_iterator(lua_State *L, int receiver_index, int conn_index, int list_index,
                  const char *failure, const ClientText &text, const LastError &error,
                  bool statement) {
  auto *list = static_cast<ResultList *>(lua_touserdata(L, list_index));
  // The handle is done with: from here on a finalizer may do as it likes. Each stored result
  // goes from the list to its cursor with no allocation between; each copied one is copied
  // into its cursor's block, and freed, with none between either.
  lua_newtable(L);  // t
  const int t = lua_gettop(L);
  for (std::size_t i = 0; i < list->count; ++i) {
    ResultEntry &entry = list->entries[i];
    if (entry.rows != nullptr) {
      CursorRecord *cur = reserve_cursor_block(L);  // t mt cur
      const std::size_t size = entry.rows->size;
      auto *rows = static_cast<StatementRows *>(lua_newuserdata(L, size));  // t mt cur rows
      std::memcpy(static_cast<void *>(rows), entry.rows, size);
      std::free(entry.rows);
      entry.rows = nullptr;
      cur->holder = &rows->holder;
      cur->statement_rows = rows;
      cur->out_params = entry.out_params ? 1 : 0;
      new_cursor(L, cur, conn_index, nullptr, rows->column_count);  // t mt cur
      lua_remove(L, -2);                                             // t cur
    } else if (entry.result == nullptr) {
      push_count(L, entry.affected);
    } else {
      CursorRecord *cur = reserve_cursor(L);  // t mt cur holder
      MYSQL_RES *result = entry.result;
      entry.result = nullptr;
      new_cursor(L, cur, conn_index, result, entry.column_count);  // t mt cur
      lua_remove(L, -2);                                          // t cur
    }
    lua_rawseti(L, t, static_cast<int>(i + 1));
  }
  push_count(L, static_cast<std::uint64_t>(list->count));
  lua_setfield(L, t, results_count_key);
  const bool no_memory = list->no_memory;
  free_result_list(list);
  if (no_memory) {  // the client's memory, not Lua's: the results were read and dropped
    lua_pushliteral(L, "Ostrel: no memory to keep the results; they were read and dropped");
    return lua_error(L);
  }
  if (failure != nullptr) {
    lua_pushinteger(L, static_cast<lua_Integer>(error.code));
    lua_setfield(L, t, results_code_key);
    lua_pushlstring(L, error.sqlstate, 5);
    lua_setfield(L, t, results_sqlstate_key);
    if (std::strcmp(failure, endless_results_message) == 0)  // (a text of its own)
      (void)return_failure(L, endless_results_message);  // t nil message
    else
      (void)return_client_failure(L, failure, text);  // t nil message
    lua_setfield(L, t, results_failure_key);
    lua_pop(L, 1);
  }
  if (statement) {
    lua_pushboolean(L, 1);
    lua_setfield(L, t, results_statement_key);
  }
  lua_pushvalue(L, receiver_index);          // t receiver
  lua_pushcclosure(L, next_result_step, 2);  // step
  lua_pushnil(L);
  lua_pushinteger(L, 0);
  return 3;
}

}  // namespace

int push_results_iterator(lua_State *L, ConnectionRecord *conn, int list_index,
                          const char *failure) {
  auto *list = static_cast<ResultList *>(lua_touserdata(L, list_index));
  ClientText text{};
  LastError error{};
  // (the texts of driver.h are one copy per file: the session's drop tells this failure)
  const bool endless = failure != nullptr && conn->dropped == drop_endless_results;
  if (endless) {
    record_error(conn->last_error, 2027, "HY000");  // CR_MALFORMED_PACKET, as discard_more_results
    error = conn->last_error;
  } else if (failure != nullptr) {
    text = record_connection_error(conn->last_error, conn);  // before anything is pushed
    error = conn->last_error;
  } else if (!list->no_memory) {
    record_success(conn->last_error);
  }
  return push_iterator(L, 1, 1, list_index, failure, text, error, false);
}

int push_statement_results_iterator(lua_State *L, StatementRecord *st, int st_index,
                                    int conn_index, int list_index, const char *failure,
                                    const ClientText &text) {
  const LastError error = st->last_error;
  return push_iterator(L, st_index, conn_index, list_index, failure, text, error, true);
}

void define_result_list_class(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(result_list_class));  // key
  lua_rawget(L, LUA_REGISTRYINDEX);                                 // mt?
  const bool defined = lua_istable(L, -1);
  lua_pop(L, 1);
  if (defined) return;
  lua_pushlightuserdata(L, const_cast<char *>(result_list_class));  // key
  lua_createtable(L, 0, 1);                                         // key mt
  lua_pushcfunction(L, result_list_gc);                             // key mt gc
  lua_setfield(L, -2, "__gc");                                      // key mt
  lua_rawset(L, LUA_REGISTRYINDEX);                                 //
}

}  // namespace ostrel
