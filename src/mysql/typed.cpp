// SPDX-License-Identifier: MIT
// Typed values (a connection opened with typed = true): integer columns as Lua integers (on
// 5.1 and LuaJIT as numbers while exact), FLOAT and DOUBLE as numbers, everything else as the
// same strings as always. Each column's kind is decided once per result, from its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver.h"

namespace ostrel {

ValueKind value_kind(const MYSQL_FIELD &field) noexcept {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (field.flags & UNSIGNED_FLAG) != 0 ? ValueKind::unsigned_integer : ValueKind::integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ValueKind::real;
    default:
      return ValueKind::text;
  }
}

namespace {

// The decimal digits of text as a magnitude; false when there are none, anything else is
// there, or the value passes 2^64 - 1. Does not raise.
bool parse_magnitude(const char *text, unsigned long length, std::uint64_t &out) noexcept {
  if (length == 0) return false;
  std::uint64_t value = 0;
  for (unsigned long i = 0; i < length; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit > 9) return false;
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Pushes the integer -magnitude (negative) or magnitude, when the host holds it exactly;
// otherwise false and nothing pushed. Does not raise.
bool push_exact_integer(lua_State *L, bool negative, std::uint64_t magnitude) {
#if LUA_VERSION_NUM >= 503
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(LUA_MAXINTEGER) + 1) return false;
    lua_pushinteger(L, static_cast<lua_Integer>(0 - magnitude));
  } else {
    if (magnitude > static_cast<std::uint64_t>(LUA_MAXINTEGER)) return false;
    lua_pushinteger(L, static_cast<lua_Integer>(magnitude));
  }
  return true;
#else
  constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;  // every integer up to it
  if (magnitude > exact_limit) return false;
  const auto value = static_cast<lua_Number>(magnitude);
  lua_pushnumber(L, negative ? -value : value);
  return true;
#endif
}

}  // namespace

void push_typed_value(lua_State *L, ValueKind kind, const char *data, unsigned long length) {
  if (data == nullptr) {
    lua_pushnil(L);
    return;
  }
  switch (kind) {
    case ValueKind::integer:
    case ValueKind::unsigned_integer: {
      const bool negative = length > 0 && data[0] == '-';
      std::uint64_t magnitude = 0;
      if (parse_magnitude(data + negative, length - negative, magnitude) &&
          push_exact_integer(L, negative, magnitude))
        return;
      break;  // beyond what the host holds exactly: the text
    }
    case ValueKind::real: {
      char text[64];
      if (length < sizeof text) {
        std::memcpy(text, data, length);
        text[length] = '\0';
        char *end = nullptr;
        const double value = std::strtod(text, &end);
        if (end == text + length) {
          lua_pushnumber(L, static_cast<lua_Number>(value));
          return;
        }
      }
      break;
    }
    case ValueKind::text:
      break;
  }
  lua_pushlstring(L, data, length);
}

}  // namespace ostrel
