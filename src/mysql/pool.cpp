// SPDX-License-Identifier: MIT
// The pool class: its record (a closed flag, for the text form) and the few steps its Lua layer
// (pool.lua) cannot take in Lua: the facts of a connection it hands out, a monotonic clock, the
// check of the connect options before any connect, and argument errors worded for its methods;
// and, for speed, the usual acquire and release of a run (take, keep, finish), which decide
// nothing the layer would not.
#include <atomic>
#include <cmath>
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

// The quick steps of the usual acquire and release (take, keep), in C: the layer's own Lua for
// them cost a third of a one-row query's client instructions under Lua 5.1. They decide
// nothing the layer does not: each takes or keeps a connection only where the layer's slower
// path would do the same, and otherwise changes nothing and leaves the case to it.
//
// What they decide by is a block of facts (an object of its own, state.facts, whose fields the
// layer reads and sets by name, and which the pool's block points to), and the layer's state
// table (the pool's user table): its handed-out connections at [2], the hot connection at [3],
// node i at [3i + 1], its idle connections at [3i + 2] and their release times at [3i + 3];
// also a node's idle connections at [1] of the node, their release times at [2]. The layer
// keeps that shape.
//
// The hot connection is the idle one released last, kept where C reaches it without walking
// Lua tables: its record in the facts, the connection itself at [3] of the state (which holds
// it), and still a key of the handed-out table, under its node. Every path of the layer that
// looks at the idle lists or the handed-out table first folds it back into them (fold), so the
// layer sees what it would have seen without it: the newest idle connection of its node.
struct QuickFacts {
  std::int32_t count;      // nodes
  std::int32_t next_node;  // the node an acquire tries first (from 1)
  std::int32_t last_code;  // the error number of the pool's last acquire or transaction
  std::int32_t hot_node;   // the node of the hot connection (from 1)
  // stalled: closed, or acquires waiting: the quick steps step aside. as_is: neither stalled nor
  // resetting, so a release may keep a settled connection as it is. protected: the user's
  // functions run under pcall.
  bool stalled, as_is, is_protected, round_robin;
  bool is_blocking;  // not an asynchronous pool
  double sweep_at;  // no idle connection is due for closing before this (huge: none is idle)
  double ping_after, idle;
  // The hot connection (null: none) and when it was released.
  const ConnectionRecord *hot;
  double hot_since;
  // The connection a run's quick take handed out last, while nothing else has touched the slot
  // or the lists since (null: none): a key of out under lent_node, so its release needs no
  // lookup there; lent_held: still held at [3] of the state (taken from the slot by the C run,
  // which holds it on its stack too), so it may be made hot again as it is.
  const ConnectionRecord *lent;
  std::int32_t lent_node;
  bool lent_held;
  // The block goes on with each node's down_until: count doubles (down_until below).
};
static_assert(sizeof(QuickFacts) % alignof(double) == 0);

// The time until which node (from 1) is down; 0: up.
inline double &down_until(QuickFacts *facts, int node) noexcept {
  return reinterpret_cast<double *>(facts + 1)[node - 1];
}
constexpr const char facts_class[] = "Ostrel pool facts";
constexpr int state_facts = 1, state_out = 2, state_hot = 3, node_free = 1, node_since = 2;
// Where node i (from 1) and its lists are in the state.
constexpr int node_slot(int node) noexcept { return 3 * node + 1; }

// A sweep is due from a millisecond before the oldest idle connection has been idle for `idle`
// seconds (pool.lua's `early`).
constexpr double sweep_early = 1e-3;

// A pool's userdata: its record, and its facts. The facts object is held by the pool's user
// table (the layer's state), so it lives as long as the pool.
struct PoolBlock {
  PoolRecord record;
  QuickFacts *facts;
};
static_assert(offsetof(PoolBlock, record) == 0);

// The open pool a quick step found last, or null: a loop of runs knows its pool by its address,
// as fetch knows its cursor. Every close of a pool (its __gc closes too) forgets it (pool_mark).
std::atomic<PoolBlock *> noted_pool{nullptr};

// The key of the class's variant: the pool class with the layer's own run, for the pools whose
// run must stay Lua (asynchronous pools where a coroutine cannot yield inside a pcall, whose
// user's functions yield through the waiter).
constexpr char variant_key = 0;

// pool_new(state[, variant]) -> a new pool object (open), its user table the layer's state of
// it, where the quick steps find it, with the state's facts at [1]; of the class's variant when
// variant is true.
int pool_new(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const bool variant = lua_toboolean(L, 2) != 0;
  lua_settop(L, 1);
  lua_rawgeti(L, 1, 1);  // state facts
  auto *facts = static_cast<QuickFacts *>(luaL_checkudata(L, 2, facts_class));
  auto *pool = static_cast<PoolBlock *>(lua_newuserdata(L, sizeof(PoolBlock)));
  pool->record.is_closed = 0;
  pool->facts = facts;
  if (variant) {
    lua_pushlightuserdata(L, const_cast<char *>(&variant_key));
    lua_rawget(L, LUA_REGISTRYINDEX);  // state facts pool variant
    lua_setmetatable(L, -2);           // state facts pool
  } else {
    attach_object_class(L, PoolRecord::type_name);  // state facts pool
  }
  lua_pushvalue(L, 1);                            // state facts pool state
  set_user_table(L, -2);                          // state facts pool
  return 1;
}

// pool_mark(pool) -> true when this call marked the pool closed, false if it was already.
int pool_mark(lua_State *L) {
  auto *pool = check_record<PoolRecord>(L, 1);
  lua_pushboolean(L, pool->is_closed == 0);
  pool->is_closed = 1;
  PoolBlock *expected = reinterpret_cast<PoolBlock *>(pool);  // the record opens the block
  noted_pool.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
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
  // Everything read first: a push may run a finaliser that closes conn.
  const char *state = conn->dropped != drop_none                               ? "dropped"
                      : conn->unread != nullptr || conn->async.operation != 0 ? "busy"
                                                                              : "open";
  const auto code = static_cast<lua_Integer>(conn->last_error.code);
  const bool in_transaction = (conn->client->server_status & SERVER_STATUS_IN_TRANS) != 0;
  lua_pushstring(L, state);
  lua_pushinteger(L, code);
  lua_pushboolean(L, in_transaction);
  return 3;
}

// True when conn is open, its session not dropped, and no stream or operation holds its handle:
// what standing calls "open". Never allocates.
bool standing_open(const ConnectionRecord *conn) noexcept {
  return conn != nullptr && !conn->is_closed && conn->client != nullptr &&
         conn->dropped == drop_none && conn->unread == nullptr && conn->async.operation == 0;
}

double monotonic_seconds() noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

QuickFacts *check_facts(lua_State *L) {
  return static_cast<QuickFacts *>(luaL_checkudata(L, 1, facts_class));
}

// facts_new(count, protected, round_robin, ping_after, idle, as_is, blocking) -> facts
int facts_new(lua_State *L) {
  const lua_Integer count = luaL_checkinteger(L, 1);
  luaL_argcheck(L, count >= 1 && count < (1 << 20), 1, "node count out of range");
  const std::size_t size = sizeof(QuickFacts) + static_cast<std::size_t>(count) * sizeof(double);
  auto *facts = static_cast<QuickFacts *>(lua_newuserdata(L, size));
  std::memset(facts, 0, size);
  facts->count = static_cast<std::int32_t>(count);
  facts->next_node = 1;
  facts->is_protected = lua_toboolean(L, 2) != 0;
  facts->round_robin = lua_toboolean(L, 3) != 0;
  facts->ping_after = static_cast<double>(luaL_checknumber(L, 4));
  facts->idle = static_cast<double>(luaL_checknumber(L, 5));
  facts->as_is = lua_toboolean(L, 6) != 0;
  facts->is_blocking = lua_toboolean(L, 7) != 0;
  facts->sweep_at = HUGE_VAL;
  luaL_getmetatable(L, facts_class);
  lua_setmetatable(L, -2);
  return 1;
}

enum FactField {
  fact_stalled,
  fact_as_is,
  fact_sweep_at,
  fact_next_node,
  fact_last_code,
  fact_none
};

FactField fact_field(lua_State *L) {
  const char *name = lua_tostring(L, 2);
  if (name == nullptr) return fact_none;
  static constexpr const char *names[] = {"stalled", "as_is", "sweep_at", "next_node",
                                          "last_code"};
  for (int i = 0; i < fact_none; ++i)
    if (std::strcmp(name, names[i]) == 0) return static_cast<FactField>(i);
  return fact_none;
}

// facts.stalled, .as_is, .sweep_at, .next_node, .last_code
int facts_index(lua_State *L) {
  const QuickFacts *facts = check_facts(L);
  switch (fact_field(L)) {
    case fact_stalled: lua_pushboolean(L, facts->stalled); return 1;
    case fact_as_is: lua_pushboolean(L, facts->as_is); return 1;
    case fact_sweep_at: lua_pushnumber(L, static_cast<lua_Number>(facts->sweep_at)); return 1;
    case fact_next_node: lua_pushinteger(L, facts->next_node); return 1;
    case fact_last_code: lua_pushinteger(L, facts->last_code); return 1;
    case fact_none: break;
  }
  return 0;
}

// facts.<field> = value, for the fields facts_index reads.
int facts_newindex(lua_State *L) {
  QuickFacts *facts = check_facts(L);
  switch (fact_field(L)) {
    case fact_stalled: facts->stalled = lua_toboolean(L, 3) != 0; return 0;
    case fact_as_is: facts->as_is = lua_toboolean(L, 3) != 0; return 0;
    case fact_sweep_at: facts->sweep_at = static_cast<double>(luaL_checknumber(L, 3)); return 0;
    case fact_next_node: {
      const lua_Integer next = luaL_checkinteger(L, 3);
      luaL_argcheck(L, next >= 1 && next <= facts->count, 3, "node out of range");
      facts->next_node = static_cast<std::int32_t>(next);
      return 0;
    }
    case fact_last_code:
      facts->last_code = static_cast<std::int32_t>(luaL_checkinteger(L, 3));
      return 0;
    case fact_none: break;
  }
  return luaL_error(L, "no pool fact '%s'", lua_tostring(L, 2));
}

// set_down(facts, node, t): the node (from 1) is down until t (0: up).
int facts_set_down(lua_State *L) {
  QuickFacts *facts = check_facts(L);
  const lua_Integer node = luaL_checkinteger(L, 2);
  luaL_argcheck(L, node >= 1 && node <= facts->count, 2, "node out of range");
  down_until(facts, static_cast<int>(node)) = static_cast<double>(luaL_checknumber(L, 3));
  return 0;
}

// The facts of the pool at 1, or null when the value at 1 is no pool. Upvalues 1 and 2 are the
// pool class and its variant. Never allocates, never raises.
QuickFacts *facts_of_pool(lua_State *L) noexcept {
  auto *block = static_cast<PoolBlock *>(lua_touserdata(L, 1));
  if (block != nullptr && block == noted_pool.load(std::memory_order_relaxed) &&
      lua_type(L, 1) == LUA_TUSERDATA)
    return block->facts;
  if (!lua_getmetatable(L, 1)) return nullptr;
  const bool pool = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0 ||
                    lua_rawequal(L, -1, lua_upvalueindex(2)) != 0;
  lua_pop(L, 1);
  if (!pool) return nullptr;
  if (block->record.is_closed == 0) noted_pool.store(block, std::memory_order_relaxed);
  return block->facts;
}

// True when a release would keep conn as it is: open, its last call a success, no transaction.
bool settled(const ConnectionRecord *conn) noexcept {
  return standing_open(conn) && conn->last_error.code == 0 &&
         (conn->client->server_status & SERVER_STATUS_IN_TRANS) == 0;
}

// Whether the hot connection is what the layer's acquire would hand out at t, without a ping,
// from node index (the node it tries first, up, and no idle connection due for closing): then
// it leaves the slot. The layer's sweep and ping decide every other case.
const ConnectionRecord *take_hot(QuickFacts *facts, int index, double t) noexcept {
  const ConnectionRecord *hot = facts->hot;
  if (hot == nullptr || facts->hot_node != index || !standing_open(hot)) return nullptr;
  const double idle_for = t - facts->hot_since;
  if (!(idle_for < facts->ping_after) || !(t < facts->hot_since + facts->idle - sweep_early))
    return nullptr;
  facts->hot = nullptr;
  facts->lent = nullptr;
  return hot;
}

// Folds the hot connection back into its node's idle lists, newest last, and forgets what a run
// had lent (see QuickFacts); [3] of the state at state then holds nothing (false: the key stays,
// so setting it allocates nothing). Pushes at most four values and leaves the stack as it was.
// Allocates nothing but where the idle lists grow, which runs no finalizer.
void fold_hot(lua_State *L, int state, QuickFacts *facts) {
  facts->lent = nullptr;
  if (facts->hot != nullptr) {
    const int top = lua_gettop(L);
    const int node = node_slot(facts->hot_node);
    lua_rawgeti(L, state, node + 1);  // free
    lua_rawgeti(L, state, node + 2);  // free since
    const int last = static_cast<int>(raw_length(L, top + 1)) + 1;
    // The release time first: a memory error leaves at most a spare one past the end, which
    // the next append overwrites, and the hot connection where it was.
    lua_pushnumber(L, static_cast<lua_Number>(facts->hot_since));
    lua_rawseti(L, top + 2, last);
    lua_rawgeti(L, state, state_hot);  // free since conn
    lua_rawseti(L, top + 1, last);
    lua_rawgeti(L, state, state_out);  // free since out
    lua_rawgeti(L, state, state_hot);  // free since out conn
    lua_pushnil(L);
    lua_rawset(L, -3);  // out[conn] = nil: a present key, so nothing is allocated
    if (std::isinf(facts->sweep_at))
      facts->sweep_at = facts->hot_since + facts->idle - sweep_early;
    facts->hot = nullptr;
    lua_settop(L, top);
  }
  lua_pushboolean(L, 0);
  lua_rawseti(L, state, state_hot);
}

// fold(state): the hot connection back among the idle ones of its node (fold_hot).
int pool_fold(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  lua_rawgeti(L, 1, state_facts);
  auto *facts = static_cast<QuickFacts *>(luaL_checkudata(L, 2, facts_class));
  fold_hot(L, 1, facts);
  return 0;
}

// take(pool[, fn]) -> conn, true for a blocking pool, false for an asynchronous one whose
// functions run under pcall | conn (an asynchronous pool that calls them unprotected) | nothing.
// The usual acquire: nobody waits and the pool is open (not stalled), no idle connection is due
// for closing, the node to try first is up and its newest idle connection (the hot one, if it
// is there) is open and was released less than ping_after ago: that connection handed out
// (and, round robin, the next node made the first). Nothing when anything else holds, or fn is
// given and is no function: the layer's acquire then does what this skipped, from the same
// start. Allocates nothing but where a table grows (the handed-out table taking a key it lost
// to the collector), which runs no finalizer.
int pool_take(lua_State *L) {
  const int fn_type = lua_type(L, 2);
  if (fn_type != LUA_TFUNCTION && fn_type != LUA_TNONE) return 0;
  QuickFacts *facts = facts_of_pool(L);
  if (facts == nullptr || facts->stalled) return 0;
  const int base = fn_type == LUA_TNONE ? 1 : 2;  // the arguments
  const int state = base + 1, conn = base + 2;
  const int index = facts->next_node;
  push_user_table(L, 1);  // ... state
  const double t = monotonic_seconds();
  if (!(t < facts->sweep_at) || !(down_until(facts, index) <= t)) return 0;
  if (facts->hot != nullptr) {
    // The hot connection is the newest idle one: it or nothing. Still a key of out.
    if (take_hot(facts, index, t) == nullptr) return 0;
    lua_rawgeti(L, state, state_hot);  // ... state conn
    lua_pushboolean(L, 0);
    lua_rawseti(L, state, state_hot);  // handed out: held by its user alone
  } else {
    const int node = node_slot(index);
    lua_rawgeti(L, state, node + 1);  // ... state free
    lua_rawgeti(L, state, node + 2);  // ... state free since
    const int free = conn, since = conn + 1, taken = conn + 2;
    const auto last = static_cast<int>(raw_length(L, free));
    if (last <= 0) return 0;
    lua_rawgeti(L, free, last);  // ... since conn: a connection, as everything in the idle lists
    if (!standing_open(static_cast<ConnectionRecord *>(lua_touserdata(L, taken)))) return 0;
    lua_rawgeti(L, since, last);  // ... conn released
    if (!(t - static_cast<double>(lua_tonumber(L, -1)) < facts->ping_after)) return 0;
    lua_pushnil(L);
    lua_rawseti(L, free, last);
    lua_pushnil(L);
    lua_rawseti(L, since, last);
    lua_rawgeti(L, state, state_out);  // ... conn released out
    lua_pushvalue(L, taken);
    lua_pushinteger(L, index);
    lua_rawset(L, -3);  // out[conn] = node
    lua_settop(L, taken);  // ... state free since conn
    lua_replace(L, conn);
    lua_settop(L, conn);   // ... state conn
  }
  if (facts->round_robin) facts->next_node = index % facts->count + 1;
  facts->last_code = 0;
  if (base == 2) {  // a run's: its release looks no further
    facts->lent = static_cast<const ConnectionRecord *>(lua_touserdata(L, conn));
    facts->lent_node = index;
    facts->lent_held = false;
  }
  if (facts->is_blocking || facts->is_protected) {
    lua_pushboolean(L, facts->is_blocking);
    return 2;
  }
  return 1;
}

// The usual release of the connection at conn (a connection of the pool of facts, whose state
// is at state, or, state 0, the user table of the pool at 1): when the pool keeps connections as
// they are (as_is: open, nobody waiting, no reset) and conn is settled, conn becomes the hot
// connection (the one there before folded into its lists). True when conn is back among the
// idle connections, or was not handed out by the pool; false when the layer's release must see
// to it. Leaves the stack as it was; pushes at most seven values. Allocates nothing but where
// the idle lists grow, which runs no finalizer.
bool keep_settled(lua_State *L, QuickFacts *facts, int state, int conn) {
  const auto *record = static_cast<const ConnectionRecord *>(lua_touserdata(L, conn));
  if (record == nullptr || record == facts->hot) return true;  // idle already
  const int top = lua_gettop(L);
  int node = 0;
  const bool was_lent = record == facts->lent, held = was_lent && facts->lent_held;
  if (was_lent) {
    // Handed out by a run's quick take, and nothing touched the slot or the lists since.
    node = facts->lent_node;
    facts->lent = nullptr;
  } else {
    if (state == 0) {
      push_user_table(L, 1);
      state = top + 1;
    }
    lua_rawgeti(L, state, state_out);  // out
    lua_pushvalue(L, conn);
    lua_rawget(L, -2);  // out node
    node = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 2);
    if (node == 0) {  // not handed out
      lua_settop(L, top);
      return true;
    }
  }
  const bool keep = facts->as_is && settled(record);
  if (!held || !keep) {
    if (state == 0) {
      push_user_table(L, 1);
      state = top + 1;
    }
    if (!keep) {
      if (held) {
        lua_pushboolean(L, 0);
        lua_rawseti(L, state, state_hot);
      }
      lua_settop(L, top);
      return false;
    }
    // Not held at [3]: the slot is empty when conn was lent, else the one there goes first.
    if (!was_lent) fold_hot(L, state, facts);
    lua_pushvalue(L, conn);
    lua_rawseti(L, state, state_hot);  // a present key: allocates nothing
    lua_settop(L, top);
  }
  facts->hot = record;
  facts->hot_node = node;
  facts->hot_since = monotonic_seconds();
  return true;
}

// keep(state, conn) -> true when conn is back among the idle connections (the usual release) or
// was not handed out by the pool of state; false when the layer's release must see to it.
int pool_keep(lua_State *L) {
  lua_rawgeti(L, 1, state_facts);
  auto *facts = static_cast<QuickFacts *>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  lua_pushboolean(L, keep_settled(L, facts, 1, 2));
  return 1;
}

// Releases conn (at 2) of the pool at 1, which is a pool: kept, or given to the layer's release
// (at put_back), which talks to the server without yielding (a blocking pool). Needs twelve
// free stack slots.
void release_taken(lua_State *L, int put_back) {
  QuickFacts *facts = static_cast<PoolBlock *>(lua_touserdata(L, 1))->facts;
  if (!keep_settled(L, facts, 0, 2)) {
    push_user_table(L, 1);       // ... state
    lua_pushvalue(L, put_back);  // ... state put_back
    lua_insert(L, -2);           // ... put_back state
    lua_pushvalue(L, 2);         // ... put_back state conn
    lua_call(L, 2, 0);           // ...
  }
}

// Raises the error at idx again, as it was. Lua's memory error caught by a pcall comes back as
// a memory error while memory is still short (an allocation raises it anew), so the caller sees
// what the function it gave met.
[[noreturn]] void raise_again(lua_State *L, int idx) {
  lua_pushvalue(L, idx);
  std::size_t length = 0;
  const char *text = lua_tolstring(L, -1, &length);
  static constexpr char memory_message[] = "not enough memory";
  if (lua_type(L, -1) == LUA_TSTRING && length == sizeof memory_message - 1 &&
      std::memcmp(text, memory_message, length) == 0) {
    lua_newuserdata(L, 4096);  // raises the memory error when memory is still short
    lua_pop(L, 1);
  }
  lua_error(L);
  __builtin_unreachable();
}

// finish(pool, conn, ok, ...) -> ... when ok, else raises the error (the first of ...) again:
// the end of a run of a blocking pool, conn released first (kept, or given to the layer's
// release, upvalue 1, which talks to the server without yielding: the pool is blocking).
int pool_finish(lua_State *L) {
  const int top = lua_gettop(L);  // Lua leaves LUA_MINSTACK free slots above: enough for these
  release_taken(L, lua_upvalueindex(1));
  if (!lua_toboolean(L, 3)) raise_again(L, 4);
  return top - 3;
}

// finisher(put_back) -> finish, its release put_back (its upvalue).
int pool_finisher(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 1);
  lua_pushcclosure(L, pool_finish, 1);  // finish
  return 1;
}

// run(pool, fn, ...) -> what fn(conn, ...) returned: pool:run where no coroutine can yield
// inside a pcall (Lua 5.1), whose usual case is one step: the hot connection of a blocking pool
// taken (take's rules), fn called under pcall, and conn, settled, made hot again as it is when
// nothing else touched the slot meanwhile; else released as finish does. Every other case goes
// to the layer's run, upvalue 3 (put_back, the layer's release: upvalue 4). Upvalues 1 and 2:
// the pool class and its variant (an asynchronous pool's, whose run is the layer's).
int pool_run(lua_State *L) {
  QuickFacts *facts = facts_of_pool(L);
  const bool is_function = lua_type(L, 2) == LUA_TFUNCTION;
  if (facts != nullptr && is_function && facts->is_blocking && !facts->stalled &&
      facts->hot != nullptr) {
    const double t = monotonic_seconds();
    const int index = facts->next_node;
    const ConnectionRecord *record = nullptr;
    if (t < facts->sweep_at && down_until(facts, index) <= t)
      record = take_hot(facts, index, t);
    if (record != nullptr) {
      facts->lent = record;
      facts->lent_node = index;
      facts->lent_held = true;
      if (facts->round_robin) facts->next_node = index % facts->count + 1;
      facts->last_code = 0;
      // pool fn args...: two slots of the LUA_MINSTACK a C function is given.
      push_user_table(L, 1);
      lua_rawgeti(L, -1, state_hot);  // pool fn args... state conn: still held at [3]
      lua_replace(L, -2);             // pool fn args... conn
      lua_pushvalue(L, -1);           // pool fn args... conn conn
      lua_insert(L, 2);               // pool conn fn args... conn
      lua_insert(L, 4);               // pool conn fn conn args...
      const int status = lua_pcall(L, lua_gettop(L) - 3, LUA_MULTRET, 0);  // pool conn results...
      if (status == 0 && facts->lent == record && facts->as_is && settled(record)) {
        // Back in the slot as it is: still a key of out, still held at [3].
        facts->lent = nullptr;
        facts->hot = record;
        facts->hot_node = index;
        facts->hot_since = monotonic_seconds();
        return lua_gettop(L) - 2;
      }
      // The results (or the error) stand above pool and conn, and fn may have returned so many
      // that no slot is left: room for the release first.
      if (!lua_checkstack(L, 12)) {
        lua_settop(L, 2);
        release_taken(L, lua_upvalueindex(4));
        return luaL_error(L, "Ostrel: the function given to run returned too many values");
      }
      release_taken(L, lua_upvalueindex(4));
      if (status != 0) raise_again(L, 3);
      return lua_gettop(L) - 2;
    }
  }
  // The layer's wording: type() of the value, "nil" for a missing one.
  if (facts == nullptr)
    argument_error(L, 1, lua_pushfstring(L, "MySQL pool expected, got %s",
                                         lua_isnone(L, 1) ? "nil" : luaL_typename(L, 1)));
  if (!is_function)
    argument_error(L, 2, lua_pushfstring(L, "function expected, got %s",
                                         lua_isnone(L, 2) ? "nil" : luaL_typename(L, 2)));
  lua_pushvalue(L, lua_upvalueindex(3));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// runner(class, variant, run, put_back) -> pool_run with them as its upvalues.
int pool_runner(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checktype(L, 2, LUA_TTABLE);
  luaL_checktype(L, 3, LUA_TFUNCTION);
  luaL_checktype(L, 4, LUA_TFUNCTION);
  lua_settop(L, 4);
  lua_pushcclosure(L, pool_run, 4);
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

// rethrow(err): raises err again, as it was (raise_again).
int pool_rethrow(lua_State *L) {
  lua_settop(L, 1);
  raise_again(L, 1);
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
  define_object_variant(L, PoolRecord::type_name, &variant_key, methods);  // variant
  lua_pop(L, 1);
  luaL_getmetatable(L, PoolRecord::type_name);  // class
  luaL_newmetatable(L, signal_class);  // class mt
  lua_pushcfunction(L, signal_gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);  // class
  luaL_newmetatable(L, facts_class);  // class mt
  lua_pushcfunction(L, facts_index);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, facts_newindex);
  lua_setfield(L, -2, "__newindex");
  lua_pop(L, 1);  // class
  const luaL_Reg steps[] = {{"new", pool_new},
                            {"signal_new", signal_new},
                            {"signal_raise", signal_raise},
                            {"signal_clear", signal_clear},
                            {"signal_close", signal_gc},
                            {"facts_new", facts_new},
                            {"set_down", facts_set_down},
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
  // The quick steps, with the pool class at hand.
  lua_pushliteral(L, "keep");              // class steps name
  lua_pushcfunction(L, pool_keep);         // class steps name keep
  lua_rawset(L, -3);                       // class steps
  lua_pushliteral(L, "take");              // class steps name
  lua_pushvalue(L, -3);                    // class steps name class
  lua_pushlightuserdata(L, const_cast<char *>(&variant_key));
  lua_rawget(L, LUA_REGISTRYINDEX);        // class steps name class variant
  lua_pushcclosure(L, pool_take, 2);       // class steps name take
  lua_rawset(L, -3);                       // class steps
  lua_pushliteral(L, "finisher");          // class steps name
  lua_pushcfunction(L, pool_finisher);     // class steps name finisher
  lua_rawset(L, -3);                       // class steps
  lua_pushliteral(L, "runner");            // class steps name
  lua_pushcfunction(L, pool_runner);       // class steps name runner
  lua_rawset(L, -3);                       // class steps
  lua_pushliteral(L, "fold");              // class steps name
  lua_pushcfunction(L, pool_fold);         // class steps name fold
  lua_rawset(L, -3);                       // class steps
  luaL_getmetatable(L, EnvironmentRecord::type_name);  // class steps env
  lua_pushlightuserdata(L, const_cast<char *>(&variant_key));
  lua_rawget(L, LUA_REGISTRYINDEX);  // class steps env variant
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
  lua_insert(L, -5);  // layer class steps env variant
  lua_call(L, 4, 0);
}

}  // namespace ostrel
