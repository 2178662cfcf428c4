// SPDX-License-Identifier: MIT
// The pool class: its record (a closed flag, for the text form) and the few steps its Lua layer
// (pool.lua) cannot take in Lua: the facts of a connection it hands out, a monotonic clock, the
// check of the connect options before any connect, and argument errors worded for its methods.
#include <cstring>
#include <ctime>

#include <sys/eventfd.h>
#include <unistd.h>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"
#include "pool_layer.h"

namespace ostrel {

namespace {

// pool_new() -> a new pool object (open).
int pool_new(lua_State *L) {
  auto *pool = static_cast<PoolRecord *>(lua_newuserdata(L, sizeof(PoolRecord)));
  pool->is_closed = 0;
  attach_object_class(L, PoolRecord::type_name);
  return 1;
}

// pool_mark(pool) -> true when this call marked the pool closed, false if it was already.
int pool_mark(lua_State *L) {
  auto *pool = check_record<PoolRecord>(L, 1);
  lua_pushboolean(L, pool->is_closed == 0);
  pool->is_closed = 1;
  return 1;
}

// pool_is(value) -> true when value is a pool object. Never raises.
int pool_is(lua_State *L) {
  lua_pushboolean(L, test_object(L, 1, PoolRecord::type_name) != nullptr);
  return 1;
}

// standing(conn) -> "open" | "closed" | "dropped" | "busy" (a stream's rows still to come, an
// operation in flight), the last error's number, and whether the session is inside a
// transaction; nil for anything but a connection. Never talks to
// the server, never raises but for Lua's memory error.
int pool_standing(lua_State *L) {
  auto *conn = static_cast<ConnectionRecord *>(test_object(L, 1, ConnectionRecord::type_name));
  if (conn == nullptr) return 0;
  if (conn->is_closed || conn->client == nullptr) {
    lua_pushliteral(L, "closed");
    return 1;
  }
  if (conn->dropped != drop_none)
    lua_pushliteral(L, "dropped");
  else if (conn->unread != nullptr || conn->async.operation != 0)
    lua_pushliteral(L, "busy");
  else
    lua_pushliteral(L, "open");
  lua_pushinteger(L, static_cast<lua_Integer>(conn->last_error.code));
  lua_pushboolean(L, (conn->client->server_status & SERVER_STATUS_IN_TRANS) != 0);
  return 3;
}

// True when conn is open, its session not dropped, and no stream or operation holds its handle:
// what standing calls "open". Never allocates.
bool standing_open(const ConnectionRecord *conn) noexcept {
  return conn != nullptr && !conn->is_closed && conn->client != nullptr &&
         conn->dropped == drop_none && conn->unread == nullptr && conn->async.operation == 0;
}

// The connection at 1, or null. The class's metatable, upvalue 1, is compared first: most of the
// cost of these probes under Lua 5.1 is the call itself and finding the class.
ConnectionRecord *probed_connection(lua_State *L) noexcept {
  if (lua_getmetatable(L, 1)) {
    const bool plain = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
    lua_pop(L, 1);
    if (plain) return static_cast<ConnectionRecord *>(lua_touserdata(L, 1));
  }
  return static_cast<ConnectionRecord *>(test_object(L, 1, ConnectionRecord::type_name));
}

double monotonic_seconds() noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ready_at(conn) -> now(), when standing(conn) would say "open"; else false. The probe and the
// clock in one call: an acquire needs both. Never raises.
int pool_ready_at(lua_State *L) {
  if (standing_open(probed_connection(L)))
    lua_pushnumber(L, static_cast<lua_Number>(monotonic_seconds()));
  else
    lua_pushboolean(L, 0);
  return 1;
}

// settled_at(conn) -> now(), when standing(conn) would say "open", error number 0 and no
// transaction: a connection to keep as it is; else false. Never raises.
int pool_settled_at(lua_State *L) {
  const ConnectionRecord *conn = probed_connection(L);
  if (standing_open(conn) && conn->last_error.code == 0 &&
      (conn->client->server_status & SERVER_STATUS_IN_TRANS) == 0)
    lua_pushnumber(L, static_cast<lua_Number>(monotonic_seconds()));
  else
    lua_pushboolean(L, 0);
  return 1;
}

// sqlstate(conn) -> the SQLSTATE of the open connection's last error, or nil.
int pool_sqlstate(lua_State *L) {
  auto *conn = static_cast<ConnectionRecord *>(test_object(L, 1, ConnectionRecord::type_name));
  if (conn == nullptr || conn->is_closed) return 0;
  lua_pushstring(L, conn->last_error.sqlstate);
  return 1;
}

// True when the value at idx is a connection that is still open. Never allocates.
bool open_connection_at(lua_State *L, int idx) noexcept {
  auto *conn = static_cast<ConnectionRecord *>(test_object(L, idx, ConnectionRecord::type_name));
  return conn != nullptr && !conn->is_closed && conn->client != nullptr;
}

// count_open(t) -> how many keys of t are open connections; the others are removed. The walk
// allocates nothing, so no finalizer can change t under it.
int pool_count_open(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  lua_Integer count = 0;
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {  // t key value
    lua_pop(L, 1);               // t key
    if (open_connection_at(L, 2)) {
      ++count;
    } else {
      lua_pushvalue(L, 2);  // t key key (the stack has room: LUA_MINSTACK)
      lua_pushnil(L);       // t key key nil
      lua_rawset(L, 1);     // t key: clearing a present key allocates nothing
    }
  }
  lua_pushinteger(L, count);
  return 1;
}

// keys(t) -> a list of the keys of t, as they were when the walk began.
int pool_keys(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  int count = 0;
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    lua_pop(L, 1);
    ++count;
  }
  lua_createtable(L, count, 0);  // t list: a finalizer may change t now; the walk below allows it
  int filled = 0;
  lua_pushnil(L);                // t list nil
  while (filled < count && lua_next(L, 1) != 0) {  // t list key value
    lua_pop(L, 1);                                 // t list key
    lua_pushvalue(L, -1);                          // t list key key
    lua_rawseti(L, 2, ++filled);                   // t list key: within the list's size
  }
  lua_settop(L, 2);
  return 1;
}

// now() -> seconds of a monotonic clock.
int pool_now(lua_State *L) {
  lua_pushnumber(L, static_cast<lua_Number>(monotonic_seconds()));
  return 1;
}

// check_options(env, options): what env:connect(options) would raise about its options, raised;
// nothing else is done.
int pool_check_options(lua_State *L) {
  ConnectOptions options{};
  read_connect_options(L, options);
  check_open_environment(L);
  return 0;
}

// argument_error(receiver, arg, message): the argument error of the layer's method its user
// called (the receiver stands at 1, where a tail call's method name is looked up).
int pool_argument_error(lua_State *L) {
  const int arg = static_cast<int>(luaL_checkinteger(L, 2));
  const char *message = luaL_checkstring(L, 3);
  argument_error(L, arg, message);
}

// A descriptor that a release makes readable, for an acquire waiting through the waiter of an
// asynchronous pool: an eventfd, closed by close or collection.
struct Signal {
  int fd;
};
constexpr const char signal_class[] = "Ostrel pool signal";

Signal *check_signal(lua_State *L) {
  return static_cast<Signal *>(luaL_checkudata(L, 1, signal_class));
}

int signal_gc(lua_State *L) {
  Signal *signal = check_signal(L);
  if (signal->fd >= 0) close(signal->fd);
  signal->fd = -1;
  return 0;
}

// signal_new() -> signal, its descriptor | nil, message
int signal_new(lua_State *L) {
  auto *signal = static_cast<Signal *>(lua_newuserdata(L, sizeof(Signal)));
  signal->fd = -1;
  luaL_getmetatable(L, signal_class);
  lua_setmetatable(L, -2);
  signal->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (signal->fd < 0) {
    lua_pushnil(L);
    lua_pushliteral(L, "Ostrel: no descriptor to wait for a connection with");
    return 2;
  }
  lua_pushinteger(L, signal->fd);
  return 2;
}

// signal_raise(signal): makes its descriptor readable.
int signal_raise(lua_State *L) {
  Signal *signal = check_signal(L);
  const std::uint64_t one = 1;
  if (signal->fd >= 0 && write(signal->fd, &one, sizeof one) < 0) {
    // Only a full counter fails, and that is readable already.
  }
  return 0;
}

// signal_clear(signal): reads its descriptor empty.
int signal_clear(lua_State *L) {
  Signal *signal = check_signal(L);
  std::uint64_t count = 0;
  if (signal->fd >= 0 && read(signal->fd, &count, sizeof count) < 0) {
    // Nothing to read: it was clear.
  }
  return 0;
}

// rethrow(err): raises err again, as it was. Lua's memory error caught by the layer's pcall
// comes back as a memory error while memory is still short (an allocation raises it anew),
// so the caller sees what the function it gave met.
int pool_rethrow(lua_State *L) {
  lua_settop(L, 1);
  std::size_t length = 0;
  const char *text = lua_tolstring(L, 1, &length);
  static constexpr char memory_message[] = "not enough memory";
  if (lua_type(L, 1) == LUA_TSTRING && length == sizeof memory_message - 1 &&
      std::memcmp(text, memory_message, length) == 0) {
    lua_newuserdata(L, 4096);  // raises the memory error when memory is still short
    lua_pop(L, 1);
  }
  return lua_error(L);
}

// The class's close, until the layer gives it its own: marks the pool closed.
int pool_close_placeholder(lua_State *L) {
  if (auto *pool = static_cast<PoolRecord *>(test_object(L, 1, PoolRecord::type_name)))
    pool->is_closed = 1;
  return 0;
}

}  // namespace

void run_pool_layer(lua_State *L) {
  const luaL_Reg methods[] = {{"close", pool_close_placeholder}, {nullptr, nullptr}};
  define_object_class(L, PoolRecord::type_name, methods);  // class
  if (!object_class_usable(L, PoolRecord::type_name))
    luaL_error(L, class_unusable_message, PoolRecord::type_name);
  lua_pushliteral(L, "acquire");
  lua_rawget(L, -2);  // class acquire?
  const bool loaded = !lua_isnil(L, -1);
  lua_pop(L, 2);
  // A second load reuses the classes: the layer of the first keeps its pools' states.
  if (loaded) return;
  luaL_getmetatable(L, PoolRecord::type_name);  // class
  luaL_newmetatable(L, signal_class);  // class mt
  lua_pushcfunction(L, signal_gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);  // class
  const luaL_Reg steps[] = {{"new", pool_new},
                            {"signal_new", signal_new},
                            {"signal_raise", signal_raise},
                            {"signal_clear", signal_clear},
                            {"signal_close", signal_gc},
                            {"mark", pool_mark},
                            {"is", pool_is},
                            {"standing", pool_standing},
                            {"sqlstate", pool_sqlstate},
                            {"now", pool_now},
                            {"count_open", pool_count_open},
                            {"keys", pool_keys},
                            {"check_options", pool_check_options},
                            {"argument_error", pool_argument_error},
                            {"rethrow", pool_rethrow},
                            {nullptr, nullptr}};
  lua_newtable(L);  // class steps
  register_functions(L, steps);
  // The probes, with the connection class at hand.
  const luaL_Reg probes[] = {{"ready_at", pool_ready_at}, {"settled_at", pool_settled_at}};
  for (const luaL_Reg &probe : probes) {
    lua_pushstring(L, probe.name);                                // class steps name
    luaL_getmetatable(L, ConnectionRecord::type_name);            // class steps name mt
    lua_pushcclosure(L, probe.func, 1);                           // class steps name probe
    lua_rawset(L, -3);                                            // class steps
  }
  luaL_getmetatable(L, EnvironmentRecord::type_name);  // class steps env
  int status = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    status = luaL_loadbuffer(L, pool_layer_source, sizeof pool_layer_source - 1,
                             lua_layer_chunk_name);
    if (status != LUA_ERRMEM) break;
    lua_pop(L, 1);
    lua_newuserdata(L, sizeof pool_layer_source * 4);
    lua_pop(L, 1);
  }
  if (status != 0) lua_error(L);
  lua_insert(L, -4);  // layer class steps env
  lua_call(L, 3, 0);
}

}  // namespace ostrel
