// SPDX-License-Identifier: MIT
// Lua values bound to a statement's markers: one set of arguments per execute, or one row per
// run for executemany, whose rows go in batches through array binding where the client library
// and the server offer it.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"
#include "statement.h"

namespace ostrel {

ParamKind bind_parameter(lua_State *L, int idx, MYSQL_BIND &bind, ParamValue &value,
                         unsigned long &length) noexcept {
  std::size_t text_length = 0;
  const ParamKind kind = parameter_kind(L, idx, &value, &text_length);
  std::memset(&bind, 0, sizeof bind);
  switch (kind) {
    case ParamKind::integer:
    case ParamKind::unsigned_integer:
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &value;
      bind.is_unsigned = kind == ParamKind::unsigned_integer;
      break;
    case ParamKind::real:
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &value;
      break;
    case ParamKind::text:
      // Sent whole, zero bytes included, as conn:execute sends its statement.
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char *>(value.text);
      length = static_cast<unsigned long>(text_length);
      bind.buffer_length = length;
      bind.length = &length;
      break;
    default:
      bind.buffer_type = MYSQL_TYPE_NULL;
      break;
  }
  return kind;
}

namespace {

// The number of values of the row table at row: its field n when it has one (the key at
// n_key), else its length. Raises: the argument error for a field n that is not a count.
int row_size(lua_State *L, int row, int n_key, int position) {
  lua_pushvalue(L, n_key);
  lua_rawget(L, row);  // n?
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    const std::size_t length = raw_length(L, row);
    return length > INT_MAX ? INT_MAX : static_cast<int>(length);
  }
  if (lua_type(L, -1) == LUA_TNUMBER) {
    const double n = static_cast<double>(lua_tonumber(L, -1));
    if (n >= 0 && n <= INT_MAX && n == std::floor(n)) {
      lua_pop(L, 1);
      return static_cast<int>(n);
    }
  }
  luaL_argerror(L, 2, lua_pushfstring(L, row_size_message, position));
  return 0;
}

// Checks every row of the table at rows (total of them) against st before anything is sent:
// each a table of one value per marker, each value of a kind a parameter takes. Raises: the
// argument error naming the first row that fails.
void check_rows(lua_State *L, const StatementRecord *st, int rows, int total, int n_key) {
  const int wanted = static_cast<int>(st->param_count);
  for (int r = 1; r <= total; ++r) {
    lua_rawgeti(L, rows, r);  // row
    const int row = lua_gettop(L);
    if (!lua_istable(L, row))
      luaL_argerror(L, 2, lua_pushfstring(L, row_type_message, r, luaL_typename(L, row)));
    const int size = row_size(L, row, n_key, r);
    if (size != wanted) luaL_argerror(L, 2, lua_pushfstring(L, row_count_message, r, wanted, size));
    for (int i = 1; i <= size; ++i) {
      lua_rawgeti(L, row, i);  // row value
      if (parameter_kind(L, -1, nullptr, nullptr) == ParamKind::unsupported)
        luaL_argerror(L, 2, lua_pushfstring(L, row_value_message, r, i, luaL_typename(L, -1)));
      lua_pop(L, 1);  // row
    }
    lua_pop(L, 1);
  }
}

// Pushes the failure of row first (or of the batch first..last) of executemany; the
// statement's error is recorded and copied before anything is pushed. Raises: Lua's memory
// error.
int return_rows_error(lua_State *L, StatementRecord *st, std::uint64_t first, std::uint64_t last) {
  const ClientText text = record_statement_error(st->conn, st->last_error, st->stmt);
  discard_statement_results(st->conn, st->stmt);
  char message[sizeof batch_failed_message + 2 * 20];
  if (first == last)
    std::snprintf(message, sizeof message, row_failed_message,
                  static_cast<unsigned long long>(first));
  else
    std::snprintf(message, sizeof message, batch_failed_message,
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
  return return_client_failure(L, message, text);
}

// After a run of the statement: the affected rows of one without a result set, added to
// *affected; a result set is read and dropped, as are further results. False on a failure.
// Does not raise.
bool finish_run(ConnectionRecord *conn, MYSQL_STMT *stmt, std::uint64_t *affected) noexcept {
  if (mysql_stmt_field_count(stmt) == 0) {
    *affected += mysql_stmt_affected_rows(stmt);
  } else if (mysql_stmt_store_result(stmt) != 0) {
    return false;
  }
  return discard_statement_results(conn, stmt);
}

// Runs st once per row first..total of the table at rows, binding through its parameters
// block. Returns 0 with the affected rows added to *affected, or 2 after pushing the failure
// of the row that failed. Raises: Lua's memory error (only in pushing the failure).
int run_rows(lua_State *L, StatementRecord *st, int rows, int first, int total,
             std::uint64_t *affected) {
  MYSQL_STMT *stmt = st->stmt;
  const auto count = static_cast<int>(st->param_count);
  for (int r = first; r <= total; ++r) {
    if (count > 0) {
      MYSQL_BIND *binds = param_binds(st->params);
      ParamValue *values = param_values(st->params);
      unsigned long *lengths = param_lengths(st->params);
      ++st->params->writes;
      lua_rawgeti(L, rows, r);  // row: it keeps its strings alive while the statement runs
      for (int i = 0; i < count; ++i) {
        lua_rawgeti(L, -1, i + 1);  // row value
        bind_parameter(L, -1, binds[i], values[i], lengths[i]);
        lua_pop(L, 1);
      }
      lua_pop(L, 1);
      if (mysql_stmt_bind_param(stmt, binds) != 0) return return_rows_error(L, st, r, r);
    }
    if (mysql_stmt_execute(stmt) != 0 || !finish_run(st->conn, stmt, affected))
      return return_rows_error(L, st, static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(r));
  }
  return 0;
}

#if defined(OSTREL_HAVE_ARRAY_BINDING)

// The most rows, and about the most bytes, one batch of executemany sends: well inside the
// smallest packet limit a server that takes batches has by default.
constexpr std::size_t batch_rows_limit = 1000;
constexpr std::size_t batch_bytes_limit = std::size_t{1} << 20;

// The size executemany counts a value as in a batch: what it adds to the request, about.
std::size_t value_bytes(ParamKind kind, std::size_t length) noexcept {
  if (kind == ParamKind::null) return 1;
  if (kind == ParamKind::text) return 1 + 9 + length;
  return 1 + 8;
}

// True when the server runs a statement once per row of an array of parameters in one round
// trip (MariaDB's bulk execution). Does not raise.
bool server_takes_batches(MYSQL *client) noexcept {
  unsigned long capabilities = 0;  // the extended ones, shifted down by 32 bits
  if (mariadb_get_infov(client, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &capabilities))
    return false;
  return (capabilities & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

constexpr unsigned int unsupported_in_batches = 1295;  // ER_UNSUPPORTED_PS

// The block rows are copied into for the client library's column-wise array binding: count
// binds, each column's kind and NULL flag for the batch being bound, where each column's arrays
// are, then for each parameter rows values (numbers, or strings' addresses), lengths,
// indicators and kinds. A batch is bound from any row on.
struct CopyBlock {
  std::uint32_t count;
  std::uint32_t rows;
};

struct CopiedColumn {
  char *values;
  unsigned long *lengths;
  char *indicators;
  ParamKind *kinds;
};

constexpr std::size_t copied_column_size(std::size_t rows) noexcept {
  return aligned(rows * sizeof(ParamValue)) + aligned(rows * sizeof(unsigned long)) +
         2 * aligned(rows);
}

constexpr std::size_t copy_header_size(std::uint32_t count) noexcept {
  return aligned(sizeof(CopyBlock)) + count * aligned(sizeof(MYSQL_BIND)) + aligned(2 * count) +
         count * aligned(sizeof(CopiedColumn));
}

constexpr std::size_t copy_block_size(std::uint32_t count, std::size_t rows) noexcept {
  return copy_header_size(count) + count * copied_column_size(rows);
}

MYSQL_BIND *copy_binds(CopyBlock *block) noexcept {
  return block_part<MYSQL_BIND>(block, aligned(sizeof(CopyBlock)));
}

// count kinds, then count NULL flags, of the batch being bound.
ParamKind *batch_kinds(CopyBlock *block) noexcept {
  return block_part<ParamKind>(block, aligned(sizeof(CopyBlock)) +
                                          block->count * aligned(sizeof(MYSQL_BIND)));
}

CopiedColumn *copied_columns(CopyBlock *block) noexcept {
  return block_part<CopiedColumn>(block, aligned(sizeof(CopyBlock)) +
                                             block->count * aligned(sizeof(MYSQL_BIND)) +
                                             aligned(2 * block->count));
}

// Sets up a new block for count parameters and up to rows rows. Does not raise.
void prepare_copy_block(CopyBlock *block, std::uint32_t count, std::size_t rows) noexcept {
  block->count = count;
  block->rows = static_cast<std::uint32_t>(rows);
  CopiedColumn *columns = copied_columns(block);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t at = copy_header_size(count) + i * copied_column_size(rows);
    columns[i].values = block_part<char>(block, at);
    at += aligned(rows * sizeof(ParamValue));
    columns[i].lengths = block_part<unsigned long>(block, at);
    at += aligned(rows * sizeof(unsigned long));
    columns[i].indicators = block_part<char>(block, at);
    columns[i].kinds = block_part<ParamKind>(block, at + aligned(rows));
  }
}

// Copies n rows of the table at rows, from row first on, into the block (at 0 to n - 1),
// checking each as it goes (18 bytes a value: about what the rows table itself holds). Strings are not copied: their rows keep them alive, and nothing
// runs before the last batch is sent. Raises: the argument error naming the first row that
// cannot be sent.
void copy_rows(lua_State *L, CopyBlock *block, int rows, int first, int n, int n_key) {
  const auto count = static_cast<int>(block->count);
  const CopiedColumn *columns = copied_columns(block);
  for (int k = 0; k < n; ++k) {
    const int r = first + k;
    lua_rawgeti(L, rows, r);  // row
    const int row = lua_gettop(L);
    if (!lua_istable(L, row))
      luaL_argerror(L, 2, lua_pushfstring(L, row_type_message, r, luaL_typename(L, row)));
    const int size = row_size(L, row, n_key, r);
    if (size != count) luaL_argerror(L, 2, lua_pushfstring(L, row_count_message, r, count, size));
    for (int i = 0; i < count; ++i) {
      lua_rawgeti(L, row, i + 1);  // row value
      ParamValue value;
      value.integer = 0;
      std::size_t length = 0;
      const ParamKind kind = parameter_kind(L, -1, &value, &length);
      if (kind == ParamKind::unsupported)
        luaL_argerror(L, 2, lua_pushfstring(L, row_value_message, r, i + 1, luaL_typename(L, -1)));
      lua_pop(L, 1);  // row
      const CopiedColumn &column = columns[i];
      column.kinds[k] = kind;
      if (kind == ParamKind::null) {
        column.indicators[k] = STMT_INDICATOR_NULL;
      } else {
        column.indicators[k] = STMT_INDICATOR_NONE;
        if (kind == ParamKind::text) {
          reinterpret_cast<const char **>(column.values)[k] = value.text;
          column.lengths[k] = static_cast<unsigned long>(length);
        } else {
          std::memcpy(column.values + k * sizeof(ParamValue), &value, sizeof value);
        }
      }
    }
    lua_pop(L, 1);
  }
}

// Binds the batch of rows start to end - 1 of the block, whose kinds it works out first: each
// column's kind, and whether it holds a NULL. Does not raise.
void bind_batch(CopyBlock *block, int start, int end) noexcept {
  const std::uint32_t count = block->count;
  ParamKind *kinds = batch_kinds(block);
  auto *has_null = reinterpret_cast<std::uint8_t *>(kinds + count);
  const CopiedColumn *columns = copied_columns(block);
  MYSQL_BIND *binds = copy_binds(block);
  for (std::uint32_t i = 0; i < count; ++i) {
    kinds[i] = ParamKind::null;
    has_null[i] = 0;
    for (int k = start; k < end; ++k) {
      if (columns[i].kinds[k] == ParamKind::null)
        has_null[i] = 1;
      else
        kinds[i] = columns[i].kinds[k];
    }
    MYSQL_BIND &bind = binds[i];
    std::memset(&bind, 0, sizeof bind);
    bind.buffer = columns[i].values + static_cast<std::size_t>(start) * sizeof(ParamValue);
    switch (kinds[i]) {
      case ParamKind::integer:
      case ParamKind::unsigned_integer:
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.is_unsigned = kinds[i] == ParamKind::unsigned_integer;
        break;
      case ParamKind::real:
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        break;
      case ParamKind::text:
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = reinterpret_cast<const char **>(columns[i].values) + start;
        bind.length = columns[i].lengths + start;
        break;
      default:
        bind.buffer_type = MYSQL_TYPE_NULL;
        break;
    }
    if (has_null[i]) bind.u.indicator = columns[i].indicators + start;  // without, all are sent
  }
}

// The end of the batch that starts at row start of the n rows in the block: the rows from
// start on with one kind per column (NULLs aside), within the limits. Does not raise.
int batch_end(CopyBlock *block, int start, int n) noexcept {
  const std::uint32_t count = block->count;
  ParamKind *kinds = batch_kinds(block);
  const CopiedColumn *columns = copied_columns(block);
  std::size_t bytes = 0;
  int k = start;
  for (; k < n && static_cast<std::size_t>(k - start) < batch_rows_limit; ++k) {
    std::size_t row_bytes = 0;
    bool fits = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      const ParamKind kind = columns[i].kinds[k];
      row_bytes += value_bytes(kind, kind == ParamKind::text ? columns[i].lengths[k] : 0);
      if (k == start || kinds[i] == ParamKind::null)
        kinds[i] = kind;
      else if (kind != ParamKind::null && kind != kinds[i])
        fits = false;
    }
    if (k > start && (!fits || bytes + row_bytes > batch_bytes_limit)) break;
    bytes += row_bytes;
  }
  return k;
}

// Sends the n rows of the block in batches; first is the number of the block's row 0. Returns
// 0 with the affected rows added to *affected; 2 after pushing the failure of the batch that
// failed; or -1 when the server takes no batch of this statement (nothing was run). Raises:
// Lua's memory error (only in pushing the failure).
int send_copied(lua_State *L, StatementRecord *st, CopyBlock *block, int first, int n,
                std::uint64_t *affected) {
  MYSQL_STMT *stmt = st->stmt;
  unsigned int no_array = 0;
  for (int start = 0; start < n;) {
    const int end = batch_end(block, start, n);
    bind_batch(block, start, end);
    auto size = static_cast<unsigned int>(end - start);
    const bool sent = mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) == 0 &&
                      mysql_stmt_bind_param(stmt, copy_binds(block)) == 0 &&
                      mysql_stmt_execute(stmt) == 0;
    if (!sent && first == 1 && start == 0 && mysql_stmt_errno(stmt) == unsupported_in_batches) {
      mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &no_array);
      return -1;
    }
    if (!sent || !finish_run(st->conn, stmt, affected)) {
      mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &no_array);
      return return_rows_error(L, st, static_cast<std::uint64_t>(first + start),
                               static_cast<std::uint64_t>(first + end - 1));
    }
    start = end;
  }
  mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &no_array);  // execute binds single values again
  return 0;
}

// executemany in batches, for the total rows of the table at rows (n_key: the key "n"): every
// row is copied (and so checked) before the first batch is sent. The block is made before any
// row is read, so that no finalizer runs between the check of a row and the last batch sent.
// Returns 0 with the affected rows added to *affected; 2 after pushing a failure; -1 when the
// server takes no batch of the statement (the rows were all checked, nothing was run). Raises:
// the argument error of a row that cannot be sent, "statement is closed" and the like after
// the block's allocation, Lua's memory error.
int run_batches(lua_State *L, StatementRecord *st, int rows, int total, int n_key,
                std::uint64_t *affected) {
  const std::uint32_t count = st->param_count;
  const auto all = static_cast<std::size_t>(total);
  if (all > (static_cast<std::size_t>(-1) >> 2) / count / copied_column_size(1))
    luaL_argerror(L, 2, too_many_rows_message);
  auto *block = static_cast<CopyBlock *>(lua_newuserdata(L, copy_block_size(count, all)));
  prepare_copy_block(block, count, all);
  recheck_in_call(L, st, st->executions);
  copy_rows(L, block, rows, 1, total, n_key);
  const std::uint32_t serial = ++st->executions;
  if (const int refused = begin_statement_exchange(L, st, serial)) return refused;
  return send_copied(L, st, block, 1, total, affected);
}

#endif

}  // namespace

// stmt:executemany(rows) -> total affected-row count | nil, message
int statement_executemany(lua_State *L, StatementRecord *st) {
  check_statement_connection(L, st);
  luaL_checktype(L, 2, LUA_TTABLE);
  if (st->conn->async.operation != 0) refuse_operation_in_flight(L, st->conn);
  if (const int reset = refuse_reset_statement(L, st)) return reset;
  lua_settop(L, 2);
  const std::size_t length = raw_length(L, 2);
  if (length > INT_MAX) luaL_argerror(L, 2, too_many_rows_message);
  const int total = static_cast<int>(length);
  lua_pushliteral(L, "n");  // the key of a row's count, at 3
  // (which may have run a finalizer: the checks below read nothing but the record until
  // begin_statement_exchange, and a close during this call leaves the handle in place)
  recheck_in_call(L, st, st->executions);

  std::uint64_t affected = 0;
  int outcome = -1;
  bool checked = false;
#if defined(OSTREL_HAVE_ARRAY_BINDING)
  if (st->param_count > 0 && total > 1 && server_takes_batches(st->conn->client)) {
    outcome = run_batches(L, st, 2, total, 3, &affected);
    checked = true;
  }
#endif
  if (outcome < 0) {
    if (!checked) {
      check_rows(L, st, 2, total, 3);
      const std::uint32_t serial = ++st->executions;
      if (const int refused = begin_statement_exchange(L, st, serial)) return refused;
    }
    outcome = run_rows(L, st, 2, 1, total, &affected);
  }
  if (outcome > 0) return outcome;
  record_success(st->last_error);
  push_count(L, affected);
  return 1;
}

}  // namespace ostrel
