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

void bind_parameter(lua_State *L, int idx, MYSQL_BIND &bind, ParamValue &value,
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
  discard_statement_results(st->stmt);
  char message[sizeof batch_failed_message + 2 * 20];
  if (first == last)
    std::snprintf(message, sizeof message, row_failed_message,
                  static_cast<unsigned long long>(first));
  else
    std::snprintf(message, sizeof message, batch_failed_message,
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
  return return_client_failure(L, message, text.text);
}

// After a run of the statement: the affected rows of one without a result set, added to
// *affected; a result set is read and dropped, as are further results. False on a failure.
// Does not raise.
bool finish_run(MYSQL_STMT *stmt, std::uint64_t *affected) noexcept {
  if (mysql_stmt_field_count(stmt) == 0) {
    *affected += mysql_stmt_affected_rows(stmt);
  } else if (mysql_stmt_store_result(stmt) != 0) {
    return false;
  }
  return discard_statement_results(stmt);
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
      lua_rawgeti(L, rows, r);  // row: it keeps its strings alive while the statement runs
      for (int i = 0; i < count; ++i) {
        lua_rawgeti(L, -1, i + 1);  // row value
        bind_parameter(L, -1, binds[i], values[i], lengths[i]);
        lua_pop(L, 1);
      }
      lua_pop(L, 1);
      if (mysql_stmt_bind_param(stmt, binds) != 0) return return_rows_error(L, st, r, r);
    }
    if (mysql_stmt_execute(stmt) != 0 || !finish_run(stmt, affected))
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

// The block a batch is bound from: count binds; the kinds of each column in the batch, those of
// the row being added, and whether the batch has a NULL in the column; where each column's
// arrays are; then for each parameter rows
// values (a number, or a string's address), rows lengths and rows indicators: the client
// library's column-wise array binding.
struct BatchBlock {
  std::uint32_t count;
  std::uint32_t rows;
};

struct BatchColumn {
  char *values;
  unsigned long *lengths;
  char *indicators;
};

constexpr std::size_t batch_column_size(std::size_t rows) noexcept {
  return aligned(rows * sizeof(ParamValue)) + aligned(rows * sizeof(unsigned long)) +
         aligned(rows);
}

constexpr std::size_t batch_header_size(std::uint32_t count) noexcept {
  return aligned(sizeof(BatchBlock)) + count * aligned(sizeof(MYSQL_BIND)) + aligned(3 * count) +
         count * aligned(sizeof(BatchColumn));
}

constexpr std::size_t batch_block_size(std::uint32_t count, std::size_t rows) noexcept {
  return batch_header_size(count) + count * batch_column_size(rows);
}

MYSQL_BIND *batch_binds(BatchBlock *block) noexcept {
  return block_part<MYSQL_BIND>(block, aligned(sizeof(BatchBlock)));
}

// count for the batch, count for the row, then count flags: a NULL in the batch's column
ParamKind *batch_kinds(BatchBlock *block) noexcept {
  return block_part<ParamKind>(block, aligned(sizeof(BatchBlock)) +
                                          block->count * aligned(sizeof(MYSQL_BIND)));
}

BatchColumn *batch_columns(BatchBlock *block) noexcept {
  return block_part<BatchColumn>(block, aligned(sizeof(BatchBlock)) +
                                            block->count * aligned(sizeof(MYSQL_BIND)) +
                                            aligned(3 * block->count));
}

// Sets up a new batch block for count parameters and up to rows rows. Does not raise.
void prepare_batch_block(BatchBlock *block, std::uint32_t count, std::size_t rows) noexcept {
  block->count = count;
  block->rows = static_cast<std::uint32_t>(rows);
  BatchColumn *columns = batch_columns(block);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t start = batch_header_size(count) + i * batch_column_size(rows);
    columns[i].values = block_part<char>(block, start);
    columns[i].lengths =
        block_part<unsigned long>(block, start + aligned(rows * sizeof(ParamValue)));
    columns[i].indicators = block_part<char>(
        block, start + aligned(rows * sizeof(ParamValue)) + aligned(rows * sizeof(unsigned long)));
  }
}

// Fills the batch block with the rows from *next on that can share one batch (the same kind
// of value in each column, NULLs aside, within the limits) and advances *next past them.
// Returns how many. Does not raise (the rows were checked).
std::uint32_t fill_batch(lua_State *L, BatchBlock *block, int rows, int *next, int total) {
  const std::uint32_t count = block->count;
  ParamKind *kinds = batch_kinds(block);
  ParamKind *row_kinds = kinds + count;
  auto *has_null = reinterpret_cast<std::uint8_t *>(row_kinds + count);
  const BatchColumn *columns = batch_columns(block);
  std::uint32_t taken = 0;
  std::size_t bytes = 0;
  while (*next <= total && taken < block->rows) {
    // The row's values go into place at once; they count only once the whole row fits.
    lua_rawgeti(L, rows, *next);  // row
    std::size_t row_bytes = 0;
    bool fits = true;
    for (std::uint32_t i = 0; i < count && fits; ++i) {
      lua_rawgeti(L, -1, static_cast<int>(i) + 1);  // row value
      ParamValue value;
      value.integer = 0;
      std::size_t length = 0;
      const ParamKind kind = parameter_kind(L, -1, &value, &length);
      lua_pop(L, 1);  // row: it keeps the strings alive, and nothing runs before the batch is sent
      row_kinds[i] = kind;
      row_bytes += value_bytes(kind, length);
      if (taken > 0 && kind != ParamKind::null && kinds[i] != ParamKind::null && kind != kinds[i]) {
        fits = false;
      } else if (kind == ParamKind::null) {
        columns[i].indicators[taken] = STMT_INDICATOR_NULL;
      } else {
        columns[i].indicators[taken] = STMT_INDICATOR_NONE;
        if (kind == ParamKind::text) {
          reinterpret_cast<const char **>(columns[i].values)[taken] = value.text;
          columns[i].lengths[taken] = static_cast<unsigned long>(length);
        } else {
          std::memcpy(columns[i].values + taken * sizeof(ParamValue), &value, sizeof value);
        }
      }
    }
    lua_pop(L, 1);
    if (taken > 0 && (!fits || bytes + row_bytes > batch_bytes_limit)) break;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (taken == 0) has_null[i] = 0;
      if (taken == 0 || row_kinds[i] != ParamKind::null) kinds[i] = row_kinds[i];
      if (row_kinds[i] == ParamKind::null) has_null[i] = 1;
    }
    bytes += row_bytes;
    ++taken;
    ++*next;
  }
  MYSQL_BIND *binds = batch_binds(block);
  for (std::uint32_t i = 0; i < count; ++i) {
    MYSQL_BIND &bind = binds[i];
    std::memset(&bind, 0, sizeof bind);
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
        bind.length = columns[i].lengths;
        break;
      default:
        bind.buffer_type = MYSQL_TYPE_NULL;
        break;
    }
    bind.buffer = columns[i].values;
    if (has_null[i]) bind.u.indicator = columns[i].indicators;  // without, every value is sent
  }
  return taken;
}

// Sends the rows of the table at rows in batches, through the batch block at block_index.
// Returns 0 with the affected rows added to *affected; 2 after pushing the failure of the batch
// that failed; or -1 when the server takes no batch of this statement (nothing was run).
// Raises: Lua's memory error (only in pushing the failure).
int run_batches(lua_State *L, StatementRecord *st, int rows, int total, int block_index,
                std::uint64_t *affected) {
  auto *block = static_cast<BatchBlock *>(lua_touserdata(L, block_index));
  MYSQL_STMT *stmt = st->stmt;
  int next = 1;
  unsigned int no_array = 0;
  while (next <= total) {
    const int first = next;
    unsigned int size = fill_batch(L, block, rows, &next, total);
    if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) != 0 ||
        mysql_stmt_bind_param(stmt, batch_binds(block)) != 0 || mysql_stmt_execute(stmt) != 0) {
      const bool refused = first == 1 && mysql_stmt_errno(stmt) == unsupported_in_batches;
      if (refused) {
        mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &no_array);
        return -1;
      }
      const int failure = return_rows_error(L, st, static_cast<std::uint64_t>(first),
                                            static_cast<std::uint64_t>(next - 1));
      mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &no_array);
      return failure;
    }
    if (!finish_run(stmt, affected)) {
      mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &no_array);
      return return_rows_error(L, st, static_cast<std::uint64_t>(first),
                               static_cast<std::uint64_t>(next - 1));
    }
  }
  mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &no_array);  // execute binds single values again
  return 0;
}

#endif

}  // namespace

// stmt:executemany(rows) -> total affected-row count | nil, message
int statement_executemany(lua_State *L) {
  StatementRecord *st = check_statement_connection(L);
  luaL_checktype(L, 2, LUA_TTABLE);
  lua_settop(L, 2);
  const std::size_t length = raw_length(L, 2);
  if (length > INT_MAX) luaL_argerror(L, 2, too_many_rows_message);
  const int total = static_cast<int>(length);
  lua_pushliteral(L, "n");  // the key of a row's count, at 3
  bool batches = false;
#if defined(OSTREL_HAVE_ARRAY_BINDING)
  // Every allocation comes before the rows are checked: none may run a finalizer between the
  // check and the last batch sent, which read the same values.
  if (st->param_count > 0 && total > 1 && server_takes_batches(st->conn->client)) {
    const std::size_t rows = static_cast<std::size_t>(total) < batch_rows_limit
                                 ? static_cast<std::size_t>(total)
                                 : batch_rows_limit;
    auto *block = static_cast<BatchBlock *>(
        lua_newuserdata(L, batch_block_size(st->param_count, rows)));  // at 4
    prepare_batch_block(block, st->param_count, rows);
    recheck_statement(L, st, st->executions);
    batches = true;
  }
#endif
  check_rows(L, st, 2, total, 3);
  if (st->conn->dropped) return return_failure(L, dropped_message);
  if (st->conn->unread != nullptr) {  // a stream still reads from the handle
    if (const int refused = refuse_busy_connection(L, st->conn)) return refused;
  }

  ++st->executions;
  std::uint64_t affected = 0;
  int outcome = -1;
#if defined(OSTREL_HAVE_ARRAY_BINDING)
  if (batches) outcome = run_batches(L, st, 2, total, 4, &affected);
#endif
  (void)batches;
  if (outcome < 0) outcome = run_rows(L, st, 2, 1, total, &affected);
  if (outcome > 0) return outcome;
  record_success(st->last_error);
  push_count(L, affected);
  return 1;
}

}  // namespace ostrel
