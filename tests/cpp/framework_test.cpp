// SPDX-License-Identifier: MIT
// Framework cases that only C++ can reach: registry names taken by other values.
#include <gtest/gtest.h>

#include "framework/framework.h"
#include "lua_host.h"

using ostrel_test::FailingAllocator;
using ostrel_test::new_state;
using ostrel_test::run;

namespace {

// Stands in as a method so the table below has a valid entry; neither test calls it.
int noop(lua_State *) { return 0; }

TEST(DefineObjectClass, LeavesATakenNameAsItWasAndPushesOneValue) {
  FailingAllocator fa;
  lua_State *L = new_state(&fa);
  lua_pushliteral(L, "already here");
  lua_setfield(L, LUA_REGISTRYINDEX, "MySQL cursor");
  const luaL_Reg methods[] = {{"close", noop}, {nullptr, nullptr}};
  // Measured after lua_setfield has popped the string, so top + 1 below counts only what
  // define_object_class leaves behind.
  int top = lua_gettop(L);
  ostrel::define_object_class(L, "MySQL cursor", methods);
  EXPECT_EQ(lua_gettop(L), top + 1);
  EXPECT_STREQ(lua_tostring(L, -1), "already here");
  lua_close(L);
}

TEST(ModuleEntry, RefusesToLoadWhenAClassNameHoldsANonTable) {
  FailingAllocator fa;
  lua_State *L = new_state(&fa);
  lua_pushnumber(L, 42);
  // Must come before the require below, because the number has to be in the registry under this
  // name when the module loads.
  lua_setfield(L, LUA_REGISTRYINDEX, "MySQL connection");
  std::string error;
  EXPECT_NE(run(L, "require 'ostrelmysql'", &error), 0);
  // Checking the message as well as the status keeps an unrelated load failure from passing as
  // this refusal.
  EXPECT_NE(error.find("'MySQL connection' is not a table"), std::string::npos) << error;
  lua_close(L);
}

}  // namespace
