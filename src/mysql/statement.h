// SPDX-License-Identifier: MIT
// What the statement's three files share: the blocks of Lua memory a statement binds through,
// the rows block of the cursors it makes, and the steps of execute.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <lua.hpp>
#include <mysql.h>

#include "driver.h"

namespace ostrel {

// One parameter's value as bound: a number (or a boolean's 1 or 0) is read from here.
union ParamValue {
  std::int64_t integer;
  std::uint64_t unsigned_integer;
  double real;
  const char *text;  // a string's bytes, in the Lua string
};

// A statement's parameters block: count binds, then count values, then count lengths.
struct ParamBlock {
  std::uint32_t count;
  std::uint32_t writes;  // counts the bindings into it, so that an execute sees one run meanwhile
};

// How a Lua value is bound. Kinds compare equal when a batch can hold both in one column.
enum class ParamKind : std::uint8_t { null, integer, unsigned_integer, real, text, unsupported };

// The block (C memory) a statement reads a result through: count binds, count ScratchColumn,
// the columns' buffers, then their names. Reused while big enough and not being read from.
struct ResultScratch {
  std::size_t size;  // of the whole block
  const void *layout;  // the column descriptions it was set up for, only compared
  std::uint32_t readers;  // fetches handing over a row from its buffers (an error may leave it high)
};

struct ScratchColumn {
  unsigned long length;    // the value's whole length, as the last fetch reported it
  unsigned long capacity;  // of its buffer
  unsigned long width;     // the field's length, for its description
  std::size_t buffer;      // offsets from the block's start
  std::size_t name;
  std::uint32_t name_length;
  std::uint32_t type;
  std::uint32_t flags;
  my_bool is_null;
  my_bool error;
};

// The rows block of a cursor made by a statement: this header, column_count StatementColumn,
// the names, then the rows, each value as a 4-byte length (null_length for NULL) followed by its
// bytes. Plain memory, owning no client resource.
//
// A cursor whose rows stay in the statement's stored result (live rows) has the header alone
// (size 0), in Lua memory with the result holders' class, its environment the statement's
// column table (which keeps columns alive): holder.statement is the statement while fetch reads
// from it; once let go with rows unread, copied holds them (malloc'd, laid out as a rows block
// of the rows not yet taken), or lost is set when there was no memory for them.
struct StatementRows {
  ResultHolder holder;  // first, and its result stays null: the cursor's code finds none to free
  std::uint64_t row_count;
  std::uint64_t rows_taken;
  std::size_t next;  // offset of the next row from the block's start
  std::size_t size;
  std::uint32_t column_count;
  std::uint32_t lost;
  const StatementRows *columns;  // the block that describes the columns (null: this one)
  StatementRows *copied;         // live rows: malloc'd, freed with the holder
  ResultScratch *scratch;        // live rows: the statement's scratch they are read through
  ResultScratch *kept_scratch;   // live rows: a scratch left to them while a fetch read it
  char *long_values;             // live rows: malloc'd, the values too long for the scratch
  std::size_t long_capacity;
};

struct StatementColumn {
  std::size_t name;  // offset from the block's start
  unsigned long width;
  std::uint32_t name_length;
  std::uint32_t type;
  std::uint32_t flags;
};

constexpr std::uint32_t null_length = 0xFFFFFFFFu;

static_assert(std::is_trivially_destructible_v<ParamBlock>);
static_assert(std::is_trivially_destructible_v<ResultScratch>);
static_assert(std::is_trivially_destructible_v<StatementRows>);
static_assert(std::is_standard_layout_v<StatementRows> && offsetof(StatementRows, holder) == 0);
static_assert(alignof(StatementRows) <= alignof(double) && alignof(MYSQL_BIND) <= alignof(double));

// Blocks are laid out in pieces, each starting at a multiple of 8 bytes.
constexpr std::size_t aligned(std::size_t size) noexcept { return (size + 7) & ~std::size_t{7}; }

template <class T>
T *block_part(void *block, std::size_t offset) noexcept {
  return reinterpret_cast<T *>(static_cast<char *>(block) + offset);
}

// The parts of a parameters block of count parameters, and its size.
inline MYSQL_BIND *param_binds(ParamBlock *block) noexcept {
  return block_part<MYSQL_BIND>(block, aligned(sizeof(ParamBlock)));
}
inline ParamValue *param_values(ParamBlock *block) noexcept {
  return block_part<ParamValue>(block, aligned(sizeof(ParamBlock)) +
                                           block->count * aligned(sizeof(MYSQL_BIND)));
}
inline unsigned long *param_lengths(ParamBlock *block) noexcept {
  return block_part<unsigned long>(block, aligned(sizeof(ParamBlock)) +
                                              block->count * (aligned(sizeof(MYSQL_BIND)) +
                                                              sizeof(ParamValue)));
}
constexpr std::size_t param_block_size(std::uint32_t count) noexcept {
  return aligned(sizeof(ParamBlock)) +
         count * (aligned(sizeof(MYSQL_BIND)) + sizeof(ParamValue) + sizeof(unsigned long));
}

// Pushes a statement block that owns nothing yet: closed, so its __gc releases nothing.
// Raises: Lua's memory error.
StatementRecord *reserve_statement(lua_State *L);

// What prepare answers once the statement st (on top, its connection at argument 1, its handle
// made) was prepared, or failed to be: st itself, or nil and the failure (st is then closed).
// Raises: Lua's memory error (st's __gc then closes the handle).
int end_prepare(lua_State *L, StatementRecord *st, bool prepared);

// Binds arguments 2 on (checked, and anchored until the statement has run) to st's markers.
// False when the client library refused them (the statement's error says why). Does not raise.
bool bind_parameters(lua_State *L, StatementRecord *st) noexcept;

// Checks the arguments of execute (2 on) against st's markers. Raises: the argument errors.
void check_execute_arguments(lua_State *L, const StatementRecord *st);

// What execute answers once st's execution serial has run (and its result set, if any, was
// stored, or failed to be when not stored): the cursor block cur on top, the cursor class below
// it, the connection at conn_index below them; or, when execute made no cursor block before it
// ran, cur null and conn_index 0 (both are made once a result set came). Raises: as
// push_statement_rows.
int answer_execution(lua_State *L, StatementRecord *st, std::uint32_t serial, int conn_index,
                     CursorRecord *cur, bool stored);

// Argument idx as a statement, open. Raises: the type error, or "statement is closed".
StatementRecord *check_open_statement(lua_State *L);
void check_open_statement(lua_State *L, const StatementRecord *st);  // st: argument 1

// Argument 1 as an open statement whose connection is open (a dropped session is left to the
// caller). Raises: the type error, "statement is closed" or "the statement cannot run: its
// connection was closed" (an error of the call, not of its receiver).
StatementRecord *check_statement_connection(lua_State *L);
void check_statement_connection(lua_State *L, const StatementRecord *st);  // st: argument 1

// Raises unless st, its connection and its execution serial are as they were before an
// allocation: a finalizer may have closed either, or executed st again.
void recheck_statement(lua_State *L, const StatementRecord *st, std::uint32_t serial);

// recheck_statement within a call of st's connection's family: one that raises leaves the call
// first, so that what a close during it left is carried out at once.
void recheck_in_call(lua_State *L, StatementRecord *st, std::uint32_t serial);

// What a statement call answers before it allocates when its connection cannot take a command
// (a dropped session, a stream still read, another call's answer under way): the failure, pushed
// (returns 2), or 0. Raises: as refuse_busy_connection.
int refuse_statement_call(lua_State *L, StatementRecord *st);

// The last check before a statement call sends its command, once every allocation is behind
// it: recheck_statement, then 0 when the connection takes it now (the call's exchange has
// begun), or the failure (pushed; returns 2) as refuse_statement_call. Raises: as
// recheck_statement, refuse_operation_in_flight and refuse_busy_connection.
int begin_statement_exchange(lua_State *L, StatementRecord *st, std::uint32_t serial);

// The failure of a statement call: records the statement's error in st, drops the session on a
// protocol error, and pushes nil and "Ostrel: " .. message .. the error text; returns 2.
// Raises: Lua's memory error.
[[nodiscard]] int return_statement_error(lua_State *L, StatementRecord *st, const char *message);

// How the number at idx binds: an integer when it is one (by its subtype on Lua 5.3 and later;
// by its value, within 64 bits, on earlier hosts, where -0.0 stays a double to keep its sign),
// any other number as a double. Does not raise.
inline ParamKind number_kind(lua_State *L, int idx, ParamValue *value) noexcept {
#if LUA_VERSION_NUM >= 503
  if (lua_isinteger(L, idx)) {
    if (value != nullptr) value->integer = static_cast<std::int64_t>(lua_tointeger(L, idx));
    return ParamKind::integer;
  }
  if (value != nullptr) value->real = static_cast<double>(lua_tonumber(L, idx));
  return ParamKind::real;
#else
  const double n = static_cast<double>(lua_tonumber(L, idx));
  if (n == std::floor(n) && !(n == 0 && std::signbit(n))) {
    if (n >= -9223372036854775808.0 && n < 9223372036854775808.0) {
      if (value != nullptr) value->integer = static_cast<std::int64_t>(n);
      return ParamKind::integer;
    }
    if (n >= 0 && n < 18446744073709551616.0) {
      if (value != nullptr) value->unsigned_integer = static_cast<std::uint64_t>(n);
      return ParamKind::unsigned_integer;
    }
  }
  if (value != nullptr) value->real = n;
  return ParamKind::real;
#endif
}

// How the value at idx binds, and (when value is given) what: the number, or the string's
// bytes and length. Reads the value only: no conversion, no allocation. Does not raise.
inline ParamKind parameter_kind(lua_State *L, int idx, ParamValue *value,
                                std::size_t *length) noexcept {
  switch (lua_type(L, idx)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return ParamKind::null;
    case LUA_TBOOLEAN:
      if (value != nullptr) value->integer = lua_toboolean(L, idx) ? 1 : 0;
      return ParamKind::integer;
    case LUA_TNUMBER:
      return number_kind(L, idx, value);
    case LUA_TSTRING:
      if (value != nullptr) value->text = lua_tolstring(L, idx, length);  // a string: no conversion
      return ParamKind::text;
    default:
      return ParamKind::unsupported;
  }
}

// Fills bind for the value at idx, reading numbers into value and strings in place (the
// string must stay anchored until the statement has run); returns its kind (an unsupported
// value is bound as NULL). Does not raise.
ParamKind bind_parameter(lua_State *L, int idx, MYSQL_BIND &bind, ParamValue &value,
                         unsigned long &length) noexcept;

// Reads and drops what is left of the statement's answer (its stored result, further results).
// False when a further result reports an error, or when more than later_results_limit of them
// come (conn's session is then ended: drop_endless_session). Does not raise.
bool discard_statement_results(ConnectionRecord *conn, MYSQL_STMT *stmt) noexcept;

// Makes the cursor block cur (on top, its class below it, the connection at conn_index) the
// open cursor of the result st's execution `serial` stored, whose rows it reads from the
// statement as fetch asks (live rows, st's from now on): its rows header, in a table with the
// connection that the cursor holds as its user table, is the one the statement's last cursor
// handed back (keep_statement_rows) or a new one. Returns 1 (the cursor on top), or 2 after
// pushing the failure (nil and a message) instead. Raises: Lua's memory error, and what
// recheck_statement raises.
int open_live_cursor(lua_State *L, StatementRecord *st, std::uint32_t serial, CursorRecord *cur,
                     int conn_index);

// Frees what the statement's rows machinery holds in C memory (its scratch). Does not raise.
void free_statement_scratch(StatementRecord *st) noexcept;

// Copies the result st's execution `serial` stored into a new rows block, pushed on top, and
// lets go of what the statement holds of the answer. Returns 0, or 2 after pushing the failure
// (nil and a message) instead. Raises: Lua's memory error, and what recheck_statement raises.
int push_statement_rows(lua_State *L, StatementRecord *st, std::uint32_t serial);

// How copy_statement_result ended: the copy is made, the statement's error says why not, or
// there was no memory for it.
enum class CopyOutcome { ok, failed, no_memory };

// Copies the result set stmt stored (before any row of it was fetched) into a new block of C
// memory (malloc'd, laid out as a rows block, *copied; the caller frees it), read through the
// scratch *scratch (malloc'd, grown as needed; the caller frees it), from row `first` on.
// Calls no Lua, so nothing can use the handle meanwhile. Does not raise.
CopyOutcome copy_statement_result(MYSQL_STMT *stmt, ResultScratch **scratch,
                                  StatementRows **copied, std::uint64_t first = 0) noexcept;

}  // namespace ostrel
