/* SPDX-License-Identifier: MIT */
/* The Lua host of the benchmark: runs bench/workloads.lua over either the module or the Lua
 * limit, and gives the script its clocks.
 *
 *   bench-host-<lua> module|limit CPATH WORKLOAD TABLE ROWS N SCRIPT
 *
 * CPATH is the package.cpath that finds the module. The Lua limit is the least any driver
 * that returns strings must do, with the module's interface so that the very same script drives both: connect; execute that stores the
 * result in a userdata with a metatable and a finaliser; fetch that pushes each value with
 * lua_pushlstring (or lua_rawseti / lua_rawset into the caller's table under interned names
 * kept per cursor); the two column tables, built once per cursor; stream, the same cursor over
 * a result read from the server as fetch asks (mysql_use_result). It checks nothing it can
 * skip (no receiver checks, no closed flags, no references to parents), so the difference
 * between the two drivers is the whole cost of the module's safety and bookkeeping. The same
 * for prepared statements, further down. */
#include "bench_common.h"

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#define LIMIT_CONNECTION "bench limit connection"
#define LIMIT_CURSOR "bench limit cursor"

typedef struct {
  MYSQL *client;
  int typed;
} LimitConnection;

typedef struct {
  MYSQL_RES *result;
  int columns;
  int names_ref;
  int types_ref;
  int typed;       /* a typed connection's cursor (T1): kinds says how each column is pushed */
  char kinds[64];  /* 'i' integer, 'r' floating point, 't' text */
} LimitCursor;

static void set_class(lua_State *L, const char *name) {
  luaL_getmetatable(L, name);
  lua_setmetatable(L, -2);
}

/* The string field name of the options table at index 2, or NULL. */
static const char *option_text(lua_State *L, const char *name) {
  lua_getfield(L, 2, name);
  const char *text = lua_tostring(L, -1);
  lua_pop(L, 1); /* the table keeps the string alive */
  return text;
}

/* env:connect(db, user, password, host, port) -> connection | nil, message
 * env:connect{database, user, password, host, port, typed} (for T1) */
static int limit_connect(lua_State *L) {
  const char *database, *user, *password, *host;
  unsigned int port;
  int typed = 0;
  if (lua_istable(L, 2)) {
    database = option_text(L, "database");
    user = option_text(L, "user");
    password = option_text(L, "password");
    host = option_text(L, "host");
    lua_getfield(L, 2, "port");
    port = (unsigned int)lua_tointeger(L, -1);
    lua_getfield(L, 2, "typed");
    typed = lua_toboolean(L, -1);
    lua_pop(L, 2);
  } else {
    database = luaL_checkstring(L, 2);
    user = luaL_optstring(L, 3, NULL);
    password = luaL_optstring(L, 4, NULL);
    host = luaL_optstring(L, 5, NULL);
    port = (unsigned int)luaL_optinteger(L, 6, 0);
  }
  LimitConnection *conn = lua_newuserdata(L, sizeof *conn);
  conn->client = NULL;
  conn->typed = typed;
  set_class(L, LIMIT_CONNECTION);
  MYSQL *client = mysql_init(NULL);
  if (mysql_real_connect(client, host, user, password, database, port, NULL, 0) == NULL) {
    lua_pushnil(L);
    lua_pushstring(L, mysql_error(client));
    mysql_close(client);
    return 2;
  }
  conn->client = client;
  return 1;
}

static int limit_connection_close(lua_State *L) {
  LimitConnection *conn = lua_touserdata(L, 1);
  if (conn->client != NULL) mysql_close(conn->client);
  conn->client = NULL;
  return 0;
}

/* execute and stream: the statement sent, and its result stored whole (stream: read from the
 * server as fetch asks for it, mysql_use_result) in a cursor. */
static int limit_query(lua_State *L, int stream) {
  LimitConnection *conn = lua_touserdata(L, 1);
  size_t length;
  const char *sql = luaL_checklstring(L, 2, &length);
  if (mysql_real_query(conn->client, sql, (unsigned long)length) != 0) {
    lua_pushnil(L);
    lua_pushstring(L, mysql_error(conn->client));
    return 2;
  }
  unsigned int columns = mysql_field_count(conn->client);
  if (columns == 0) {
    lua_pushnumber(L, (lua_Number)mysql_affected_rows(conn->client));
    return 1;
  }
  LimitCursor *cur = lua_newuserdata(L, sizeof *cur);
  cur->result = NULL;
  cur->columns = (int)columns;
  cur->names_ref = LUA_NOREF;
  cur->types_ref = LUA_NOREF;
  cur->typed = stream ? 0 : conn->typed;
  set_class(L, LIMIT_CURSOR);
  cur->result = stream ? mysql_use_result(conn->client) : mysql_store_result(conn->client);
  if (cur->typed) {
    const MYSQL_FIELD *fields = mysql_fetch_fields(cur->result);
    for (int i = 0; i < cur->columns && i < (int)sizeof cur->kinds; ++i)
      cur->kinds[i] = bench_value_kind(fields[i].type);
  }
  return 1;
}

static int limit_execute(lua_State *L) { return limit_query(L, 0); }

/* conn:stream(sql): execute with the rows read from the server as fetch asks for them. */
static int limit_stream(lua_State *L) { return limit_query(L, 1); }

static int limit_setautocommit(lua_State *L) {
  LimitConnection *conn = lua_touserdata(L, 1);
  lua_pushboolean(L, mysql_autocommit(conn->client, (my_bool)lua_toboolean(L, 2)) == 0);
  return 1;
}

static int limit_commit(lua_State *L) {
  LimitConnection *conn = lua_touserdata(L, 1);
  lua_pushboolean(L, mysql_commit(conn->client) == 0);
  return 1;
}

/* The module's names for the types of the bench tables (a later code like NEWDECIMAL is
 * "undefined" there too). */
static const char *type_name(enum enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_INT24: case MYSQL_TYPE_YEAR:
      return "number";
    case MYSQL_TYPE_DATETIME: return "datetime";
    case MYSQL_TYPE_BLOB: return "binary";
    case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_STRING: return "string";
    default: return "undefined";
  }
}

/* Builds both column tables of cur, presized, and keeps them in the registry. */
static void build_columns(lua_State *L, LimitCursor *cur) {
  const MYSQL_FIELD *fields = mysql_fetch_fields(cur->result);
  lua_createtable(L, cur->columns, 0);
  lua_createtable(L, cur->columns, 0);
  for (int i = 0; i < cur->columns; ++i) {
    char description[64];
    lua_pushlstring(L, fields[i].name, fields[i].name_length);
    lua_rawseti(L, -3, i + 1);
    int length = snprintf(description, sizeof description, "%s(%lu)", type_name(fields[i].type),
                          fields[i].length);
    lua_pushlstring(L, description, (size_t)length);
    lua_rawseti(L, -2, i + 1);
  }
  cur->types_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  cur->names_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

/* Pushes a typed cursor's value of column i: a number when the text is one whole (an integer
 * only up to 2^53, as a double holds it exactly), else the text. */
static void limit_push_typed(lua_State *L, const LimitCursor *cur, int i, const char *text,
                             unsigned long length) {
  char *end;
  if (cur->kinds[i] == 'i') {
    long long v = strtoll(text, &end, 10);
    if (end == text + length && v <= (1LL << 53) && v >= -(1LL << 53)) {
      lua_pushnumber(L, (lua_Number)v);
      return;
    }
  } else if (cur->kinds[i] == 'r') {
    double v = strtod(text, &end);
    if (end == text + length) {
      lua_pushnumber(L, v);
      return;
    }
  }
  lua_pushlstring(L, text, length);
}

static int limit_fetch(lua_State *L) {
  LimitCursor *cur = lua_touserdata(L, 1);
  MYSQL_ROW row = mysql_fetch_row(cur->result);
  if (row == NULL) {
    lua_pushnil(L);
    return 1;
  }
  const unsigned long *lengths = mysql_fetch_lengths(cur->result);
  const int columns = cur->columns;
  if (cur->typed && lua_type(L, 2) == LUA_TTABLE) { /* T1: by position */
    for (int i = 0; i < columns; ++i) {
      if (row[i] == NULL)
        lua_pushnil(L);
      else
        limit_push_typed(L, cur, i, row[i], lengths[i]);
      lua_rawseti(L, 2, i + 1);
    }
    lua_pushvalue(L, 2);
    return 1;
  }
  if (lua_type(L, 2) != LUA_TTABLE) {
    luaL_checkstack(L, columns, "too many columns");
    for (int i = 0; i < columns; ++i) {
      if (row[i] == NULL)
        lua_pushnil(L);
      else
        lua_pushlstring(L, row[i], lengths[i]);
    }
    return columns;
  }
  const char *mode = lua_tostring(L, 3);
  if (mode != NULL && mode[0] == 'a') {
    if (cur->names_ref == LUA_NOREF) build_columns(L, cur);
    lua_rawgeti(L, LUA_REGISTRYINDEX, cur->names_ref);
    for (int i = 0; i < columns; ++i) {
      lua_rawgeti(L, -1, i + 1);
      if (row[i] == NULL)
        lua_pushnil(L);
      else
        lua_pushlstring(L, row[i], lengths[i]);
      lua_rawset(L, 2);
    }
  } else {
    for (int i = 0; i < columns; ++i) {
      if (row[i] == NULL)
        lua_pushnil(L);
      else
        lua_pushlstring(L, row[i], lengths[i]);
      lua_rawseti(L, 2, i + 1);
    }
  }
  lua_pushvalue(L, 2);
  return 1;
}

static int limit_columns(lua_State *L, int names) {
  LimitCursor *cur = lua_touserdata(L, 1);
  if (cur->names_ref == LUA_NOREF) build_columns(L, cur);
  lua_rawgeti(L, LUA_REGISTRYINDEX, names ? cur->names_ref : cur->types_ref);
  return 1;
}

static int limit_getcolnames(lua_State *L) { return limit_columns(L, 1); }
static int limit_getcoltypes(lua_State *L) { return limit_columns(L, 0); }

static int limit_numrows(lua_State *L) {
  LimitCursor *cur = lua_touserdata(L, 1);
  lua_pushnumber(L, (lua_Number)mysql_num_rows(cur->result));
  return 1;
}

static int limit_cursor_close(lua_State *L) {
  LimitCursor *cur = lua_touserdata(L, 1);
  if (cur->result != NULL) mysql_free_result(cur->result);
  cur->result = NULL;
  luaL_unref(L, LUA_REGISTRYINDEX, cur->names_ref);
  luaL_unref(L, LUA_REGISTRYINDEX, cur->types_ref);
  cur->names_ref = cur->types_ref = LUA_NOREF;
  return 0;
}

/* Prepared statements in the Lua limit: the least a driver must do. A statement binds its
 * arguments (numbers as integers or doubles, strings in place), runs, and for a result set
 * stores it and hands out a cursor that fetches from the statement itself, row by row, each
 * value as text into a buffer of at least 64 bytes (fetched again whole when longer); the
 * column tables come from the result's metadata. executemany copies its rows into column
 * arrays, one read per value, and sends them in batches of BENCH_BATCH_ROWS through array
 * binding. Nothing is checked, nothing outlives what it reads from. */
#define LIMIT_STATEMENT "bench limit statement"
#define LIMIT_STATEMENT_CURSOR "bench limit statement cursor"
#define LIMIT_MAX_COLUMNS 64

typedef struct {
  MYSQL_STMT *stmt;
  unsigned int params;
  MYSQL_BIND *binds;
  union {
    long long integer;
    double real;
  } *values;
  unsigned long *lengths;
  unsigned int columns;
  MYSQL_BIND results[LIMIT_MAX_COLUMNS];
  unsigned long result_lengths[LIMIT_MAX_COLUMNS];
  my_bool nulls[LIMIT_MAX_COLUMNS];
  char buffers[LIMIT_MAX_COLUMNS][64];
} LimitStatement;

typedef struct {
  LimitStatement *st;
  int open;
  int names_ref;
  int types_ref;
} LimitStatementCursor;

static int limit_prepare(lua_State *L) {
  LimitConnection *conn = lua_touserdata(L, 1);
  size_t length;
  const char *sql = luaL_checklstring(L, 2, &length);
  LimitStatement *st = lua_newuserdata(L, sizeof *st);
  memset(st, 0, sizeof *st);
  set_class(L, LIMIT_STATEMENT);
  st->stmt = mysql_stmt_init(conn->client);
  if (mysql_stmt_prepare(st->stmt, sql, (unsigned long)length) != 0) {
    lua_pushnil(L);
    lua_pushstring(L, mysql_stmt_error(st->stmt));
    return 2;
  }
  st->params = (unsigned int)mysql_stmt_param_count(st->stmt);
  st->binds = calloc(st->params + 1, sizeof *st->binds);
  st->values = calloc(st->params + 1, sizeof *st->values);
  st->lengths = calloc(st->params + 1, sizeof *st->lengths);
  return 1;
}

static void limit_bind_value(lua_State *L, int idx, MYSQL_BIND *bind, void *value,
                             unsigned long *length) {
  memset(bind, 0, sizeof *bind);
  switch (lua_type(L, idx)) {
    case LUA_TNUMBER: {
      lua_Number n = lua_tonumber(L, idx);
      if (n == (lua_Number)(long long)n) {
        *(long long *)value = (long long)n;
        bind->buffer_type = MYSQL_TYPE_LONGLONG;
      } else {
        *(double *)value = n;
        bind->buffer_type = MYSQL_TYPE_DOUBLE;
      }
      bind->buffer = value;
      break;
    }
    case LUA_TSTRING: {
      size_t size;
      bind->buffer = (void *)lua_tolstring(L, idx, &size);
      *length = (unsigned long)size;
      bind->buffer_length = *length;
      bind->length = length;
      bind->buffer_type = MYSQL_TYPE_STRING;
      break;
    }
    default:
      bind->buffer_type = MYSQL_TYPE_NULL;
  }
}

static int limit_stmt_execute(lua_State *L) {
  LimitStatement *st = lua_touserdata(L, 1);
  for (unsigned int i = 0; i < st->params; ++i)
    limit_bind_value(L, (int)i + 2, &st->binds[i], &st->values[i], &st->lengths[i]);
  if ((st->params > 0 && mysql_stmt_bind_param(st->stmt, st->binds)) ||
      mysql_stmt_execute(st->stmt) != 0) {
    lua_pushnil(L);
    lua_pushstring(L, mysql_stmt_error(st->stmt));
    return 2;
  }
  unsigned int columns = mysql_stmt_field_count(st->stmt);
  if (columns == 0) {
    lua_pushnumber(L, (lua_Number)mysql_stmt_affected_rows(st->stmt));
    return 1;
  }
  LimitStatementCursor *cur = lua_newuserdata(L, sizeof *cur);
  cur->st = st;
  cur->open = 1;
  cur->names_ref = cur->types_ref = LUA_NOREF;
  set_class(L, LIMIT_STATEMENT_CURSOR);
  mysql_stmt_store_result(st->stmt);
  st->columns = columns;
  memset(st->results, 0, columns * sizeof *st->results);
  for (unsigned int c = 0; c < columns; ++c) {
    st->results[c].buffer_type = MYSQL_TYPE_STRING;
    st->results[c].buffer = st->buffers[c];
    st->results[c].buffer_length = sizeof st->buffers[c];
    st->results[c].length = &st->result_lengths[c];
    st->results[c].is_null = &st->nulls[c];
  }
  mysql_stmt_bind_result(st->stmt, st->results);
  return 1;
}

static int limit_stmt_fetch(lua_State *L) {
  LimitStatementCursor *cur = lua_touserdata(L, 1);
  LimitStatement *st = cur->st;
  int status = mysql_stmt_fetch(st->stmt);
  if (status != 0 && status != MYSQL_DATA_TRUNCATED) {
    lua_pushnil(L);
    return 1;
  }
  for (unsigned int c = 0; c < st->columns; ++c) {
    if (st->nulls[c]) {
      lua_pushnil(L);
    } else if (st->result_lengths[c] <= sizeof st->buffers[c]) {
      lua_pushlstring(L, st->buffers[c], st->result_lengths[c]);
    } else {
      MYSQL_BIND whole = st->results[c];
      unsigned long got;
      whole.buffer = malloc(st->result_lengths[c]);
      whole.buffer_length = st->result_lengths[c];
      whole.length = &got;
      mysql_stmt_fetch_column(st->stmt, &whole, c, 0);
      lua_pushlstring(L, whole.buffer, whole.buffer_length);
      free(whole.buffer);
    }
  }
  return (int)st->columns;
}

static void limit_stmt_build_columns(lua_State *L, LimitStatementCursor *cur) {
  MYSQL_RES *metadata = mysql_stmt_result_metadata(cur->st->stmt);
  const MYSQL_FIELD *fields = mysql_fetch_fields(metadata);
  int columns = (int)mysql_num_fields(metadata);
  lua_createtable(L, columns, 0);
  lua_createtable(L, columns, 0);
  for (int i = 0; i < columns; ++i) {
    char description[64];
    lua_pushlstring(L, fields[i].name, fields[i].name_length);
    lua_rawseti(L, -3, i + 1);
    int length = snprintf(description, sizeof description, "%s(%lu)", type_name(fields[i].type),
                          fields[i].length);
    lua_pushlstring(L, description, (size_t)length);
    lua_rawseti(L, -2, i + 1);
  }
  mysql_free_result(metadata);
  cur->types_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  cur->names_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

static int limit_stmt_columns(lua_State *L, int names) {
  LimitStatementCursor *cur = lua_touserdata(L, 1);
  if (cur->names_ref == LUA_NOREF) limit_stmt_build_columns(L, cur);
  lua_rawgeti(L, LUA_REGISTRYINDEX, names ? cur->names_ref : cur->types_ref);
  return 1;
}

static int limit_stmt_getcolnames(lua_State *L) { return limit_stmt_columns(L, 1); }
static int limit_stmt_getcoltypes(lua_State *L) { return limit_stmt_columns(L, 0); }

static int limit_stmt_cursor_close(lua_State *L) {
  LimitStatementCursor *cur = lua_touserdata(L, 1);
  if (cur->open) mysql_stmt_free_result(cur->st->stmt);
  cur->open = 0;
  luaL_unref(L, LUA_REGISTRYINDEX, cur->names_ref);
  luaL_unref(L, LUA_REGISTRYINDEX, cur->types_ref);
  cur->names_ref = cur->types_ref = LUA_NOREF;
  return 0;
}

static int limit_stmt_executemany(lua_State *L) {
  LimitStatement *st = lua_touserdata(L, 1);
  const int total = (int)lua_objlen(L, 2);
  const unsigned int params = st->params;
  const unsigned int batch = BENCH_BATCH_ROWS;
  void **values = malloc((size_t)params * batch * sizeof *values);
  unsigned long *lengths = malloc((size_t)params * batch * sizeof *lengths);
  MYSQL_BIND *binds = calloc(params, sizeof *binds);
  double affected = 0;
  for (int first = 1; first <= total; first += (int)batch) {
    unsigned int size = (unsigned int)(total - first + 1 < (int)batch ? total - first + 1 : (int)batch);
    for (unsigned int k = 0; k < size; ++k) {
      lua_rawgeti(L, 2, first + (int)k);
      for (unsigned int i = 0; i < params; ++i) {
        lua_rawgeti(L, -1, (int)i + 1);
        MYSQL_BIND one;
        limit_bind_value(L, -1, &one, &values[i * batch + k], &lengths[i * batch + k]);
        if (one.buffer_type == MYSQL_TYPE_STRING) values[i * batch + k] = one.buffer;
        if (first == 1 && k == 0) binds[i].buffer_type = one.buffer_type;
        lua_pop(L, 1);
      }
      lua_pop(L, 1);
    }
    for (unsigned int i = 0; i < params; ++i) {
      binds[i].buffer = &values[i * batch];
      binds[i].length = &lengths[i * batch];
    }
    mysql_stmt_attr_set(st->stmt, STMT_ATTR_ARRAY_SIZE, &size);
    mysql_stmt_bind_param(st->stmt, binds);
    if (mysql_stmt_execute(st->stmt) != 0) {
      lua_pushnil(L);
      lua_pushstring(L, mysql_stmt_error(st->stmt));
      return 2;
    }
    affected += (double)mysql_stmt_affected_rows(st->stmt);
  }
  free(values);
  free(lengths);
  free(binds);
  lua_pushnumber(L, affected);
  return 1;
}

static int limit_stmt_close(lua_State *L) {
  LimitStatement *st = lua_touserdata(L, 1);
  if (st->stmt != NULL) mysql_stmt_close(st->stmt);
  st->stmt = NULL;
  free(st->binds);
  free(st->values);
  free(st->lengths);
  st->binds = NULL;
  st->values = NULL;
  st->lengths = NULL;
  return 0;
}

static int limit_mysql(lua_State *L) {
  lua_newtable(L);
  lua_pushcfunction(L, limit_connect);
  lua_setfield(L, -2, "connect");
  return 1;
}

static void define_class(lua_State *L, const char *name, const luaL_Reg *methods,
                         lua_CFunction gc) {
  luaL_newmetatable(L, name);
  lua_newtable(L);
  luaL_register(L, NULL, methods);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
}

static int luaopen_limit(lua_State *L) {
  static const luaL_Reg connection_methods[] = {
      {"close", limit_connection_close}, {"execute", limit_execute}, {"stream", limit_stream},
      {"setautocommit", limit_setautocommit}, {"commit", limit_commit},
      {"prepare", limit_prepare}, {NULL, NULL}};
  static const luaL_Reg statement_methods[] = {
      {"close", limit_stmt_close}, {"execute", limit_stmt_execute},
      {"executemany", limit_stmt_executemany}, {NULL, NULL}};
  static const luaL_Reg statement_cursor_methods[] = {
      {"close", limit_stmt_cursor_close}, {"fetch", limit_stmt_fetch},
      {"getcolnames", limit_stmt_getcolnames}, {"getcoltypes", limit_stmt_getcoltypes},
      {NULL, NULL}};
  static const luaL_Reg cursor_methods[] = {
      {"close", limit_cursor_close}, {"fetch", limit_fetch},
      {"getcolnames", limit_getcolnames}, {"getcoltypes", limit_getcoltypes},
      {"numrows", limit_numrows}, {NULL, NULL}};
  define_class(L, LIMIT_CONNECTION, connection_methods, limit_connection_close);
  define_class(L, LIMIT_CURSOR, cursor_methods, limit_cursor_close);
  define_class(L, LIMIT_STATEMENT, statement_methods, limit_stmt_close);
  define_class(L, LIMIT_STATEMENT_CURSOR, statement_cursor_methods, limit_stmt_cursor_close);
  lua_newtable(L);
  lua_pushcfunction(L, limit_mysql);
  lua_setfield(L, -2, "mysql");
  return 1;
}

/* The script's view of the run: bench.workload, .table, .rows, .n, .driver ("module" or
 * "limit"), .host, .insert_table (this process's W3 table), .limit (the Lua limit's library
 * table), the
 * clock pair bench.start() / bench.stop(), and bench.report(rows, bytes, check), which prints
 * the round's result line. */
static double started_wall, started_cpu, stopped_wall, stopped_cpu;
static const char *impl_name, *host_name, *workload_name;

static int bench_start(lua_State *L) {
  (void)L;
  started_cpu = bench_cpu();
  started_wall = bench_wall();
  BENCH_TOGGLE_COLLECT();
  return 0;
}

static int bench_stop(lua_State *L) {
  (void)L;
  BENCH_TOGGLE_COLLECT();
  stopped_wall = bench_wall();
  stopped_cpu = bench_cpu();
  return 0;
}

static int bench_report(lua_State *L) {
  bench_print_result(workload_name, impl_name, host_name, stopped_wall - started_wall,
                     stopped_cpu - started_cpu, luaL_checknumber(L, 1), luaL_checknumber(L, 2),
                     luaL_optnumber(L, 3, 0));
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 8 || (strcmp(argv[1], "module") != 0 && strcmp(argv[1], "limit") != 0)) {
    fprintf(stderr, "usage: %s module|limit CPATH WORKLOAD TABLE ROWS N SCRIPT\n", argv[0]);
    return 2;
  }
  impl_name = argv[1];
  workload_name = argv[3];
#ifdef LUAJIT_VERSION
  host_name = "luajit";
#else
  host_name = "lua5.1";
#endif
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  /* Both runs load both drivers, so that the Lua heap holds the same objects and only the
   * driver the script calls differs: the cost of Lua 5.1's collector and of malloc depends
   * on the heap's shape enough to swamp small differences otherwise. */
  lua_getglobal(L, "package");
  lua_pushstring(L, argv[2]);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushstring(L, impl_name);
  lua_setfield(L, -2, "driver");
  lua_pushstring(L, host_name);
  lua_setfield(L, -2, "host");
  lua_pushstring(L, workload_name);
  lua_setfield(L, -2, "workload");
  lua_pushstring(L, argv[4]);
  lua_setfield(L, -2, "table");
  lua_pushnumber(L, atof(argv[5]));
  lua_setfield(L, -2, "rows");
  lua_pushnumber(L, atof(argv[6]));
  lua_setfield(L, -2, "n");
  luaopen_limit(L);
  lua_setfield(L, -2, "limit");
  char insert_table[64];
  bench_insert_table(insert_table, sizeof insert_table);
  lua_pushstring(L, insert_table);
  lua_setfield(L, -2, "insert_table");
  lua_pushcfunction(L, bench_start);
  lua_setfield(L, -2, "start");
  lua_pushcfunction(L, bench_stop);
  lua_setfield(L, -2, "stop");
  lua_pushcfunction(L, bench_report);
  lua_setfield(L, -2, "report");
  lua_setglobal(L, "bench");
  int status = luaL_dofile(L, argv[7]);
  if (status != 0) {
    fprintf(stderr, "%s: %s\n", argv[0], lua_tostring(L, -1));
    return 1;
  }
  lua_close(L);
  return 0;
}
