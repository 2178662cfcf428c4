// SPDX-License-Identifier: MIT
// Typed values: on a connection opened with typed = true, integer columns come back as Lua
// integers (5.3 and later) or numbers (5.1, 5.2, LuaJIT) where the host holds them exactly, and
// FLOAT and DOUBLE columns as numbers. Every other column, and an integer a number cannot hold
// exactly, stays the text the server sent. The kind of each column is decided once per result,
// at its cursor's first fetch; the conversion reads the text, whichever way the rows came.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../framework/framework.h"
#include "driver.h"

namespace ostrel {

namespace {

// The largest magnitude up to which every integer is a double: 2^53.
constexpr std::int64_t exact_in_double = std::int64_t{1} << 53;

// The number in text, whole, as a double. False when the text is not a decimal number whole
// (so "nan", "inf" and the like stay text) or is beyond a double's range.
bool read_real(const char *text, unsigned long length, double &out) noexcept {
  for (unsigned long i = 0; i < length; ++i)
    if (std::strchr("0123456789+-.eE", text[i]) == nullptr || text[i] == '\0') return false;
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  const auto [end, error] = std::from_chars(text, text + length, out);
  return error == std::errc{} && end == text + length;
#else
  // strtod follows the locale's decimal point: under another one than ".", a fraction stops
  // short of the end and the value stays text, never a wrong number.
  char copy[64];
  if (length >= sizeof copy) return false;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  char *end = nullptr;
  out = std::strtod(copy, &end);
  return length > 0 && end == copy + length;
#endif
}

// The decimal digits of text, whole (at least one), as an unsigned 64-bit integer. False when
// anything else is there or the value is beyond 2^64-1. (Written out: the standard library's
// integer parser is a template whose copy in the module would be exported with it.)
bool read_digits(const char *text, unsigned long length, std::uint64_t &out) noexcept {
  if (length == 0) return false;
  std::uint64_t value = 0;
  for (unsigned long i = 0; i < length; ++i) {
    const unsigned int digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned int>('0');
    if (digit > 9 || value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// An optional '-' and the digits, whole, as a signed 64-bit integer. False as read_digits, and
// beyond the signed range.
bool read_integer(const char *text, unsigned long length, std::int64_t &out) noexcept {
  const bool negative = length > 0 && text[0] == '-';
  std::uint64_t magnitude = 0;
  if (!read_digits(text + negative, length - negative, magnitude)) return false;
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX);
  if (magnitude > limit + (negative ? 1 : 0)) return false;
  out = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Pushes value if the host holds it exactly; false (nothing pushed) if not. Does not raise.
bool push_exact(lua_State *L, std::int64_t value) {
#if LUA_VERSION_NUM >= 503
  if (value < LUA_MININTEGER || value > LUA_MAXINTEGER) return false;
  lua_pushinteger(L, static_cast<lua_Integer>(value));
#else
  if (value < -exact_in_double || value > exact_in_double) return false;
  lua_pushnumber(L, static_cast<lua_Number>(value));
#endif
  return true;
}

}  // namespace

ValueKind value_kind(unsigned int type_code, unsigned int flags) noexcept {
  switch (type_code) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      return (flags & UNSIGNED_FLAG) != 0 ? kind_unsigned : kind_signed;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return kind_real;
    default:
      return kind_text;
  }
}

void push_typed_value(lua_State *L, const char *data, unsigned long length, std::uint8_t kind) {
  switch (kind) {
    case kind_signed: {
      std::int64_t value = 0;
      if (read_integer(data, length, value) && push_exact(L, value)) return;
      break;
    }
    case kind_unsigned: {
      std::uint64_t value = 0;
      if (read_digits(data, length, value) && value <= static_cast<std::uint64_t>(INT64_MAX) &&
          push_exact(L, static_cast<std::int64_t>(value)))
        return;
      break;
    }
    case kind_real: {
      double value = 0;
      if (read_real(data, length, value)) {
        lua_pushnumber(L, static_cast<lua_Number>(value));
        return;
      }
      break;
    }
    default:
      break;
  }
  lua_pushlstring(L, data, length);
}

const std::uint8_t *push_typed_column_kinds(lua_State *L, CursorRecord *cur) {
  lua_settop(L, 3);  // the block goes above fetch's arguments, never in place of its mode
  if (cur->kinds_ref != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, cur->kinds_ref);
    return cur->kinds;
  }
  const int count = cur->column_count;
  auto *kinds = static_cast<std::uint8_t *>(lua_newuserdata(L, count > 0 ? count : 1));
  // The allocation may have run a finalizer that closed cur (and freed its result).
  if (cur->is_closed) luaL_argerror(L, 1, cursor_closed_message);
  if (cur->statement_rows != nullptr) {
    statement_column_kinds(cur, kinds);
  } else {
    const MYSQL_FIELD *fields = mysql_fetch_fields(cur->holder->result);
    for (int i = 0; i < count; ++i) kinds[i] = value_kind(fields[i].type, fields[i].flags);
  }
  lua_pushvalue(L, -1);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);  // may run a finalizer too
  if (cur->is_closed) {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    luaL_argerror(L, 1, cursor_closed_message);
  }
  cur->kinds_ref = ref;
  cur->kinds = kinds;
  return kinds;
}

}  // namespace ostrel
