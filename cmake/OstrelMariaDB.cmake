# SPDX-License-Identifier: MIT
# Finds the MariaDB or MySQL client library as the imported target Ostrel::client:
# explicit MYSQL_INCDIR/MYSQL_LIBDIR first, then pkg-config (libmariadb, mysqlclient), then
# mariadb_config / mysql_config.
set(MYSQL_INCDIR "" CACHE PATH "Directory holding mysql.h (overrides the search)")
set(MYSQL_LIBDIR "" CACHE PATH "Directory holding the client library (overrides the search)")

add_library(Ostrel::client INTERFACE IMPORTED)

if(MYSQL_INCDIR AND MYSQL_LIBDIR)
  find_library(OSTREL_CLIENT_LIBRARY NAMES mariadb mysqlclient PATHS ${MYSQL_LIBDIR} NO_DEFAULT_PATH REQUIRED)
  set_target_properties(Ostrel::client PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${MYSQL_INCDIR}"
      INTERFACE_LINK_LIBRARIES "${OSTREL_CLIENT_LIBRARY}")
  set(OSTREL_CLIENT_ROUTE "explicit paths")
else()
  find_package(PkgConfig QUIET)
  set(OSTREL_CLIENT_ROUTE "")
  if(PkgConfig_FOUND AND NOT OSTREL_CLIENT_USE_CONFIG)
    pkg_search_module(OSTREL_MARIADB IMPORTED_TARGET libmariadb mysqlclient)
    if(OSTREL_MARIADB_FOUND)
      set_target_properties(Ostrel::client PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::OSTREL_MARIADB)
      set(OSTREL_CLIENT_ROUTE "pkg-config ${OSTREL_MARIADB_MODULE_NAME}")
    endif()
  endif()
  if(NOT OSTREL_CLIENT_ROUTE)
    find_program(OSTREL_MYSQL_CONFIG NAMES mysql_config mariadb_config REQUIRED)
    execute_process(COMMAND ${OSTREL_MYSQL_CONFIG} --include OUTPUT_VARIABLE _cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${OSTREL_MYSQL_CONFIG} --libs OUTPUT_VARIABLE _libs OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(_cflags UNIX_COMMAND "${_cflags}")
    separate_arguments(_libs UNIX_COMMAND "${_libs}")
    set(_incs "")
    foreach(flag IN LISTS _cflags)
      if(flag MATCHES "^-I(.+)$")
        list(APPEND _incs "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    set_target_properties(Ostrel::client PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${_incs}"
        INTERFACE_LINK_LIBRARIES "${_libs}")
    set(OSTREL_CLIENT_ROUTE "${OSTREL_MYSQL_CONFIG}")
  endif()
endif()
message(STATUS "Ostrel: client library through ${OSTREL_CLIENT_ROUTE}")
