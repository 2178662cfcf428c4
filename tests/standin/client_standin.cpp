// SPDX-License-Identifier: MIT
// The stand-in's client functions: the mysql_* entry points the module calls, with the client
// library's own declarations (mysql.h) so that every signature matches, playing the Script.
#include "client_standin.h"

#include <cstring>
#include <memory>

#include <mysql.h>

namespace standin {

namespace {

// What a MYSQL * from mysql_init really points to; handle_of casts it back. It keeps the outcome
// of the last call: mysql_real_query fills the fields from a scripted statement, mysql_next_result
// moves them on to the later results, and the mysql_error family reads the error text, where empty
// means success.
struct Handle {
  std::string error;  // the text mysql_error returns
  Statement current;
  // mysql_next_result advances this before the result is stored, so the result now being read sits
  // at next_following - 1. Equal to following.size() means nothing more comes.
  std::size_t next_following = 0;  // index into current.following
  bool at_first_result = true;
  // 0 means the current result has no rows to store; mysql_store_result then returns null without
  // setting an error.
  unsigned int field_count = 0;
  std::uint64_t affected_rows = 0;
};

// What a MYSQL_RES * really points to. It owns every byte the caller can reach: field names point
// into names, row pointers into values. The vectors must not change once make_result has filled
// them, or those pointers would dangle; they last until mysql_free_result.
struct Result {
  std::vector<std::string> names;
  std::vector<MYSQL_FIELD> fields;
  std::vector<std::vector<std::string>> values;  // row by row; a NULL is an empty entry
  std::vector<std::vector<char *>> rows;          // the MYSQL_ROW arrays, into values
  std::vector<std::vector<unsigned long>> lengths;
  // Only the addresses of these marks matter. The extra one stands for the end: with 3 rows there
  // are 4 marks, so a position taken after the last fetch (next_row 3) still points at a real
  // element.
  std::vector<MYSQL_ROWS> positions;  // rows.size() + 1 marks: what mysql_row_tell hands out
  std::uint64_t reported_rows = 0;
  std::size_t next_row = 0;
};

// A statement handle: the query's '?' counted as its parameters, and the scripted statement
// its last execution took.
struct StatementHandle {
  Handle *connection;
  std::string error;
  unsigned long param_count = 0;
  Statement current;
  unsigned int field_count = 0;
  std::uint64_t affected_rows = 0;
  // Set by mysql_stmt_store_result; while false, mysql_stmt_fetch answers MYSQL_NO_DATA.
  bool stored = false;
  std::size_t next_row = 0;  // the row the next fetch takes
  std::size_t next_following = 0;  // the later result the next mysql_stmt_next_result takes
  // Copies of the caller's bind structures. The buffers they point to stay the caller's and must
  // still exist at every fetch.
  std::vector<MYSQL_BIND> binds;
};

// One script for all connections and statements: mysql_real_query and mysql_stmt_execute take from
// the same queue, in the order they are called. Neither it nor the counters below have a lock, so
// calls must not overlap between threads.
Script the_script;
// Raised when an object is created and lowered when it is freed, so a test can tell that all was
// released when they are back at 0.
long handles = 0;
long results = 0;
long statements = 0;

Handle *handle_of(MYSQL *client) { return reinterpret_cast<Handle *>(client); }
StatementHandle *statement_of(MYSQL_STMT *stmt) { return reinterpret_cast<StatementHandle *>(stmt); }
Result *result_of(MYSQL_RES *result) { return reinterpret_cast<Result *>(result); }

// A status call (commit, rollback, ...): 0, or nonzero with the handle's error set to text.
int status_of(MYSQL *client, const std::string &text) {
  // Empty text also clears an earlier error, so after a success mysql_errno is 0 again.
  handle_of(client)->error = text;
  return text.empty() ? 0 : 1;
}

// Builds a result that shares nothing with the script: all strings are copied first, and pointers
// into them are taken only afterwards. The caller owns it and releases it with mysql_free_result.
MYSQL_RES *make_result(const std::vector<Column> &columns, const std::vector<Row> &rows,
                       std::optional<std::uint64_t> reported_rows) {
  auto *result = new Result;
  result->names.reserve(columns.size());
  for (const Column &column : columns) {
    result->names.push_back(column.name);
    // Zeroed first, so the members not set here read as 0 or null.
    MYSQL_FIELD field{};
    field.type = static_cast<enum_field_types>(column.type);
    field.length = column.length;
    field.flags = column.flags;
    field.name_length = static_cast<unsigned int>(column.name.size());
    result->fields.push_back(field);
  }
  // Taken only once names is complete: a vector that grows moves its strings, and a short string
  // keeps its characters inside the moved object.
  for (std::size_t i = 0; i < columns.size(); ++i)
    result->fields[i].name = result->names[i].data();
  result->values.resize(rows.size());
  result->rows.resize(rows.size());
  result->lengths.resize(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // A NULL still gets an entry, so that column c has the same index in the row and in its copy.
    for (const auto &value : rows[r]) result->values[r].push_back(value.value_or(""));
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      // NULL is decided from the scripted row, because the copy holds an empty string for both
      // NULL and ''. A row of "ab", NULL, '' gives a pointer to "ab", a null pointer and a pointer
      // to "", with lengths 2, 0, 0.
      result->rows[r].push_back(rows[r][c] ? result->values[r][c].data() : nullptr);
      result->lengths[r].push_back(static_cast<unsigned long>(result->values[r][c].size()));
    }
  }
  result->positions.resize(rows.size() + 1);
  // A script can report a row count that differs from the rows it holds; fetching still goes by
  // the rows.
  result->reported_rows = reported_rows.value_or(rows.size());
  ++results;
  return reinterpret_cast<MYSQL_RES *>(result);
}

}  // namespace

Script &script() { return the_script; }

// Leaves the open-object counters alone: what is still open stays counted.
void reset() { the_script = Script(); }

long open_handles() { return handles; }
long open_results() { return results; }
long open_statements() { return statements; }

}  // namespace standin

using standin::handle_of;
using standin::result_of;
using standin::statement_of;
using standin::the_script;

extern "C" {

MYSQL *STDCALL mysql_init(MYSQL *) {
  if (the_script.init_fails) return nullptr;
  ++standin::handles;
  return reinterpret_cast<MYSQL *>(new standin::Handle);
}

int STDCALL mysql_options(MYSQL *, enum mysql_option, const void *) { return 0; }

MYSQL *STDCALL mysql_real_connect(MYSQL *client, const char *, const char *, const char *,
                                  const char *, unsigned int, const char *, unsigned long) {
  // A failed connect returns null but keeps the Handle, so the caller can still read mysql_error
  // and must still call mysql_close.
  handle_of(client)->error = the_script.connect_error;
  return the_script.connect_error.empty() ? client : nullptr;
}

// Null is ignored and not counted. Results are separate objects and outlive the connection until
// they are freed.
void STDCALL mysql_close(MYSQL *client) {
  if (client == nullptr) return;
  delete handle_of(client);
  --standin::handles;
}

// The pointer leads into the handle's own string, so it holds only until a later call changes the
// error or closes the handle.
const char *STDCALL mysql_error(MYSQL *client) { return handle_of(client)->error.c_str(); }

// Every scripted failure is the server's "unknown error", 1105 "HY000".
unsigned int STDCALL mysql_errno(MYSQL *client) {
  return handle_of(client)->error.empty() ? 0 : 1105;
}

const char *STDCALL mysql_sqlstate(MYSQL *client) {
  return handle_of(client)->error.empty() ? "00000" : "HY000";
}

my_socket STDCALL mysql_get_socket(MYSQL *) { return -1; }

const char *STDCALL mysql_get_ssl_cipher(MYSQL *) { return nullptr; }

// Plays the next scripted statement whatever the query text says; with an empty queue it plays a
// default-constructed Statement.
int STDCALL mysql_real_query(MYSQL *client, const char *, unsigned long) {
  standin::Handle *handle = handle_of(client);
  handle->current = standin::Statement();
  if (!the_script.statements.empty()) {
    handle->current = the_script.statements.front();
    the_script.statements.pop_front();
  }
  handle->next_following = 0;
  handle->at_first_result = true;
  handle->error = handle->current.error;
  handle->field_count = static_cast<unsigned int>(handle->current.columns.size());
  handle->affected_rows = handle->current.affected_rows;
  if (!handle->current.error.empty()) {
    // After a failed statement mysql_more_results must answer 0, so its scripted later results are
    // dropped.
    handle->current.following.clear();
    handle->field_count = 0;
    return 1;
  }
  return 0;
}

unsigned int STDCALL mysql_field_count(MYSQL *client) { return handle_of(client)->field_count; }

MYSQL_RES *STDCALL mysql_store_result(MYSQL *client) {
  standin::Handle *handle = handle_of(client);
  // Cleared first so that the caller can tell two null returns apart: no error means there was no
  // result set, an error means storing it failed.
  handle->error.clear();
  if (handle->field_count == 0) return nullptr;
  if (handle->at_first_result) {
    const standin::Statement &statement = handle->current;
    if (!statement.store_error.empty()) {
      handle->error = statement.store_error;
      return nullptr;
    }
    return standin::make_result(statement.columns, statement.rows, statement.reported_rows);
  }
  // The index is at least 1 here: at_first_result turns false only in mysql_next_result, which has
  // already stepped past this entry. When that call met an error, field_count is 0 and the
  // function returned above.
  const standin::FollowingResult &following = handle->current.following[handle->next_following - 1];
  if (following.store_fails) {
    handle->error = "the following result could not be stored";
    return nullptr;
  }
  // Every later result set looks the same: one column "following" and one row holding "1".
  return standin::make_result({{"following", MYSQL_TYPE_LONG, 11}}, {{std::string("1")}},
                              std::nullopt);
}

// A stream plays the same script: the rows are all there, handed out one by one.
MYSQL_RES *STDCALL mysql_use_result(MYSQL *client) { return mysql_store_result(client); }

my_ulonglong STDCALL mysql_affected_rows(MYSQL *client) { return handle_of(client)->affected_rows; }

my_bool STDCALL mysql_more_results(MYSQL *client) {
  standin::Handle *handle = handle_of(client);
  return handle->next_following < handle->current.following.size() ? 1 : 0;
}

// Returns 0 when a later result is ready, 1 when it is an error and -1 when none is left. With two
// successful entries in following, the calls give 0, 0, -1 while next_following goes 1, 2, 2.
int STDCALL mysql_next_result(MYSQL *client) {
  standin::Handle *handle = handle_of(client);
  if (handle->next_following >= handle->current.following.size()) return -1;
  const standin::FollowingResult &following = handle->current.following[handle->next_following++];
  handle->at_first_result = false;
  handle->error = following.error;
  if (!following.error.empty()) {
    handle->next_following = handle->current.following.size();  // nothing more comes
    handle->field_count = 0;
    return 1;
  }
  // A result scripted to fail at storing must also announce a column; otherwise mysql_store_result
  // would return before it reaches the store_fails check.
  handle->field_count = following.has_rows || following.store_fails ? 1 : 0;
  handle->affected_rows = 0;
  return 0;
}

my_ulonglong STDCALL mysql_num_rows(MYSQL_RES *result) { return result_of(result)->reported_rows; }

// The returned array belongs to the result and stays valid after further fetches. At the end
// next_row stops moving, so repeated calls keep returning null.
MYSQL_ROW STDCALL mysql_fetch_row(MYSQL_RES *result) {
  standin::Result *res = result_of(result);
  if (res->next_row >= res->rows.size()) return nullptr;
  return res->rows[res->next_row++].data();
}

MYSQL_ROW_OFFSET STDCALL mysql_row_tell(MYSQL_RES *result) {
  standin::Result *res = result_of(result);
  return &res->positions[res->next_row];
}

// The offset must come from mysql_row_tell or mysql_row_seek on the same result, since its
// distance from the first mark is the row index. Going back from the end of 3 rows to the mark of
// index 2 returns mark 3, and the next fetch gives the last row again.
MYSQL_ROW_OFFSET STDCALL mysql_row_seek(MYSQL_RES *result, MYSQL_ROW_OFFSET offset) {
  standin::Result *res = result_of(result);
  MYSQL_ROW_OFFSET previous = &res->positions[res->next_row];
  res->next_row = static_cast<std::size_t>(offset - res->positions.data());
  return previous;
}

// Lengths of the row fetched last, which is the one before next_row; null before the first fetch.
unsigned long *STDCALL mysql_fetch_lengths(MYSQL_RES *result) {
  standin::Result *res = result_of(result);
  if (res->next_row == 0) return nullptr;
  return res->lengths[res->next_row - 1].data();
}

MYSQL_FIELD *STDCALL mysql_fetch_fields(MYSQL_RES *result) {
  return result_of(result)->fields.data();
}

void STDCALL mysql_free_result(MYSQL_RES *result) {
  if (result == nullptr) return;
  delete result_of(result);
  --standin::results;
}

my_bool STDCALL mysql_commit(MYSQL *client) {
  return static_cast<my_bool>(standin::status_of(client, the_script.commit_error));
}

my_bool STDCALL mysql_rollback(MYSQL *client) {
  return static_cast<my_bool>(standin::status_of(client, the_script.rollback_error));
}

my_bool STDCALL mysql_autocommit(MYSQL *client, my_bool) {
  return static_cast<my_bool>(standin::status_of(client, the_script.autocommit_error));
}

// Escapes only the quote and the backslash: enough to show the text went through. With
// escape_error scripted it answers as MySQL's library does under NO_BACKSLASH_ESCAPES: -1.
unsigned long STDCALL mysql_real_escape_string(MYSQL *client, char *to, const char *from,
                                               unsigned long length) {
  // The -1 becomes the largest unsigned long, so a caller must compare with that value and not
  // test for a negative one. Nothing is written to the buffer in this case.
  if (standin::status_of(client, the_script.escape_error) != 0)
    return static_cast<unsigned long>(-1);
  // The buffer needs room for 2 * length + 1 bytes: each byte may gain a backslash, and a NUL
  // follows. The 4 bytes of it's become the 5 of it\'s, and 5 is returned, without the NUL.
  unsigned long out = 0;
  for (unsigned long i = 0; i < length; ++i) {
    if (from[i] == '\'' || from[i] == '\\') to[out++] = '\\';
    to[out++] = from[i];
  }
  to[out] = '\0';
  return out;
}

my_ulonglong STDCALL mysql_insert_id(MYSQL *) { return the_script.insert_id; }

int STDCALL mysql_ping(MYSQL *client) { return standin::status_of(client, the_script.ping_error); }

// What getinfo reads: fixed facts of a session that said nothing more.
char *STDCALL mysql_get_server_info(MYSQL *) { return const_cast<char *>("10.11.0-standin"); }
unsigned long STDCALL mysql_get_server_version(MYSQL *) { return 101100; }
char *STDCALL mysql_get_host_info(MYSQL *) { return const_cast<char *>("stand-in via script"); }
unsigned int STDCALL mysql_get_proto_info(MYSQL *) { return 10; }
unsigned long STDCALL mysql_thread_id(MYSQL *) { return 1; }
const char *STDCALL mysql_character_set_name(MYSQL *) { return "utf8mb4"; }
const char *STDCALL mysql_info(MYSQL *) { return nullptr; }
unsigned int STDCALL mysql_warning_count(MYSQL *) { return 0; }
my_bool mariadb_get_infov(MYSQL *, enum mariadb_value, void *arg, ...) {
  *static_cast<unsigned int *>(arg) = SERVER_STATUS_AUTOCOMMIT;
  return 0;
}

// Has no scripted failure: it succeeds and clears the handle's error.
int STDCALL mysql_reset_connection(MYSQL *client) { return standin::status_of(client, ""); }

int STDCALL mysql_set_character_set(MYSQL *client, const char *) {
  return standin::status_of(client, the_script.charset_error);
}

MYSQL_STMT *STDCALL mysql_stmt_init(MYSQL *client) {
  if (the_script.stmt_init_fails) {
    // Without a statement handle there is no place of its own for the error, so it goes to the
    // connection and is read with mysql_error.
    handle_of(client)->error = "Out of memory.";
    return nullptr;
  }
  auto *statement = new standin::StatementHandle;
  statement->connection = handle_of(client);
  ++standin::statements;
  return reinterpret_cast<MYSQL_STMT *>(statement);
}

int STDCALL mysql_stmt_prepare(MYSQL_STMT *stmt, const char *query, unsigned long length) {
  standin::StatementHandle *statement = statement_of(stmt);
  statement->error = the_script.prepare_error;
  if (!statement->error.empty()) return 1;
  // Counted afresh at each prepare. Every '?' byte counts, wherever it stands in the query: VALUES
  // (?, ?) gives 2.
  statement->param_count = 0;
  for (unsigned long i = 0; i < length; ++i)
    if (query[i] == '?') ++statement->param_count;
  return 0;
}

unsigned long STDCALL mysql_stmt_param_count(MYSQL_STMT *stmt) {
  return statement_of(stmt)->param_count;
}

my_bool STDCALL mysql_stmt_bind_param(MYSQL_STMT *, MYSQL_BIND *) { return 0; }

my_bool STDCALL mysql_stmt_attr_set(MYSQL_STMT *, enum enum_stmt_attr_type, const void *) {
  return 0;
}

// Takes the next entry from the queue shared with mysql_real_query and resets the reading state,
// so a statement can be executed again. The binds of an earlier execution stay until
// mysql_stmt_bind_result replaces them.
int STDCALL mysql_stmt_execute(MYSQL_STMT *stmt) {
  standin::StatementHandle *statement = statement_of(stmt);
  statement->current = standin::Statement();
  if (!the_script.statements.empty()) {
    statement->current = the_script.statements.front();
    the_script.statements.pop_front();
  }
  statement->error = statement->current.error;
  statement->stored = false;
  statement->next_row = 0;
  statement->next_following = 0;
  statement->field_count = static_cast<unsigned int>(statement->current.columns.size());
  statement->affected_rows = statement->current.affected_rows;
  if (!statement->error.empty()) {
    statement->field_count = 0;
    return 1;
  }
  return 0;
}

unsigned int STDCALL mysql_stmt_field_count(MYSQL_STMT *stmt) {
  return statement_of(stmt)->field_count;
}

unsigned long long STDCALL mysql_stmt_affected_rows(MYSQL_STMT *stmt) {
  return statement_of(stmt)->affected_rows;
}

int STDCALL mysql_stmt_store_result(MYSQL_STMT *stmt) {
  standin::StatementHandle *statement = statement_of(stmt);
  // On failure stored stays as mysql_stmt_execute left it, false, so no rows can be fetched.
  statement->error = statement->current.store_error;
  if (!statement->error.empty()) return 1;
  statement->stored = true;
  statement->next_row = 0;
  return 0;
}

unsigned long long STDCALL mysql_stmt_num_rows(MYSQL_STMT *stmt) {
  const standin::Statement &current = statement_of(stmt)->current;
  return current.reported_rows.value_or(current.rows.size());
}

MYSQL_RES *STDCALL mysql_stmt_result_metadata(MYSQL_STMT *stmt) {
  standin::StatementHandle *statement = statement_of(stmt);
  if (statement->field_count == 0) return nullptr;
  // Carries the columns but no rows. It counts as an open result like any other and needs its own
  // mysql_free_result.
  return standin::make_result(statement->current.columns, {}, std::nullopt);
}

my_bool STDCALL mysql_stmt_bind_result(MYSQL_STMT *stmt, MYSQL_BIND *binds) {
  standin::StatementHandle *statement = statement_of(stmt);
  // Reads field_count entries from the caller's array, so it has to follow the execution that sets
  // this count.
  statement->binds.assign(binds, binds + statement->field_count);
  return 0;
}

// Copies a value into bind from offset on as the client library does for a text bind: as much
// as fits, the whole length reported, a truncation flagged.
static bool fetch_into(MYSQL_BIND &bind, const std::optional<std::string> &value,
                       unsigned long offset) {
  // For a NULL only the is_null flag is written; buffer, length and error keep their old contents,
  // so the caller must look at is_null first.
  if (bind.is_null != nullptr) *bind.is_null = value ? 0 : 1;
  if (!value) return false;
  const unsigned long length = static_cast<unsigned long>(value->size());
  // The comparison guards the unsigned subtraction, which would wrap for an offset past the end.
  // For "abcdef" and a 4-byte buffer, offset 0 copies 4 bytes, reports length 6 and flags
  // truncation; offset 4 leaves a rest of 2, copies both and flags none.
  const unsigned long rest = offset < length ? length - offset : 0;
  const unsigned long copied = rest < bind.buffer_length ? rest : bind.buffer_length;
  if (copied > 0) std::memcpy(bind.buffer, value->data() + offset, copied);
  if (bind.length != nullptr) *bind.length = length;
  const bool truncated = rest > bind.buffer_length;
  if (bind.error != nullptr) *bind.error = truncated ? 1 : 0;
  return truncated;
}

int STDCALL mysql_stmt_fetch(MYSQL_STMT *stmt) {
  standin::StatementHandle *statement = statement_of(stmt);
  if (!statement->stored || statement->next_row >= statement->current.rows.size())
    return MYSQL_NO_DATA;
  const standin::Row &row = statement->current.rows[statement->next_row++];
  bool truncated = false;
  for (std::size_t i = 0; i < statement->binds.size() && i < row.size(); ++i)
    truncated = fetch_into(statement->binds[i], row[i], 0) || truncated;
  return truncated ? MYSQL_DATA_TRUNCATED : 0;
}

// Reads a column of the row fetched last again without moving on, so a caller told of truncation
// can use a larger buffer or a later offset. It returns 0 even if the value is cut again; that
// shows only in the bind's error flag.
int STDCALL mysql_stmt_fetch_column(MYSQL_STMT *stmt, MYSQL_BIND *bind, unsigned int column,
                                    unsigned long offset) {
  standin::StatementHandle *statement = statement_of(stmt);
  if (statement->next_row == 0 || column >= statement->field_count) return 1;
  fetch_into(*bind, statement->current.rows[statement->next_row - 1][column], offset);
  return 0;
}

void STDCALL mysql_stmt_data_seek(MYSQL_STMT *stmt, unsigned long long offset) {
  // Sets the index of the row the next fetch takes; 0 starts over. mysql_stmt_fetch_column follows
  // the new position too, and fails at 0 until a row is fetched.
  statement_of(stmt)->next_row = static_cast<std::size_t>(offset);
}

my_bool STDCALL mysql_stmt_free_result(MYSQL_STMT *stmt) {
  // The rows stay in current, but fetches answer MYSQL_NO_DATA until the result is stored again.
  statement_of(stmt)->stored = false;
  return 0;
}

my_bool STDCALL mysql_stmt_more_results(MYSQL_STMT *stmt) {
  const standin::StatementHandle *statement = statement_of(stmt);
  return statement->next_following < statement->current.following.size() ? 1 : 0;
}

// A later result of a statement: its error, or a count (a statement's later result sets are
// not played).
int STDCALL mysql_stmt_next_result(MYSQL_STMT *stmt) {
  standin::StatementHandle *statement = statement_of(stmt);
  if (statement->next_following >= statement->current.following.size()) return -1;
  const standin::FollowingResult &following =
      statement->current.following[statement->next_following++];
  statement->error = following.error;
  // These resets keep the rows and count of the previous result from being read as part of this
  // one.
  statement->stored = false;
  statement->field_count = 0;
  statement->affected_rows = 0;
  if (!following.error.empty()) {
    statement->next_following = statement->current.following.size();  // nothing more comes
    return 1;
  }
  return 0;
}

unsigned int STDCALL mysql_stmt_errno(MYSQL_STMT *stmt) {
  const standin::StatementHandle *statement = statement_of(stmt);
  if (statement->error.empty()) return 0;
  // A scripted error_code replaces the general 1105, but only while there is an error text;
  // without one the answer is 0.
  return statement->current.error_code != 0 ? statement->current.error_code : 1105;
}

const char *STDCALL mysql_stmt_error(MYSQL_STMT *stmt) { return statement_of(stmt)->error.c_str(); }

const char *STDCALL mysql_stmt_sqlstate(MYSQL_STMT *stmt) {
  return statement_of(stmt)->error.empty() ? "00000" : "HY000";
}

// Null is accepted and not counted. Only the statement goes; the connection it was made from stays
// open.
my_bool STDCALL mysql_stmt_close(MYSQL_STMT *stmt) {
  if (stmt == nullptr) return 0;
  delete statement_of(stmt);
  --standin::statements;
  return 0;
}

unsigned int STDCALL mysql_num_fields(MYSQL_RES *result) {
  return static_cast<unsigned int>(result_of(result)->fields.size());
}

}  // extern "C"
