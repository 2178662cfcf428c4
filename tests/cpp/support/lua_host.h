// SPDX-License-Identifier: MIT
// A small Lua 5.1 host for the C++ tests: states with an allocator that fails on demand, the
// module preloaded from the linked-in sources, and the server settings from the environment.
#pragma once

#include <cstddef>
#include <string>

#include <lua.hpp>

extern "C" int luaopen_ostrelmysql(lua_State *L);

namespace ostrel_test {

// Counts grants of growing allocations; fails every one once grants_left reaches 0.
struct FailingAllocator {
  long grants_left = -1;  // -1: never fail
  long grants = 0;        // growing allocations granted so far
};

// The allocator of every test state. Fails only when a block grows (Lua 5.1 assumes shrinking
// never fails) and poisons new bytes so that reads of unwritten memory show.
void *failing_alloc(void *ud, void *block, std::size_t old_size, std::size_t new_size);

// A new state with the standard libraries, `require "ostrelmysql"` served from the linked
// module, and the global SETTINGS table (host, port, user, password, database, monitor_user,
// monitor_password). The caller closes it.
lua_State *new_state(FailingAllocator *allocator);

// Runs chunk in L under lua_pcall; returns the status and puts the error message in error.
int run(lua_State *L, const std::string &chunk, std::string *error = nullptr);

// The value of environment variable OSTREL_TEST_<name>, or fallback.
std::string setting(const char *name, const char *fallback = "");

}  // namespace ostrel_test
