// SPDX-License-Identifier: MIT
// The rows of a statement's result. A cursor made by execute reads them from the statement's
// stored result as fetch asks (live rows): each column is fetched as text into the statement's
// scratch and pushed from there. What would invalidate that result while the cursor still has
// rows unread (another execute of the statement, its close or collection, its connection's close
// or reset) first copies those rows out, as text, into C memory the cursor's holder owns, from
// which fetch goes on; a cursor closed unread converts nothing. The results of a CALL (further
// results pending) and those of stmt:results are copied whole at once, into a rows block.
//
// Each column is bound as text, so the client library converts the binary values into the text
// the server would have sent. The trap: it formats FLOAT and DOUBLE to the width of the buffer,
// shortening them silently, so numbers and dates get buffers wider than any of their texts,
// while other values (whose reported length is their whole length) are fetched again whole
// when they did not fit.
//
// A fetch handing over a live row pushes from the scratch's buffers (and, for values too long
// for them, from a buffer of the rows' own, filled before anything is pushed): while it does,
// the scratch counts it as a reader, so that a finalizer's execute of the statement sets up a
// scratch of its own instead of writing into that one, and a finalizer's fetch from the same
// cursor copies the rest out instead of fetching over it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"
#include "row.h"
#include "statement.h"

namespace ostrel {

namespace {

constexpr unsigned long short_value_capacity = 64;
// The largest buffer of long values a rows header keeps for the next cursor of its statement.
constexpr std::size_t kept_long_capacity = 64 * 1024;
constexpr unsigned long longest_number_capacity = 4096;

// Fetches column `column` of the statement's current row whole, as text, into buffer (length
// bytes, what the row says the value holds): for a value longer than the scratch kept of it.
// False when the library fails or gives another length. Does not raise.
bool fetch_whole_column(MYSQL_STMT *stmt, unsigned int column, char *buffer,
                        unsigned long length) noexcept {
  MYSQL_BIND whole;
  unsigned long fetched = 0;
  my_bool is_null = 0;
  my_bool truncated = 0;
  std::memset(&whole, 0, sizeof whole);
  whole.buffer_type = MYSQL_TYPE_STRING;
  whole.buffer = buffer;
  whole.buffer_length = length;
  whole.length = &fetched;
  whole.is_null = &is_null;
  whole.error = &truncated;
  return mysql_stmt_fetch_column(stmt, &whole, column, 0) == 0 && fetched == length;
}

// The buffer a column's values are fetched into first. Does not raise.
unsigned long value_capacity(const MYSQL_FIELD &field) noexcept {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      // Formatted by the client library: wider than the widest text (ZEROFILL included).
      if (field.length >= longest_number_capacity) return longest_number_capacity;
      return field.length + 1 > short_value_capacity ? field.length + 1 : short_value_capacity;
    default:
      return short_value_capacity;
  }
}

// The parts of a scratch block for count columns.
MYSQL_BIND *scratch_binds(ResultScratch *scratch) noexcept {
  return block_part<MYSQL_BIND>(scratch, aligned(sizeof(ResultScratch)));
}

ScratchColumn *scratch_columns(ResultScratch *scratch, unsigned int count) noexcept {
  return block_part<ScratchColumn>(scratch,
                                   aligned(sizeof(ResultScratch)) + count * aligned(sizeof(MYSQL_BIND)));
}

std::size_t scratch_fixed_size(unsigned int count) noexcept {
  return aligned(sizeof(ResultScratch)) + count * (aligned(sizeof(MYSQL_BIND)) + aligned(sizeof(ScratchColumn)));
}

// The size of the scratch block for the result described by fields. Does not raise.
std::size_t scratch_size(const MYSQL_FIELD *fields, unsigned int count) noexcept {
  std::size_t size = scratch_fixed_size(count);
  for (unsigned int i = 0; i < count; ++i) size += value_capacity(fields[i]) + std::strlen(fields[i].name);
  return size;
}

// Sets up the scratch for the result described by fields: a text bind per column, and each
// column's name, type and width copied. Does not raise.
void prepare_scratch(ResultScratch *scratch, const MYSQL_FIELD *fields, unsigned int count) noexcept {
  MYSQL_BIND *binds = scratch_binds(scratch);
  ScratchColumn *columns = scratch_columns(scratch, count);
  std::size_t offset = scratch_fixed_size(count);
  for (unsigned int i = 0; i < count; ++i) {
    ScratchColumn &column = columns[i];
    column.capacity = value_capacity(fields[i]);
    column.buffer = offset;
    offset += column.capacity;
    column.name_length = static_cast<std::uint32_t>(std::strlen(fields[i].name));
    column.name = offset;
    std::memcpy(block_part<char>(scratch, offset), fields[i].name, column.name_length);
    offset += column.name_length;
    column.type = static_cast<std::uint32_t>(fields[i].type);
    column.flags = fields[i].flags;
    column.width = fields[i].length;
    column.length = 0;
    column.is_null = 0;
    column.error = 0;
    MYSQL_BIND &bind = binds[i];
    std::memset(&bind, 0, sizeof bind);
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = block_part<char>(scratch, column.buffer);
    bind.buffer_length = column.capacity;
    bind.length = &column.length;
    bind.is_null = &column.is_null;
    bind.error = &column.error;
  }
}

// What a protected allocation makes: a block of size bytes and a registry reference to it.
struct BlockRequest {
  std::size_t size;
  void *block;
  int ref;
};

int make_referenced_block(lua_State *L) {
  auto *request = static_cast<BlockRequest *>(lua_touserdata(L, 1));
  request->block = lua_newuserdata(L, request->size);
  request->ref = luaL_ref(L, LUA_REGISTRYINDEX);
  return 0;
}

// A new block of size bytes, pushed, or held by a new registry reference in *ref when ref is
// given. While the server's answer is still coming (pending: the further results of a CALL),
// the connection cannot take another command: the allocation then runs protected, and a failure
// (a memory error, or an error of a finalizer it ran) first reads and drops the rest of the
// answer, so that the connection stays usable, and is then raised again; a memory error as a
// memory error, by allocating once more. (A finalizer that closes another statement of the
// connection meanwhile finds the client library refusing to send anything: that statement is
// freed in the client, and on the server at the end of the session.) Raises: as said.
void *make_block(lua_State *L, StatementRecord *st, std::size_t size, bool pending, int *ref) {
  BlockRequest request{size, nullptr, LUA_NOREF};
  if (!pending) {
    request.block = lua_newuserdata(L, size);
    if (ref != nullptr) *ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return request.block;
  }
  if (const int status = protected_call(L, make_referenced_block, &request); status != 0) {
    if (!st->is_closed && !st->conn->is_closed) discard_statement_results(st->conn, st->stmt);
    if (status == LUA_ERRMEM) {
      lua_newuserdata(L, size);  // error block: still short of memory, this raises
      lua_pop(L, 1);             // error
    }
    lua_error(L);
  }
  if (ref != nullptr) {
    *ref = request.ref;
  } else {
    lua_rawgeti(L, LUA_REGISTRYINDEX, request.ref);  // block
    luaL_unref(L, LUA_REGISTRYINDEX, request.ref);
  }
  return request.block;
}

// Reads and drops the rest of st's answer, then pushes the failure; the statement's error is
// copied first. Returns 2. Raises: Lua's memory error.
int return_rows_failure(lua_State *L, StatementRecord *st, const char *message) {
  const ClientText text = record_statement_error(st->conn, st->last_error, st->stmt);
  discard_statement_results(st->conn, st->stmt);
  return return_client_failure(L, message, text);
}

void write_length(char *at, std::uint32_t length) noexcept { std::memcpy(at, &length, sizeof length); }

std::uint32_t read_length(const char *at) noexcept {
  std::uint32_t length;
  std::memcpy(&length, at, sizeof length);
  return length;
}

// The first byte past the row that starts at row, of count values. Does not raise.
const char *row_end(const char *row, int count) noexcept {
  for (int i = 0; i < count; ++i) {
    const std::uint32_t length = read_length(row);
    row += sizeof length + (length == null_length ? 0 : length);
  }
  return row;
}

StatementColumn *rows_columns(StatementRows *rows) noexcept {
  return block_part<StatementColumn>(rows, aligned(sizeof(StatementRows)));
}

// A row of the block, as hand_over_row reads it: each value its 4-byte length (null_length for
// NULL), then its bytes. Taken before its values are pushed, so it stays whole whatever a
// finalizer's fetch takes meanwhile.
struct PackedRow {
  const char *start;
  const char *at;
  void rewind() noexcept { at = start; }
  void next(lua_State *, const char **data, unsigned long *length) noexcept {
    const std::uint32_t stored = read_length(at);
    at += sizeof stored;
    if (stored == null_length) {
      *data = nullptr;
      *length = 0;
      return;
    }
    *data = at;
    *length = stored;
    at += stored;
  }
  void finish(CursorRecord *c) noexcept { end_result_use(c); }
};


}  // namespace

namespace {

// The size of a rows block's header and column descriptions for count columns.
std::size_t rows_header_size(unsigned int count) noexcept {
  return aligned(sizeof(StatementRows)) + count * aligned(sizeof(StatementColumn));
}

// First pass over the stored result bound through columns, from row first on: the size of the
// rows block that holds those rows, and their count; refetch tells whether the second pass must fetch the rows again
// (the last row stays current). False on a failure (the statement's error says why).
// Does not raise.
bool measure_rows(MYSQL_STMT *stmt, const ScratchColumn *columns, unsigned int count,
                  std::uint64_t first, std::size_t *block_size, std::uint64_t *rows_counted,
                  bool *refetch_rows) noexcept {
  std::size_t names = 0;
  for (unsigned int i = 0; i < count; ++i) names += columns[i].name_length;
  std::size_t size = rows_header_size(count) + names;
  const std::uint64_t stored = mysql_stmt_num_rows(stmt);
  std::uint64_t row_count = stored > first ? stored - first : 0;
  if (first != 0) mysql_stmt_data_seek(stmt, first);
  bool refetch = row_count != 1;  // a single row need not be fetched twice
  for (std::uint64_t r = 0; r < row_count; ++r) {
    const int status = mysql_stmt_fetch(stmt);
    if (status == MYSQL_NO_DATA) {  // fewer rows than the library counted
      row_count = r;
      refetch = true;
      break;
    }
    if (status != 0 && status != MYSQL_DATA_TRUNCATED) return false;
    for (unsigned int i = 0; i < count; ++i) {
      size += sizeof(std::uint32_t);
      if (!columns[i].is_null) {
        if (columns[i].length >= null_length || size > (static_cast<std::size_t>(-1) >> 2))
          return false;
        size += columns[i].length;
      }
    }
  }
  *block_size = size;
  *rows_counted = row_count;
  *refetch_rows = refetch;
  return true;
}

// Sets a rows block's header: its counts as given, no result of its own, nothing in C memory;
// live: its rows are read from the statement as fetch asks. Does not raise.
void start_rows_header(StatementRows *rows, std::uint64_t row_count, std::size_t next,
                       std::size_t size, unsigned int count, bool live) noexcept {
  *rows = StatementRows{};  // (null pointers, zero counts)
  rows->holder.statement_rows = live ? 1 : 0;
  rows->row_count = row_count;
  rows->next = next;
  rows->size = size;
  rows->column_count = count;
}

// Writes the header and the column descriptions of the rows block rows (size bytes, for
// row_count rows of the result bound through scratch), and returns the offset of its first
// row. Does not raise.
std::size_t write_rows_header(StatementRows *rows, ResultScratch *scratch,
                              const ScratchColumn *columns, unsigned int count, std::size_t size,
                              std::uint64_t row_count) noexcept {
  start_rows_header(rows, row_count, 0, size, count, false);
  char *base = block_part<char>(rows, 0);
  StatementColumn *described = rows_columns(rows);
  std::size_t at = rows_header_size(count);
  for (unsigned int i = 0; i < count; ++i) {
    described[i].name = at;
    described[i].name_length = columns[i].name_length;
    described[i].type = columns[i].type;
    described[i].flags = columns[i].flags;
    described[i].width = columns[i].width;
    std::memcpy(base + at, block_part<char>(scratch, columns[i].name), columns[i].name_length);
    at += columns[i].name_length;
  }
  rows->next = at;
  return at;
}

// Second pass: the values of the rows from row first on, each behind its length, from offset at
// on. A single row is still in the scratch. False on a failure. Does not raise.
bool fill_rows(MYSQL_STMT *stmt, ResultScratch *scratch, const ScratchColumn *columns,
               unsigned int count, StatementRows *rows, std::size_t at, bool refetch,
               std::uint64_t first) noexcept {
  char *base = block_part<char>(rows, 0);
  const std::size_t size = rows->size;
  if (refetch) mysql_stmt_data_seek(stmt, first);
  for (std::uint64_t r = 0; r < rows->row_count; ++r) {
    const int status = refetch ? mysql_stmt_fetch(stmt) : 0;
    if (status != 0 && status != MYSQL_DATA_TRUNCATED) return false;
    for (unsigned int i = 0; i < count; ++i) {
      const ScratchColumn &column = columns[i];
      const unsigned long length = column.is_null ? 0 : column.length;
      if (at + sizeof(std::uint32_t) + length > size) return false;
      write_length(base + at, column.is_null ? null_length : static_cast<std::uint32_t>(length));
      at += sizeof(std::uint32_t);
      if (length <= column.capacity) {
        std::memcpy(base + at, block_part<char>(scratch, column.buffer), length);
      } else {
        // Longer than its buffer (only text, blobs and the like): fetched again, whole.
        if (!fetch_whole_column(stmt, i, base + at, length)) return false;
      }
      at += length;
    }
  }
  return true;
}

}  // namespace

namespace {

// A scratch of at least needed bytes in *scratch (malloc'd), grown as needed; false when there
// is no memory for it. Does not raise.
bool ensure_scratch(ResultScratch **scratch, std::size_t needed) noexcept {
  ResultScratch *current = *scratch;
  if (current != nullptr && current->size >= needed) return true;
  void *grown = std::realloc(current, needed);
  if (grown == nullptr) return false;
  current = static_cast<ResultScratch *>(grown);
  current->size = needed;
  current->layout = nullptr;
  current->readers = 0;
  *scratch = current;
  return true;
}

// The failure of a result that found no memory in C: the statement's answer is read and dropped.
// Returns 2. Raises: Lua's memory error.
int return_no_memory(lua_State *L, StatementRecord *st) {
  record_error(st->last_error, 2008, "HY000");  // CR_OUT_OF_MEMORY
  discard_statement_results(st->conn, st->stmt);
  return return_client_failure(L, retrieve_failed_message, "Out of memory");
}

}  // namespace

int push_statement_rows(lua_State *L, StatementRecord *st, std::uint32_t serial) {
  const bool pending = mysql_stmt_more_results(st->stmt) != 0;
  MYSQL_RES *metadata = mysql_stmt_result_metadata(st->stmt);
  if (metadata == nullptr) return return_rows_failure(L, st, retrieve_failed_message);
  const unsigned int count = mysql_num_fields(metadata);
  const std::size_t needed = scratch_size(mysql_fetch_fields(metadata), count);
  if (!ensure_scratch(&st->scratch, needed)) {
    mysql_free_result(metadata);
    return return_no_memory(L, st);
  }
  MYSQL_STMT *stmt = st->stmt;
  ResultScratch *scratch = st->scratch;
  prepare_scratch(scratch, mysql_fetch_fields(metadata), count);
  scratch->layout = nullptr;  // set up for this copy only
  mysql_free_result(metadata);
  if (mysql_stmt_bind_result(stmt, scratch_binds(scratch)) != 0)
    return return_rows_failure(L, st, retrieve_failed_message);

  const ScratchColumn *columns = scratch_columns(scratch, count);
  std::size_t size = 0;
  std::uint64_t row_count = 0;
  bool refetch = false;
  if (!measure_rows(stmt, columns, count, 0, &size, &row_count, &refetch))
    return return_rows_failure(L, st, retrieve_failed_message);

  auto *rows = static_cast<StatementRows *>(make_block(L, st, size, pending, nullptr));  // rows
  recheck_in_call(L, st, serial);
  if (st->scratch != scratch) {  // (never: nothing but this call sets the scratch up now)
    lua_pop(L, 1);
    return return_rows_failure(L, st, retrieve_failed_message);
  }
  const std::size_t at = write_rows_header(rows, scratch, columns, count, size, row_count);
  if (!fill_rows(stmt, scratch, columns, count, rows, at, refetch, 0)) {
    lua_pop(L, 1);
    return return_rows_failure(L, st, retrieve_failed_message);
  }
  if (!discard_statement_results(st->conn, stmt)) {
    lua_pop(L, 1);
    return return_rows_failure(L, st, statement_failed_message);
  }
  return 0;
}

CopyOutcome copy_statement_result(MYSQL_STMT *stmt, ResultScratch **scratch_block,
                                  StatementRows **copied, std::uint64_t first) noexcept {
  *copied = nullptr;
  MYSQL_RES *metadata = mysql_stmt_result_metadata(stmt);
  if (metadata == nullptr) return CopyOutcome::failed;
  const unsigned int count = mysql_num_fields(metadata);
  const std::size_t needed = scratch_size(mysql_fetch_fields(metadata), count);
  if (!ensure_scratch(scratch_block, needed)) {
    mysql_free_result(metadata);
    return CopyOutcome::no_memory;
  }
  ResultScratch *scratch = *scratch_block;
  prepare_scratch(scratch, mysql_fetch_fields(metadata), count);
  scratch->layout = nullptr;
  mysql_free_result(metadata);
  if (mysql_stmt_bind_result(stmt, scratch_binds(scratch)) != 0) return CopyOutcome::failed;
  const ScratchColumn *columns = scratch_columns(scratch, count);
  std::size_t size = 0;
  std::uint64_t row_count = 0;
  bool refetch = false;
  if (!measure_rows(stmt, columns, count, first, &size, &row_count, &refetch))
    return CopyOutcome::failed;
  auto *rows = static_cast<StatementRows *>(std::malloc(size));
  if (rows == nullptr) return CopyOutcome::no_memory;
  const std::size_t at = write_rows_header(rows, scratch, columns, count, size, row_count);
  if (!fill_rows(stmt, scratch, columns, count, rows, at, refetch, first)) {
    std::free(rows);
    return CopyOutcome::failed;
  }
  *copied = rows;
  return CopyOutcome::ok;
}

namespace {

// The slots of a statement's column table (the environment of its live rows' headers).
enum ColumnSlot { column_names = 1, column_types = 2, column_block = 3 };

// The block that describes the columns of rows. Does not raise.
const StatementRows *columns_of(const StatementRows *rows) noexcept {
  return rows->columns != nullptr ? rows->columns : rows;
}

// Whether the column descriptions of block are those of fields (count of them). Does not raise.
bool same_columns(const StatementRows *block, const MYSQL_FIELD *fields, unsigned int count) noexcept {
  if (block == nullptr || block->column_count != count) return false;
  const StatementColumn *described = rows_columns(const_cast<StatementRows *>(block));
  const char *base = block_part<const char>(const_cast<StatementRows *>(block), 0);
  for (unsigned int i = 0; i < count; ++i) {
    const StatementColumn &column = described[i];
    const MYSQL_FIELD &field = fields[i];
    if (column.type != static_cast<std::uint32_t>(field.type) || column.flags != field.flags ||
        column.width != field.length || column.name_length != field.name_length ||
        std::memcmp(base + column.name, field.name, field.name_length) != 0)
      return false;
  }
  return true;
}

// The column descriptions of the result stmt holds now, as mysql_stmt_result_metadata gives
// them: read in place where the client library's header shows them (metadata stays null), else
// through that copy (metadata, for release_fields). False when there are none.
// Does not raise.
struct ResultFields {
  MYSQL_RES *metadata;
  const MYSQL_FIELD *fields;
  unsigned int count;
};

bool current_fields(MYSQL_STMT *stmt, ResultFields *out) noexcept {
#if defined(OSTREL_HAVE_STMT_FIELDS)
  out->metadata = nullptr;
  out->fields = stmt->fields;
  out->count = stmt->field_count;
  return out->fields != nullptr && out->count != 0;
#else
  out->metadata = mysql_stmt_result_metadata(stmt);
  if (out->metadata == nullptr) return false;
  out->fields = mysql_fetch_fields(out->metadata);
  out->count = mysql_num_fields(out->metadata);
  return true;
#endif
}

void release_fields(ResultFields *fields) noexcept {
  if (fields->metadata != nullptr) mysql_free_result(fields->metadata);
  fields->metadata = nullptr;
}

// Makes st's column table for the result whose metadata is stmt's now: its block of column
// descriptions (a rows block without rows) at column_block; the names and types tables come
// at the first cursor that asks for them. Raises: Lua's memory error, and what
// recheck_statement raises.
void make_statement_columns(lua_State *L, StatementRecord *st, std::uint32_t serial) {
  MYSQL_RES *metadata = mysql_stmt_result_metadata(st->stmt);
  if (metadata == nullptr) return;  // (the caller finds it so too)
  unsigned int count = mysql_num_fields(metadata);
  std::size_t size = rows_header_size(count);
  const MYSQL_FIELD *fields = mysql_fetch_fields(metadata);
  for (unsigned int i = 0; i < count; ++i) size += fields[i].name_length;
  mysql_free_result(metadata);  // before anything that can raise
  lua_createtable(L, 3, 0);                                      // table
  auto *block = static_cast<StatementRows *>(lua_newuserdata(L, size));  // table block
  std::memset(static_cast<void *>(block), 0, rows_header_size(0));
  block->size = 0;
  block->column_count = 0;
  lua_rawseti(L, -2, column_block);  // table
  recheck_in_call(L, st, serial);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  if (st->is_closed || st->conn->is_closed || st->executions != serial) {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    recheck_in_call(L, st, serial);  // raises
  }
  luaL_unref(L, LUA_REGISTRYINDEX, st->columns_ref);
  st->columns_ref = ref;
  st->columns = nullptr;
  metadata = mysql_stmt_result_metadata(st->stmt);  // the same: nothing ran the statement since
  if (metadata == nullptr) return;
  if (mysql_num_fields(metadata) != count) {  // (never)
    mysql_free_result(metadata);
    return;
  }
  fields = mysql_fetch_fields(metadata);
  StatementColumn *described = rows_columns(block);
  char *base = block_part<char>(block, 0);
  std::size_t at = rows_header_size(count);
  for (unsigned int i = 0; i < count; ++i) {
    described[i].name = at;
    described[i].name_length = fields[i].name_length;
    described[i].type = static_cast<std::uint32_t>(fields[i].type);
    described[i].flags = fields[i].flags;
    described[i].width = fields[i].length;
    std::memcpy(base + at, fields[i].name, fields[i].name_length);
    at += fields[i].name_length;
  }
  mysql_free_result(metadata);
  block->column_count = count;
  block->next = at;
  st->columns = block;
}

// Links st, whose live rows are rows, into its connection's list. Does not raise.
void link_live_rows(StatementRecord *st, StatementRows *rows) noexcept {
  ConnectionRecord *conn = st->conn;
  st->live = rows;
  rows->holder.statement = st;
  st->live_prev = nullptr;
  st->live_next = conn->live_statements;
  if (st->live_next != nullptr) st->live_next->live_prev = st;
  conn->live_statements = st;
}

// Unlinks st's live rows, if any. Does not raise.
void unlink_live_rows(StatementRecord *st) noexcept {
  StatementRows *rows = st->live;
  if (rows == nullptr) return;
  rows->holder.statement = nullptr;
  st->live = nullptr;
  ConnectionRecord *conn = st->conn;
  if (st->live_prev != nullptr)
    st->live_prev->live_next = st->live_next;
  else
    conn->live_statements = st->live_next;
  if (st->live_next != nullptr) st->live_next->live_prev = st->live_prev;
  st->live_next = nullptr;
  st->live_prev = nullptr;
}

}  // namespace

namespace {

// The slots of the table a live cursor holds as its user table: its rows header, and the
// connection, which the cursor so keeps alive without a reference of its own.
enum RowsSlot { rows_header = 1, rows_connection = 2 };

// Pushes a new table of live rows: a rows header (with the holders' class) and the connection
// at conn_index. Raises: Lua's memory error.
void push_new_rows_table(lua_State *L, int conn_index) {
  lua_createtable(L, 2, 0);  // t
  auto *rows = static_cast<StatementRows *>(lua_newuserdata(L, sizeof(StatementRows)));
  start_rows_header(rows, 0, 0, 0, 0, true);  // t rows
  lua_pushlightuserdata(L, const_cast<char *>(result_holder_class));  // t rows key
  lua_rawget(L, LUA_REGISTRYINDEX);                                   // t rows hmt
  lua_setmetatable(L, -2);                                            // t rows
  lua_rawseti(L, -2, rows_header);                                    // t
  lua_pushvalue(L, conn_index);
  lua_rawseti(L, -2, rows_connection);
}

}  // namespace

int open_live_cursor(lua_State *L, StatementRecord *st, std::uint32_t serial, CursorRecord *cur,
                     int conn_index) {
  // Every allocation first (the table of the rows, when the statement keeps no spare one; the
  // column descriptions, when they are new): what a finalizer does meanwhile is checked for
  // below. A spare table is taken only once nothing can raise any more, so no error loses it.
  // conn mt cur
  bool made = false;
  if (st->spare_rows_ref == LUA_NOREF) {
    push_new_rows_table(L, conn_index);  // ... cur t
    made = true;
    recheck_in_call(L, st, serial);
  }
  MYSQL_STMT *stmt = st->stmt;
  ResultFields result;
  if (!current_fields(stmt, &result)) {
    lua_settop(L, made ? -2 : -1);
    return return_rows_failure(L, st, retrieve_failed_message);
  }
  if (!same_columns(st->columns, result.fields, result.count)) {
    // The first result, or the server prepared the statement again: new descriptions (the
    // cursors made before keep theirs).
    release_fields(&result);
    make_statement_columns(L, st, serial);
    if (!current_fields(stmt, &result) || st->columns == nullptr) {
      release_fields(&result);
      lua_settop(L, made ? -2 : -1);
      return return_rows_failure(L, st, retrieve_failed_message);
    }
  }
  const unsigned int count = result.count;
  if (!made && st->spare_rows_ref == LUA_NOREF) {  // (never: only an execute of st takes it)
    release_fields(&result);
    push_new_rows_table(L, conn_index);
    made = true;
    recheck_in_call(L, st, serial);
    if (!current_fields(stmt, &result) || result.count != count) {
      release_fields(&result);
      lua_pop(L, 1);
      return return_rows_failure(L, st, retrieve_failed_message);
    }
  }
  // The binding of the previous execute's result holds while the scratch is the same and
  // nothing else was bound to the handle since (the statement's other ways to read a result,
  // and a copy-out, each count as an execution or forget the binding).
  bool bound = st->bound_serial != 0 && st->bound_serial + 1 == serial;
  if (st->scratch == nullptr || st->scratch->layout != st->columns) {
    if (!ensure_scratch(&st->scratch, scratch_size(result.fields, count))) {
      release_fields(&result);
      lua_settop(L, made ? -2 : -1);
      return return_no_memory(L, st);
    }
    prepare_scratch(st->scratch, result.fields, count);
    st->scratch->layout = st->columns;
    bound = false;
  }
  release_fields(&result);
  ResultScratch *scratch = st->scratch;
  st->bound_serial = 0;
  if (!bound && mysql_stmt_bind_result(stmt, scratch_binds(scratch)) != 0) {
    lua_settop(L, made ? -2 : -1);
    return return_rows_failure(L, st, retrieve_failed_message);
  }
  st->bound_serial = serial;

  // Nothing below raises until the cursor holds its rows.
  int ref = LUA_NOREF;
  if (!made) {
    ref = st->spare_rows_ref;
    st->spare_rows_ref = LUA_NOREF;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);  // conn mt cur t
  }
  lua_rawgeti(L, -1, rows_header);           // conn mt cur t rows
  auto *rows = static_cast<StatementRows *>(lua_touserdata(L, -1));
  // A header handed back keeps the column table it was given last while the columns are those.
  const bool same_table = !made && rows->columns == st->columns;
  char *long_values = rows->long_values;  // (kept by keep_statement_rows; null in a new header)
  const std::size_t long_capacity = rows->long_capacity;
  start_rows_header(rows, mysql_stmt_num_rows(stmt), 0, 0, count, true);
  rows->long_values = long_values;
  rows->long_capacity = long_capacity;
  rows->columns = st->columns;
  rows->scratch = scratch;
  if (!same_table) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, st->columns_ref);  // conn mt cur t rows columns
    set_user_table(L, -2);                               // conn mt cur t rows
  }
  lua_pop(L, 1);  // conn mt cur t
  link_live_rows(st, rows);
  cur->holder = &rows->holder;
  cur->statement_rows = rows;
  set_user_table(L, -2);  // conn mt cur: from here on cur holds its rows and the connection
  cur->anchored = 1;
  cur->column_count = static_cast<std::int32_t>(count);
  cur->typed = static_cast<const ConnectionRecord *>(lua_touserdata(L, conn_index))->typed;
  cur->is_closed = 0;
  record_success(st->last_error);
  lua_pushvalue(L, -2);  // conn mt cur mt
  if (lua_istable(L, -1)) {
    lua_setmetatable(L, -2);  // conn mt cur: from here on the cursor's __gc (close) frees them
    note_cursor(cur);  // its first fetch knows it
  } else
    lua_pop(L, 1);
  if (ref == LUA_NOREF) {
    push_user_table(L, -1);                // conn mt cur t
    ref = luaL_ref(L, LUA_REGISTRYINDEX);  // conn mt cur (may raise)
  }
  cur->holder_ref = ref;
  return 1;
}

bool keep_statement_rows(lua_State *L, CursorRecord *cur) noexcept {
  (void)L;
  StatementRows *rows = cur->statement_rows;
  StatementRecord *st = rows->holder.statement;
  // Only live rows are linked to a statement, and only while it is open and its connection too.
  if (st == nullptr || st->live != rows || !cur->anchored || cur->holder_ref < 0 ||
      st->spare_rows_ref != LUA_NOREF || st->is_closed || st->conn->is_closed)
    return false;
  // The buffer of long values stays with the header for the next cursor, unless it grew large.
  char *long_values = rows->long_values;
  const std::size_t long_capacity = rows->long_capacity;
  const bool keep_long = long_capacity <= kept_long_capacity;
  if (keep_long) rows->long_values = nullptr;
  free_held_result(&rows->holder);  // (unlinks the rows from st)
  if (keep_long) {
    rows->long_values = long_values;  // freed with the header, as ever
    rows->long_capacity = long_capacity;
  }
  st->spare_rows_ref = cur->holder_ref;
  cur->holder_ref = LUA_NOREF;
  return true;
}

void free_statement_scratch(StatementRecord *st) noexcept {
  std::free(st->scratch);
  st->scratch = nullptr;
}

void detach_statement_rows(StatementRecord *st) noexcept {
  StatementRows *rows = st->live;
  if (rows == nullptr) return;
  unlink_live_rows(st);
  ResultScratch *scratch = rows->scratch;
  rows->scratch = nullptr;
  if (scratch != nullptr && scratch->readers != 0 && scratch == st->scratch) {
    rows->kept_scratch = scratch;  // a fetch pushes from it: it goes with the rows
    st->scratch = nullptr;
  }
  if (rows->rows_taken >= rows->row_count) return;
  st->bound_serial = 0;  // the copy binds a scratch of its own
  ResultScratch *copying = nullptr;
  StatementRows *copied = nullptr;
  if (copy_statement_result(st->stmt, &copying, &copied, rows->rows_taken) == CopyOutcome::ok)
    rows->copied = copied;
  else
    rows->lost = 1;
  std::free(copying);
}

void detach_connection_rows(ConnectionRecord *conn) noexcept {
  while (conn->live_statements != nullptr) detach_statement_rows(conn->live_statements);
}

void release_statement_rows(ResultHolder *holder) noexcept {
  auto *rows = reinterpret_cast<StatementRows *>(holder);
  if (holder->statement != nullptr) unlink_live_rows(holder->statement);
  std::free(rows->copied);
  std::free(rows->long_values);
  std::free(rows->kept_scratch);
  rows->copied = nullptr;
  rows->long_values = nullptr;
  rows->long_capacity = 0;
  rows->kept_scratch = nullptr;
  rows->scratch = nullptr;
}

std::uint64_t statement_row_count(const CursorRecord *cur) noexcept {
  return cur->statement_rows->row_count;
}

namespace {

// A live row, as hand_over_row reads it: the values the statement's fetch put into the scratch,
// those too long for it from the rows' own buffer (filled in column order). Nothing writes into
// either while the scratch counts this fetch as a reader.
struct LiveRow {
  ResultScratch *scratch;
  const ScratchColumn *columns;
  const char *long_values;
  std::size_t long_at = 0;
  int at = 0;

  void rewind() noexcept {
    at = 0;
    long_at = 0;
  }
  void next(lua_State *, const char **data, unsigned long *length) noexcept {
    const ScratchColumn &column = columns[at++];
    if (column.is_null) {
      *data = nullptr;
      *length = 0;
    } else if (column.length <= column.capacity) {
      *data = block_part<const char>(scratch, column.buffer);
      *length = column.length;
    } else {
      *data = long_values + long_at;
      *length = column.length;
      long_at += column.length;
    }
  }
  void finish(CursorRecord *c) noexcept {
    --scratch->readers;  // first: the holder's release may free the scratch it kept
    end_result_use(c);
  }
};

// The failure of a fetch from live rows: nil and the message, the error recorded in cur.
// Returns 2. Raises: Lua's memory error.
int return_fetch_failure(lua_State *L, CursorRecord *cur, unsigned int code, const char *text) {
  record_error(cur->last_error, code, "HY000");
  return return_client_failure(L, fetch_failed_message, text);
}

// Takes the next row of the live rows rows (their statement st) and hands it over.
// Raises: as cursor_fetch.
int fetch_live_row(lua_State *L, CursorRecord *cur, StatementRows *rows, StatementRecord *st,
                   const char *mode, const std::uint8_t *kinds) {
  MYSQL_STMT *stmt = st->stmt;
  ResultScratch *scratch = rows->scratch;
  const int status = mysql_stmt_fetch(stmt);
  if (status == MYSQL_NO_DATA) {  // fewer rows than the library counted
    rows->row_count = rows->rows_taken;
    lua_pushnil(L);
    return 1;
  }
  if (status != 0 && status != MYSQL_DATA_TRUNCATED) {
    char copy[512];
    std::snprintf(copy, sizeof copy, "%s", mysql_stmt_error(stmt));
    return return_fetch_failure(L, cur, mysql_stmt_errno(stmt), copy);
  }
  const int count = cur->column_count;
  const ScratchColumn *columns = scratch_columns(scratch, static_cast<unsigned int>(count));
  std::size_t long_size = 0;
  for (int i = 0; i < count; ++i)
    if (!columns[i].is_null && columns[i].length > columns[i].capacity) long_size += columns[i].length;
  if (long_size != 0) {
    // Fetched whole now, before anything is pushed: nothing may read the statement later.
    if (rows->long_capacity < long_size) {
      char *grown = static_cast<char *>(std::realloc(rows->long_values, long_size));
      if (grown == nullptr) {
        mysql_stmt_data_seek(stmt, rows->rows_taken);  // the row stays to come
        return return_fetch_failure(L, cur, 2008, "Out of memory");
      }
      rows->long_values = grown;
      rows->long_capacity = long_size;
    }
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
      const ScratchColumn &column = columns[i];
      if (column.is_null || column.length <= column.capacity) continue;
      if (!fetch_whole_column(stmt, static_cast<unsigned int>(i), rows->long_values + at,
                              column.length)) {
        char copy[512];
        std::snprintf(copy, sizeof copy, "%s", mysql_stmt_error(stmt));
        return return_fetch_failure(L, cur, mysql_stmt_errno(stmt), copy);
      }
      at += column.length;
    }
  }
  ++rows->rows_taken;
  ++scratch->readers;
  begin_result_use(L, cur);  // holder: the rows stay whatever a finalizer closes
  LiveRow row{scratch, columns, rows->long_values};
  return hand_over(L, cur, row, mode, kinds);
}

}  // namespace

// As cursor_fetch, from the rows block, or from the statement for live rows. A row is taken
// before its values are pushed, so a fetch that a finalizer runs meanwhile takes the next one,
// and this one still comes back whole.
int fetch_statement_row(lua_State *L, CursorRecord *cur) {
  StatementRows *rows = cur->statement_rows;
  const int count = cur->column_count;
  const bool table_mode = lua_type(L, 2) == LUA_TTABLE;
  const std::uint8_t *kinds = push_column_kinds(L, cur);  // null unless typed; below the row
  const char *mode = nullptr;
  if (table_mode) {
    mode = luaL_optlstring(L, 3, "n", nullptr);  // may run a finalizer that closes cur
    if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);
  } else if (rows->rows_taken >= rows->row_count && !cur->is_closed) {
    lua_pushnil(L);  // after the last row: no room is needed
    return 1;
  } else if (count > LUA_MINSTACK - 5 && !lua_checkstack(L, count + 1)) {
    // (Room for a row of up to LUA_MINSTACK - 5 values is there already: see cursor_fetch.)
    if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);
    if (rows->rows_taken >= rows->row_count) {
      lua_pushnil(L);
      return 1;
    }
    luaL_checkstack(L, count + 1, too_many_columns_message);  // raises
  } else if (cur->is_closed) {
    luaL_argerror(L, 1, cursor_closed_message);
  }
  if (rows->rows_taken >= rows->row_count) {
    lua_pushnil(L);
    return 1;
  }
  if (StatementRecord *st = rows->holder.statement) {
    if (rows->scratch->readers == 0) return fetch_live_row(L, cur, rows, st, mode, kinds);
    detach_statement_rows(st);  // nested in a fetch pushing from the scratch: the rest copied out
  }
  StatementRows *block = rows;
  if (rows->size == 0) {  // live rows let go of
    block = rows->copied;
    if (block == nullptr) return return_fetch_failure(L, cur, 2008, "Out of memory");
    if (block->rows_taken >= block->row_count) {
      lua_pushnil(L);
      return 1;
    }
    ++block->rows_taken;
  }
  const char *base = block_part<const char>(block, 0);
  PackedRow row;
  row.start = row.at = base + block->next;
  block->next = static_cast<std::size_t>(row_end(row.start, count) - base);
  ++rows->rows_taken;
  begin_result_use(L, cur);  // holder: the block stays alive whatever a finalizer closes
  return hand_over(L, cur, row, table_mode ? mode : nullptr, kinds);
}

void statement_column_kinds(const CursorRecord *cur, std::uint8_t *out) noexcept {
  const StatementRows *block = columns_of(cur->statement_rows);
  const StatementColumn *columns = rows_columns(const_cast<StatementRows *>(block));
  for (int i = 0; i < cur->column_count; ++i) out[i] = value_kind(columns[i].type, columns[i].flags);
}

namespace {

// Pushes the names and the types of the columns block describes into the two tables on top
// (names types). Raises: Lua's memory error.
void describe_columns(lua_State *L, const StatementRows *block, int count) {
  const StatementColumn *columns = rows_columns(const_cast<StatementRows *>(block));
  const char *base = block_part<const char>(const_cast<StatementRows *>(block), 0);
  for (int i = 1; i <= count; ++i) {
    const StatementColumn &column = columns[i - 1];
    lua_pushlstring(L, base + column.name, column.name_length);  // names types name
    lua_rawseti(L, -3, i);                                       // names types
    char description[20 + 1 + 20 + 1];
    lua_pushlstring(L, description,
                    format_column_type(description, column_type_name(column.type), column.width));
    lua_rawseti(L, -2, i);  // names types
  }
}

}  // namespace

void fill_statement_column_tables(lua_State *L, const CursorRecord *cur) {
  StatementRows *rows = cur->statement_rows;  // the caller keeps the block alive
  const int count = cur->column_count;
  if (rows->size != 0 || cur->is_closed || cur->holder_ref == LUA_NOREF) {
    describe_columns(L, columns_of(rows), count);
    return;
  }
  // Live rows: copies of the statement's two tables, made once per result description.
  lua_rawgeti(L, LUA_REGISTRYINDEX, cur->holder_ref);  // names types t
  lua_rawgeti(L, -1, rows_header);                     // names types t rows
  push_user_table(L, -1);                              // names types t rows columns
  lua_replace(L, -3);                                  // names types columns rows
  lua_pop(L, 1);                                       // names types columns
  lua_rawgeti(L, -1, column_names);                    // names types columns names0
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);                 // names types columns
    lua_createtable(L, count, 0);  // ... names0
    lua_createtable(L, count, 0);  // ... names0 types0
    describe_columns(L, columns_of(rows), count);
    lua_rawseti(L, -3, column_types);  // names types columns names0
    lua_pushvalue(L, -1);
    lua_rawseti(L, -3, column_names);  // names types columns names0
  }
  lua_rawgeti(L, -2, column_types);  // names types columns names0 types0
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L, -2, i);
    lua_rawseti(L, -6, i);
    lua_rawgeti(L, -1, i);
    lua_rawseti(L, -5, i);
  }
  lua_pop(L, 3);  // names types
}

namespace {

// The C memory execute_bounded reads a result's rows into, owned by a block of Lua memory whose
// finaliser frees it: the rows come while nothing may be allocated in Lua, and a memory error
// after them must not leak them. Its class is never reachable from Lua.
constexpr const char row_buffer_class[] = "Ostrel row buffer";

struct RowBuffer {
  char *data;  // malloc'd
  std::size_t size;
  std::size_t capacity;
  std::size_t most;  // the most it will hold: its capacity never grows past it
};
static_assert(std::is_trivially_destructible_v<RowBuffer>);

int row_buffer_gc(lua_State *L) {
  auto *buffer = static_cast<RowBuffer *>(lua_touserdata(L, 1));
  std::free(buffer->data);
  buffer->data = nullptr;
  return 0;
}

// Makes room for n more bytes at the end of buffer; false when there is no memory for them.
// Does not raise.
bool reserve_bytes(RowBuffer *buffer, std::size_t n) noexcept {
  if (buffer->capacity - buffer->size >= n) return true;
  if (n > buffer->most - buffer->size) return false;  // (never asked: the limit is looked at first)
  std::size_t capacity = buffer->capacity != 0 ? buffer->capacity : 4096;
  if (capacity > buffer->most) capacity = buffer->most;
  while (capacity - buffer->size < n) capacity = capacity > buffer->most / 2 ? buffer->most : capacity * 2;
  char *grown = static_cast<char *>(std::realloc(buffer->data, capacity));
  if (grown == nullptr) return false;
  buffer->data = grown;
  buffer->capacity = capacity;
  return true;
}

// Appends n bytes (room made first). Does not raise.
void append_bytes(RowBuffer *buffer, const void *bytes, std::size_t n) noexcept {
  if (n != 0) std::memcpy(buffer->data + buffer->size, bytes, n);
  buffer->size += n;
}

// Why execute_bounded's reading of the rows stopped.
enum class RowsRead { whole, too_large, no_memory, timed_out };

// Reads the rows of result (from a use_result) into buffer after its header, counting their
// bytes (each value's, and 4 per value) against limit; row_count gets how many were read.
// Does not raise.
RowsRead read_rows_bounded(ConnectionRecord *conn, MYSQL_RES *result, unsigned int count,
                           std::uint64_t limit, RowBuffer *buffer,
                           std::uint64_t *row_count) noexcept {
  std::uint64_t used = 0;
  *row_count = 0;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    // The call's deadline, looked at as rows keep coming without a wait.
    if ((*row_count & 255) == 255 && conn->call_deadline_ns != 0 && call_timed_out(conn, true))
      return RowsRead::timed_out;
    const unsigned long *lengths = mysql_fetch_lengths(result);
    std::uint64_t row_bytes = 0;
    for (unsigned int i = 0; i < count; ++i)
      row_bytes += sizeof(std::uint32_t) + (row[i] != nullptr ? lengths[i] : 0);
    if (row_bytes > limit - used) return RowsRead::too_large;
    used += row_bytes;
    if (!reserve_bytes(buffer, static_cast<std::size_t>(row_bytes))) return RowsRead::no_memory;
    for (unsigned int i = 0; i < count; ++i) {
      if (row[i] != nullptr && lengths[i] >= null_length) return RowsRead::too_large;
      const std::uint32_t length =
          row[i] != nullptr ? static_cast<std::uint32_t>(lengths[i]) : null_length;
      append_bytes(buffer, &length, sizeof length);
      if (row[i] != nullptr) append_bytes(buffer, row[i], lengths[i]);
    }
    ++*row_count;
  }
  return RowsRead::whole;
}

}  // namespace

void define_row_buffer_class(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(row_buffer_class));  // key
  lua_rawget(L, LUA_REGISTRYINDEX);                                // mt?
  const bool defined = lua_istable(L, -1);
  lua_pop(L, 1);
  if (defined) return;
  lua_pushlightuserdata(L, const_cast<char *>(row_buffer_class));  // key
  lua_createtable(L, 0, 1);                                        // key mt
  lua_pushcfunction(L, row_buffer_gc);                             // key mt gc
  lua_setfield(L, -2, "__gc");                                     // key mt
  lua_rawset(L, LUA_REGISTRYINDEX);                                //
}

int execute_bounded(lua_State *L, ConnectionRecord *conn, const char *statement,
                    std::size_t length) {
  // Everything Lua owns comes before the statement is sent: the cursor block, and the buffer
  // the rows are read into (plain garbage when unused).
  CursorRecord *cur = reserve_cursor_block(L);  // conn sql mt cur
  auto *buffer = static_cast<RowBuffer *>(lua_newuserdata(L, sizeof(RowBuffer)));
  *buffer = RowBuffer{nullptr, 0, 0, 0};
  lua_pushlightuserdata(L, const_cast<char *>(row_buffer_class));  // ... buffer key
  lua_rawget(L, LUA_REGISTRYINDEX);                                // ... buffer mt
  lua_setmetatable(L, -2);                                         // conn sql mt cur buffer
  if (int refused = begin_exchange(L, conn)) return refused;  // what a finalizer did
  MYSQL *client = conn->client;
  if (mysql_real_query(client, statement, length) != 0)
    return return_connection_error(L, conn, execute_failed_message);
  const unsigned int count = mysql_field_count(client);
  if (count == 0) {
    const std::uint64_t affected = mysql_affected_rows(client);
    if (!discard_more_results(conn))
      return return_more_results_error(L, conn, execute_failed_message);
    record_success(conn->last_error);
    push_count(L, affected);
    return 1;
  }
  MYSQL_RES *result = mysql_use_result(client);
  if (result == nullptr) return return_connection_error(L, conn, retrieve_failed_message);

  // The block's header, its columns and their names, then the rows as they come.
  const MYSQL_FIELD *fields = mysql_fetch_fields(result);
  const std::size_t header = aligned(sizeof(StatementRows)) + count * aligned(sizeof(StatementColumn));
  std::size_t names = 0;
  for (unsigned int i = 0; i < count; ++i) names += fields[i].name_length;
  const std::uint64_t limit =
      conn->max_result_bytes != 0 ? conn->max_result_bytes : ~std::uint64_t{0};
  const std::size_t largest = static_cast<std::size_t>(-1) >> 2;
  buffer->most = limit < largest - header - names ? header + names + static_cast<std::size_t>(limit)
                                                  : largest;
  RowsRead read = RowsRead::no_memory;
  std::uint64_t row_count = 0;
  if (reserve_bytes(buffer, header + names)) {
    std::memset(buffer->data, 0, header);
    buffer->size = header;
    for (unsigned int i = 0; i < count; ++i) {
      StatementColumn column{};
      column.name = buffer->size;
      column.name_length = fields[i].name_length;
      column.type = static_cast<std::uint32_t>(fields[i].type);
      column.flags = fields[i].flags;
      column.width = fields[i].length;
      std::memcpy(buffer->data + aligned(sizeof(StatementRows)) + i * aligned(sizeof(StatementColumn)),
                  &column, sizeof column);
      append_bytes(buffer, fields[i].name, fields[i].name_length);
    }
    read = read_rows_bounded(conn, result, count, limit, buffer, &row_count);
  }
  if (read != RowsRead::whole) {
    // The rest need not come: the session ends, and the result's rest fails at once.
    if (conn->dropped == drop_none) conn->dropped = drop_unread_answer;
    shut_session(client);
    mysql_free_result(result);
    std::free(buffer->data);
    buffer->data = nullptr;
    if (read == RowsRead::timed_out)
      return return_call_timeout(L, conn->last_error, conn->call_timeout_ms);
    if (read == RowsRead::no_memory) {
      record_error(conn->last_error, 2008, "HY000");  // CR_OUT_OF_MEMORY
      return return_client_failure(L, retrieve_failed_message, "Out of memory");
    }
    record_error(conn->last_error, 2020, "HY000");  // CR_NET_PACKET_TOO_LARGE
    char message[sizeof result_too_large_message + 24];
    std::snprintf(message, sizeof message, result_too_large_message,
                  static_cast<unsigned long long>(limit));
    return return_failure(L, message);
  }
  const bool failed = mysql_errno(client) != 0;  // the rows stopped with an error
  mysql_free_result(result);
  if (failed) return return_connection_error(L, conn, retrieve_failed_message);
  if (!discard_more_results(conn))
    return return_more_results_error(L, conn, execute_failed_message);
  end_exchange(conn);

  // The handle is done with. The block is Lua's; the buffer's finaliser frees its copy should
  // the block find no memory.
  const std::size_t size = buffer->size;
  auto *rows = static_cast<StatementRows *>(lua_newuserdata(L, size));  // ... mt cur buffer rows
  std::memcpy(static_cast<void *>(rows), buffer->data, size);
  std::free(buffer->data);
  buffer->data = nullptr;
  lua_remove(L, -2);  // ... mt cur rows
  start_rows_header(rows, row_count, header + names, size, count, false);
  record_success(conn->last_error);
  cur->holder = &rows->holder;
  cur->statement_rows = rows;
  return new_cursor(L, cur, 1, nullptr, count);
}

}  // namespace ostrel
