# SPDX-License-Identifier: MIT
# What the linked client library offers beyond the common interface, as compile definitions on
# Ostrel::client:
#   OSTREL_HAVE_ESCAPE_QUOTE     mysql_real_escape_string_quote (MySQL's library): escaping that
#                                works under NO_BACKSLASH_ESCAPES
#   OSTREL_HAVE_GET_SOCKET       mysql_get_socket
#   OSTREL_HAVE_SSL_ENFORCE      MYSQL_OPT_SSL_ENFORCE (MariaDB's): TLS or no connection
#   OSTREL_HAVE_SSL_MODE         MYSQL_OPT_SSL_MODE (MySQL's): the same, by mode
#   OSTREL_HAVE_RESTRICTED_AUTH  MARIADB_OPT_RESTRICTED_AUTH: only the authentication methods named
#   OSTREL_HAVE_ARRAY_BINDING    STMT_ATTR_ARRAY_SIZE and the server's bulk capability (MariaDB's):
#                                executemany sends its rows in batches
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
                      "RESTRICTED_AUTH:MARIADB_OPT_RESTRICTED_AUTH")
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
cmake_pop_check_state()

set(_features "")
foreach(feature IN ITEMS OSTREL_HAVE_ESCAPE_QUOTE OSTREL_HAVE_GET_SOCKET OSTREL_HAVE_SSL_ENFORCE
                         OSTREL_HAVE_SSL_MODE OSTREL_HAVE_RESTRICTED_AUTH OSTREL_HAVE_ARRAY_BINDING)
  if(${feature})
    list(APPEND _features ${feature})
  endif()
endforeach()
set_property(TARGET Ostrel::client APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ${_features})
message(STATUS "Ostrel: client library features: ${_features}")
