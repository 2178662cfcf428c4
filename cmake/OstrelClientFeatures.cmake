# SPDX-License-Identifier: MIT
# What the linked client library offers beyond the common interface, as compile definitions on
# Ostrel::client:
#   OSTREL_HAVE_ESCAPE_QUOTE     mysql_real_escape_string_quote (MySQL's library): escaping that
#                                works under NO_BACKSLASH_ESCAPES
#   OSTREL_HAVE_GET_SOCKET       mysql_get_socket
#   OSTREL_HAVE_SSL_ENFORCE      MYSQL_OPT_SSL_ENFORCE (MariaDB's): TLS or no connection
#   OSTREL_HAVE_SSL_MODE         MYSQL_OPT_SSL_MODE (MySQL's): the same, by mode
#   OSTREL_HAVE_RESTRICTED_AUTH  MARIADB_OPT_RESTRICTED_AUTH: only the authentication methods named
#   OSTREL_HAVE_TLS_PEER_FP      MARIADB_OPT_TLS_PEER_FP (MariaDB's): with it set, a server that
#                                offers no TLS is refused before the login
#   OSTREL_HAVE_ARRAY_BINDING    STMT_ATTR_ARRAY_SIZE and the server's bulk capability (MariaDB's):
#                                executemany sends its rows in batches
#   OSTREL_HAVE_NONBLOCK         MariaDB's non-blocking interface: MYSQL_OPT_NONBLOCK, the _start
#                                and _cont calls, mysql_get_timeout_value_ms (async = true)
#   OSTREL_HAVE_STMT_FIELDS      a statement handle whose header shows its result's column
#                                descriptions (fields, field_count): execute compares them in
#                                place instead of through a copy of the metadata
include(CheckSymbolExists)
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_LIBRARIES Ostrel::client)
set(CMAKE_REQUIRED_QUIET ON)
check_symbol_exists(mysql_real_escape_string_quote mysql.h OSTREL_HAVE_ESCAPE_QUOTE)
check_symbol_exists(mysql_get_socket mysql.h OSTREL_HAVE_GET_SOCKET)
# Enumerators, not macros: checked by compiling a use of each.
foreach(pair IN ITEMS "SSL_ENFORCE:MYSQL_OPT_SSL_ENFORCE" "SSL_MODE:MYSQL_OPT_SSL_MODE"
                      "RESTRICTED_AUTH:MARIADB_OPT_RESTRICTED_AUTH" "TLS_PEER_FP:MARIADB_OPT_TLS_PEER_FP")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 option)
  check_cxx_source_compiles("#include <mysql.h>\nint main() { return (int)${option}; }"
                            OSTREL_HAVE_${name})
endforeach()
check_cxx_source_compiles([[
#include <mysql.h>
int main() {
  unsigned int rows = 2;
  unsigned long capabilities = MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32;
  char indicator = STMT_INDICATOR_NULL;
  MYSQL_BIND bind;
  bind.u.indicator = &indicator;
  (void)mysql_stmt_attr_set((MYSQL_STMT *)0, STMT_ATTR_ARRAY_SIZE, &rows);
  (void)mariadb_get_infov((MYSQL *)0, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &capabilities);
  return 0;
}]] OSTREL_HAVE_ARRAY_BINDING)
# Every call of the non-blocking interface that asynchronous connections use, linked.
check_cxx_source_compiles([[
#include <mysql.h>
int main() {
  MYSQL *m = mysql_init(0), *c = 0;
  MYSQL_RES *r = 0;
  int i = 0;
  my_bool b = 0;
  mysql_options(m, MYSQL_OPT_NONBLOCK, 0);
  int s = mysql_real_connect_start(&c, m, 0, 0, 0, 0, 0, 0, 0) | mysql_real_connect_cont(&c, m, 0) |
          mysql_real_query_start(&i, m, "", 0) | mysql_real_query_cont(&i, m, 0) |
          mysql_store_result_start(&r, m) | mysql_store_result_cont(&r, m, 0) |
          mysql_next_result_start(&i, m) | mysql_next_result_cont(&i, m, 0) |
          mysql_commit_start(&b, m) | mysql_commit_cont(&b, m, 0) |
          mysql_rollback_start(&b, m) | mysql_rollback_cont(&b, m, 0) |
          mysql_autocommit_start(&b, m, 1) | mysql_autocommit_cont(&b, m, 0) |
          mysql_ping_start(&i, m) | mysql_ping_cont(&i, m, 0) |
          mysql_set_character_set_start(&i, m, "") | mysql_set_character_set_cont(&i, m, 0) |
          (int)mysql_get_timeout_value_ms(m) | (int)mysql_get_socket(m) |
          MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT;
  return s;
}]] OSTREL_HAVE_NONBLOCK)
check_cxx_source_compiles([[
#include <mysql.h>
int main() {
  MYSQL_STMT *stmt = 0;
  const MYSQL_FIELD *fields = stmt->fields;
  unsigned int count = stmt->field_count;
  return fields != 0 && count != 0;
}]] OSTREL_HAVE_STMT_FIELDS)
# The hook the client library calls after each read and write of a socket (exported, though no
# public header declares it): an asynchronous connect over TLS puts its socket in non-blocking
# mode through it, after the server's greeting and before the handshake (async.cpp).
check_cxx_source_compiles([[
#include <mysql.h>
extern "C" int ma_pvio_register_callback(my_bool, void (*)(int, MYSQL *, const unsigned char *,
                                                           size_t));
static void hook(int, MYSQL *, const unsigned char *, size_t) {}
int main() { return ma_pvio_register_callback(0, hook); }
]] OSTREL_HAVE_PVIO_CALLBACK)
cmake_pop_check_state()

set(_features "")
foreach(feature IN ITEMS OSTREL_HAVE_ESCAPE_QUOTE OSTREL_HAVE_GET_SOCKET OSTREL_HAVE_SSL_ENFORCE
                         OSTREL_HAVE_SSL_MODE OSTREL_HAVE_RESTRICTED_AUTH OSTREL_HAVE_ARRAY_BINDING
                         OSTREL_HAVE_NONBLOCK OSTREL_HAVE_TLS_PEER_FP OSTREL_HAVE_STMT_FIELDS
                         OSTREL_HAVE_PVIO_CALLBACK)
  if(${feature})
    list(APPEND _features ${feature})
  endif()
endforeach()
set_property(TARGET Ostrel::client APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ${_features})
message(STATUS "Ostrel: client library features: ${_features}")
