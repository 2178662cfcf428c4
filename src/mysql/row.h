// SPDX-License-Identifier: MIT
// The one way a row reaches Lua: every kind of cursor (a stored result, a stream, a statement's
// rows block) takes its row in its own way, then hands it over through hand_over_row, which
// pushes its values as fetch returns them (as multiple values, or into the table at argument 2
// by position and/or by name), typed or not. A row source gives the values one after another:
//   rewind()                       back to the first value
//   next(L, &data, &length)        the next value (data null for SQL NULL); may raise where a
//                                  finalizer's fetch could have moved the source under it
//   finish(cur)                    the row is handed over (ends the result's use)
#pragma once

#include <cstdint>
#include <cstring>

#include <lua.hpp>
#include <mysql.h>

#include "driver.h"

namespace ostrel {

// A row as the client library gives it: arrays of values and lengths. Checked: a row of a
// stored result, whose lengths array a fetch run by a finalizer moves to another row (the
// values stay valid: the result is stored); the source raises then. A streamed row needs no
// check: a fetch nested in the one handing it over raises before it reads.
template <bool Checked>
struct ArrayRow {
  MYSQL_ROW values;
  const unsigned long *lengths;
  CursorRecord *cur;
  std::uint32_t serial;  // cur->rows_taken once this row was taken
  int at = 0;

  void rewind() noexcept { at = 0; }
  void next(lua_State *L, const char **data, unsigned long *length) {
    if constexpr (Checked) {
      if (cur->rows_taken != serial) {
        end_result_use(cur);
        luaL_error(L, nested_fetch_message);
      }
    }
    *data = values[at];
    *length = lengths[at];
    ++at;
  }
};

// Pushes the row of source as fetch hands it over (mode null: as multiple values; else into the
// table at argument 2, "n" by position, "a" by name) and returns the count of results. Typed:
// the values as kinds says (a copy of the loops, so that an untyped cursor's pushes carry no
// test for it). The caller began the result's use, which source.finish ends.
// Raises: Lua's memory error, what source.next raises, a nil key's error.
template <bool Typed, class Source>
int hand_over_row(lua_State *L, CursorRecord *cur, Source &source, const char *mode,
                  const std::uint8_t *kinds) {
  const int count = cur->column_count;
  auto push = [&](int i) {
    const char *data = nullptr;
    unsigned long length = 0;
    source.next(L, &data, &length);
    if constexpr (Typed)
      push_value(L, data, length, kinds, i);
    else
      push_column_value(L, data, length);
  };
  if (mode == nullptr) {
    for (int i = 0; i < count; ++i) push(i);
    source.finish(cur);  // the row is whole: it is returned even if cur was closed meanwhile
    return count;        // the values above what the caller pushed first
  }
  // What strchr would find of 'n' and 'a', in one pass over the (short) mode.
  bool by_position = false, by_name = false;
  for (const char *m = mode; *m != '\0'; ++m) {
    by_position |= *m == 'n';
    by_name |= *m == 'a';
  }
  if (by_position) {
    for (int i = 0; i < count; ++i) {
      push(i);
      lua_rawseti(L, 2, i + 1);
    }
  }
  if (by_name) {
    if (cur->names_ref == LUA_NOREF) {
      build_column_info(L, cur);  // names, built from what the holder keeps
    } else {
      lua_rawgeti(L, LUA_REGISTRYINDEX, cur->names_ref);  // names
    }
    source.rewind();
    for (int i = 0; i < count; ++i) {
      lua_rawgeti(L, -1, i + 1);  // names name
      push(i);                    // names name value
      lua_rawset(L, 2);  // names; raises for a nil key (the result's use is then found stale)
    }
  }
  source.finish(cur);
  lua_pushvalue(L, 2);
  return 1;
}

// hand_over_row, typed as the cursor's kinds say (null: untyped).
template <class Source>
inline int hand_over(lua_State *L, CursorRecord *cur, Source &source, const char *mode,
                     const std::uint8_t *kinds) {
  if (kinds != nullptr) return hand_over_row<true>(L, cur, source, mode, kinds);
  return hand_over_row<false>(L, cur, source, mode, nullptr);
}

}  // namespace ostrel
