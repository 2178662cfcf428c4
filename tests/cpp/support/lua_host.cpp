// SPDX-License-Identifier: MIT
#include "lua_host.h"

#include <cstdlib>
#include <cstring>

namespace ostrel_test {

// Hosts Lua states for the tests. new_state builds a state on failing_alloc, which draws on the
// caller's FailingAllocator for every growing request, so that struct must outlive the state;
// setting reads the environment for the SETTINGS table, and run then executes chunks in the state.
void *failing_alloc(void *ud, void *block, std::size_t old_size, std::size_t new_size) {
  auto *fa = static_cast<FailingAllocator *>(ud);
  if (new_size == 0) {
    std::free(block);
    return nullptr;
  }
  if (block == nullptr) old_size = 0;  // Lua 5.1 passes a type tag or junk here in later versions
  if (new_size > old_size) {
    // Zero refuses and a negative count is never decremented, so it never runs out. With
    // grants_left at 2, two growths succeed and the third returns nullptr, leaving the old block
    // valid as Lua expects.
    if (fa->grants_left == 0) return nullptr;
    if (fa->grants_left > 0) --fa->grants_left;
    ++fa->grants;
  }
  void *grown = std::realloc(block, new_size);
  if (grown != nullptr && new_size > old_size)
    std::memset(static_cast<char *>(grown) + old_size, 0xA5, new_size - old_size);
  return grown;
}

std::string setting(const char *name, const char *fallback) {
  std::string key = std::string("OSTREL_TEST_") + name;
  const char *value = std::getenv(key.c_str());
  // A variable set to an empty string counts as unset and yields the fallback.
  return value != nullptr && *value != '\0' ? value : fallback;
}

namespace {

void set_field(lua_State *L, const char *key, const std::string &value) {
  // An empty setting leaves its key out, so Lua code reads nil rather than "".
  if (value.empty()) return;
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

}  // namespace

lua_State *new_state(FailingAllocator *allocator) {
  lua_State *L = lua_newstate(failing_alloc, allocator);
  if (L == nullptr) return nullptr;
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  lua_pushcfunction(L, luaopen_ostrelmysql);
  lua_setfield(L, -2, "ostrelmysql");
  lua_pop(L, 2);
  lua_newtable(L);
  set_field(L, "host", setting("HOST", "127.0.0.1"));
  set_field(L, "port", setting("PORT", "3306"));
  set_field(L, "user", setting("USER", "ostrel"));
  set_field(L, "password", setting("PASSWORD"));
  set_field(L, "database", setting("DATABASE", "ostrel_test"));
  set_field(L, "monitor_user", setting("MONITOR_USER"));
  set_field(L, "monitor_password", setting("MONITOR_PASSWORD"));
  lua_setglobal(L, "SETTINGS");
  return L;
}

int run(lua_State *L, const std::string &chunk, std::string *error) {
  int status = luaL_loadbuffer(L, chunk.data(), chunk.size(), "=test");
  if (status == 0) status = lua_pcall(L, 0, 0, 0);
  if (status != 0) {
    if (error != nullptr) {
      const char *message = lua_tostring(L, -1);
      *error = message != nullptr ? message : "(no message)";
    }
    // The message is copied before this pop, because the string belongs to Lua and may be
    // collected once off the stack.
    lua_pop(L, 1);
  }
  return status;
}

}  // namespace ostrel_test
