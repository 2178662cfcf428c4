# SPDX-License-Identifier: MIT
# Finds the MariaDB or MySQL client library as the imported target Ostrel::client, by the
# first route that applies:
#   1. explicit paths: MYSQL_INCDIR and/or MYSQL_LIBDIR (the names LuaRocks uses). MYSQL_INCDIR
#      is the directory holding mysql.h, or one whose mariadb/ or mysql/ subdirectory does
#      (/usr/include works for the MariaDB layout, /usr/include/mariadb/mysql.h). The library
#      (libmariadb, else libmysqlclient) is looked for in MYSQL_LIBDIR first, then in the
#      system's library directories, so LuaRocks' guess of a library directory does no harm;
#   2. pkg-config: libmariadb, then mysqlclient;
#   3. mysql_config (or mariadb_config): --include and --libs.
# OSTREL_CLIENT_USE_CONFIG skips pkg-config and takes route 3.
set(MYSQL_INCDIR "" CACHE PATH "Directory holding mysql.h, or its parent (overrides the search)")
set(MYSQL_LIBDIR "" CACHE PATH "Directory to search first for the client library (overrides the search)")
option(OSTREL_CLIENT_USE_CONFIG "Find the client library through mysql_config, not pkg-config" OFF)

add_library(Ostrel::client INTERFACE IMPORTED)
string(CONCAT _install_hint "On Debian or Ubuntu install MariaDB's client library "
       "(apt-get install libmariadb-dev) or MySQL's (apt-get install default-libmysqlclient-dev)")

if(MYSQL_INCDIR OR MYSQL_LIBDIR)
  if(MYSQL_INCDIR)
    find_path(OSTREL_CLIENT_INCLUDE_DIR mysql.h PATHS ${MYSQL_INCDIR}
              PATH_SUFFIXES mariadb mysql NO_DEFAULT_PATH)
  else()
    find_path(OSTREL_CLIENT_INCLUDE_DIR mysql.h PATH_SUFFIXES mariadb mysql)
  endif()
  if(NOT OSTREL_CLIENT_INCLUDE_DIR)
    message(FATAL_ERROR "Ostrel: no mysql.h in '${MYSQL_INCDIR}' (nor in its mariadb/ or mysql/ "
                        "subdirectory); set MYSQL_INCDIR to the directory that holds it, or leave "
                        "MYSQL_INCDIR and MYSQL_LIBDIR out to find the client library by pkg-config. "
                        "${_install_hint}.")
  endif()
  find_library(OSTREL_CLIENT_LIBRARY NAMES mariadb mysqlclient NAMES_PER_DIR HINTS ${MYSQL_LIBDIR})
  if(NOT OSTREL_CLIENT_LIBRARY)
    message(FATAL_ERROR "Ostrel: no client library (libmariadb or libmysqlclient) in "
                        "'${MYSQL_LIBDIR}' or the system's library directories; set MYSQL_LIBDIR. "
                        "${_install_hint}.")
  endif()
  set_target_properties(Ostrel::client PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${OSTREL_CLIENT_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES "${OSTREL_CLIENT_LIBRARY}")
  set(OSTREL_CLIENT_ROUTE "explicit paths (${OSTREL_CLIENT_INCLUDE_DIR}, ${OSTREL_CLIENT_LIBRARY})")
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
    find_program(OSTREL_MYSQL_CONFIG NAMES mysql_config mariadb_config)
    if(NOT OSTREL_MYSQL_CONFIG)
      message(FATAL_ERROR "Ostrel: no MariaDB or MySQL client library found (tried pkg-config "
                          "libmariadb and mysqlclient, mysql_config, mariadb_config). "
                          "${_install_hint}. A client library elsewhere: set MYSQL_INCDIR (the "
                          "directory of mysql.h) and MYSQL_LIBDIR, e.g. luarocks make "
                          "MYSQL_INCDIR=/opt/mysql/include MYSQL_LIBDIR=/opt/mysql/lib")
    endif()
    execute_process(COMMAND ${OSTREL_MYSQL_CONFIG} --include OUTPUT_VARIABLE _cflags
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _include_rc)
    execute_process(COMMAND ${OSTREL_MYSQL_CONFIG} --libs OUTPUT_VARIABLE _libs
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _libs_rc)
    if(NOT _include_rc EQUAL 0 OR NOT _libs_rc EQUAL 0)
      message(FATAL_ERROR "Ostrel: ${OSTREL_MYSQL_CONFIG} --include/--libs failed")
    endif()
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
