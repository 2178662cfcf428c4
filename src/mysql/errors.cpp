// SPDX-License-Identifier: MIT
// Failures of the client library: their texts, copied before anything is pushed; the error
// number and SQLSTATE that getlasterror reports; and the session dropped after a protocol error.
#include <sys/socket.h>

#include <cstring>

#include "../framework/framework.h"
#include "driver.h"

namespace ostrel {

namespace {

constexpr unsigned int malformed_answer_code = 2027;  // CR_MALFORMED_PACKET
constexpr const char malformed_answer_text[] = "Malformed packet";

// Client errors after which the library's reading of the session can no longer be trusted:
// a malformed answer, commands out of sync, a packet beyond the limit. The next answer it read
// could be one meant for an earlier statement.
bool is_protocol_error(unsigned int code) noexcept {
  switch (code) {
    case 2014:                   // CR_COMMANDS_OUT_OF_SYNC
    case 2020:                   // CR_NET_PACKET_TOO_LARGE
    case malformed_answer_code:  // also a failure the library gave no number
      return true;
    default:
      return false;
  }
}

// Copies text whole up to the size of ClientText. Does not raise.
ClientText copy_text(const char *text) noexcept {
  ClientText copy;
  copy.whole = false;
  std::size_t length = strnlen(text, sizeof copy.text - 1);
  std::memcpy(copy.text, text, length);
  copy.text[length] = '\0';
  return copy;
}

}  // namespace

void shut_session(MYSQL *client) noexcept {
  if (client == nullptr) return;  // closed already
#if defined(OSTREL_HAVE_GET_SOCKET)
  const my_socket fd = mysql_get_socket(client);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
#else
  (void)client;
#endif
}

ClientText copy_client_error(MYSQL *client) noexcept { return copy_text(mysql_error(client)); }

int return_client_error(lua_State *L, const char *message, MYSQL *client) {
  const ClientText copy = copy_client_error(client);  // before the first push
  return return_client_failure(L, message, copy.text);
}

void record_error(LastError &last, unsigned int code, const char *sqlstate) noexcept {
  last.code = code;
  std::size_t length = strnlen(sqlstate, 5);
  std::memcpy(last.sqlstate, sqlstate, length);
  while (length < 5) last.sqlstate[length++] = '0';
  last.sqlstate[5] = '\0';
}

namespace {

// Records a failure's number and SQLSTATE in last; one the library gave no number is a
// malformed answer. Does not raise.
void record_failure(LastError &last, unsigned int code, const char *sqlstate) noexcept {
  if (code == 0)
    record_error(last, malformed_answer_code, "HY000");
  else
    record_error(last, code, sqlstate != nullptr ? sqlstate : "HY000");
}

// A failure of conn's session (from the handle or one of its statements): records it in last,
// drops the session on a protocol error, and returns a copy of its text (a malformed answer the
// library gave no text is named). Does not raise.
ClientText record_session_failure(ConnectionRecord *conn, LastError &last, unsigned int code,
                                  const char *sqlstate, const char *text) noexcept {
  if (call_timed_out(conn, false)) {
    record_error(last, call_timeout_code, "HYT00");
    return call_timeout_text(conn->call_timeout_ms);
  }
  record_failure(last, code, sqlstate);
  ClientText copy = copy_text(text);
  if (copy.text[0] == '\0' && last.code == malformed_answer_code)
    std::strcpy(copy.text, malformed_answer_text);
  if (is_protocol_error(last.code)) {
    conn->dropped = drop_protocol_error;
    shut_session(conn->client);
  }
  return copy;
}

}  // namespace

void record_client_error(LastError &last, MYSQL *client) noexcept {
  record_failure(last, mysql_errno(client), mysql_sqlstate(client));
}

int push_last_error(lua_State *L, const LastError &last) {
  lua_pushinteger(L, static_cast<lua_Integer>(last.code));
  lua_pushlstring(L, last.sqlstate, 5);
  return 2;
}

ClientText record_connection_error(LastError &last, ConnectionRecord *conn) noexcept {
  return record_session_failure(conn, last, mysql_errno(conn->client),
                                mysql_sqlstate(conn->client), mysql_error(conn->client));
}

int return_connection_error(lua_State *L, ConnectionRecord *conn, const char *message) {
  const ClientText copy = record_connection_error(conn->last_error, conn);  // before the first push
  return return_client_failure(L, message, copy);
}

int return_client_failure(lua_State *L, const char *message, const ClientText &text) {
  if (!text.whole) return return_client_failure(L, message, text.text);
  lua_pushnil(L);
  lua_pushstring(L, text.text);
  return 2;
}

ClientText record_statement_error(ConnectionRecord *conn, LastError &last,
                                  MYSQL_STMT *stmt) noexcept {
  if (conn->dropped == drop_endless_results && mysql_stmt_errno(stmt) == 0) {
    // The call stopped reading "more results" after later_results_limit of them.
    record_error(last, 2027, "HY000");
    ClientText copy = copy_text(endless_results_message);
    copy.whole = true;
    return copy;
  }
  return record_session_failure(conn, last, mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt),
                                mysql_stmt_error(stmt));
}

ConnectionRecord *check_usable_connection(lua_State *L, int *returns_failure) {
  ConnectionRecord *conn = check_record<ConnectionRecord>(L, 1);
  check_usable_connection(L, conn, returns_failure);
  return conn;
}

void check_usable_connection(lua_State *L, ConnectionRecord *conn, int *returns_failure) {
  check_open(L, conn);
  if (conn->async.operation != 0) refuse_operation_in_flight(L, conn);
  *returns_failure = 0;
  if (conn->calls.exchanging != 0) {  // a finalizer's call in the middle of another's answer
    record_error(conn->last_error, commands_out_of_sync_code, "HY000");
    *returns_failure = return_failure(L, call_busy_message);
  } else if (conn->dropped)
    *returns_failure = return_failure(L, dropped_text(conn));
  else if (conn->unread != nullptr)
    *returns_failure = refuse_busy_connection(L, conn);
}

}  // namespace ostrel
