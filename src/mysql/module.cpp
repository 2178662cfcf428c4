// SPDX-License-Identifier: MIT
// The module entry: the four classes (and the asynchronous variant of connections), the
// library table and its descriptive fields.
#include <initializer_list>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"

#define OSTREL_EXPORT __attribute__((visibility("default")))

using namespace ostrel;

// Leaves the library table on top and returns it.
// Raises: Lua's memory error; an error when a class name in the registry holds a non-table, or
// when the global `ostrel` holds a non-table and no module of that name is loaded.
extern "C" OSTREL_EXPORT int luaopen_ostrelmysql(lua_State *L) {
  const luaL_Reg environment_methods[] = {
      {"close", environment_close},
      {"connect", environment_connect},
      {"getlasterror", environment_getlasterror},
      {nullptr, nullptr}};
  const luaL_Reg connection_methods[] = {
      {"close", connection_close},
      {"execute", connection_call<connection_execute>},
      {"commit", connection_call<connection_commit>},
      {"rollback", connection_call<connection_rollback>},
      {"setautocommit", connection_call<connection_setautocommit>},
      {"escape", connection_call<connection_escape>},
      {"getlastautoid", connection_call<connection_getlastautoid>},
      {"ping", connection_call<connection_ping>},
      {"setcharset", connection_call<connection_setcharset>},
      {"getlasterror", connection_call<connection_getlasterror>},
      {"prepare", connection_call<connection_prepare>},
      {"stream", connection_call<connection_stream>},
      {"getinfo", connection_call<connection_getinfo>},
      {"getwarnings", connection_call<connection_getwarnings>},
      {"reset", connection_call<connection_reset>},
      {"results", connection_call<connection_results>},
      {nullptr, nullptr}};
  const luaL_Reg cursor_methods[] = {{"close", cursor_close},
                                     {"getcolnames", cursor_getcolnames},
                                     {"getcoltypes", cursor_getcoltypes},
                                     {"fetch", cursor_fetch},
                                     {"rows", cursor_rows},
                                     {"numrows", cursor_numrows},
                                     {"getlasterror", cursor_getlasterror},
                                     {"isoutparams", cursor_isoutparams},
                                     {nullptr, nullptr}};
  const luaL_Reg statement_methods[] = {
      {"close", statement_close},
      {"execute", statement_call<statement_execute>},
      {"executemany", statement_call<statement_executemany>},
      {"getlasterror", statement_call<statement_getlasterror>},
      {"results", statement_call<statement_results>},
      {nullptr, nullptr}};

  prime_reference_list(L);
  define_result_holder_class(L);
  define_result_list_class(L);
  define_row_buffer_class(L);
  define_object_class(L, EnvironmentRecord::type_name, environment_methods);
  define_object_class(L, ConnectionRecord::type_name, connection_methods);
  define_object_class(L, CursorRecord::type_name, cursor_methods);
  define_object_class(L, StatementRecord::type_name, statement_methods);
  // Their collection also carries out what a close during a call left to it.
  set_class_finalizer(L, ConnectionRecord::type_name, connection_gc);
  set_class_finalizer(L, StatementRecord::type_name, statement_gc);
  lua_settop(L, -5);  // drop the four metatables
  for (const char *name : {EnvironmentRecord::type_name, ConnectionRecord::type_name,
                           CursorRecord::type_name, StatementRecord::type_name})
    if (!object_class_usable(L, name)) luaL_error(L, class_unusable_message, name);
  define_async_layer(L);  // the asynchronous connection class and env:connect
  run_pool_layer(L);      // the pool class and env:pool
  define_closed_cursor_class(L);  // a copy of the cursor class as the layers left it

  const luaL_Reg library[] = {{"mysql", new_environment}, {nullptr, nullptr}};
  register_library(L, "ostrel", library);
  publish_library_info(L);
  lua_pushliteral(L, "_MYSQLVERSION");
  lua_pushliteral(L, "4.1.14");
  lua_settable(L, -3);
  return 1;
}
