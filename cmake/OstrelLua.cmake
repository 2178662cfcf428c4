# SPDX-License-Identifier: MIT
# Finds every Lua host with headers (pkg-config) and an interpreter, and builds one module per
# host. Only the include directories are taken: the host provides the Lua symbols, and linking
# a Lua library would bring a second runtime into another host. LUA_INCDIR (LuaRocks passes it)
# replaces the search by one module built against the headers there.
find_package(PkgConfig REQUIRED)

set(OSTREL_HOSTS "lua5.1;luajit;lua5.2;lua5.3;lua5.4" CACHE STRING "Lua hosts to build for, when found")
set(LUA_INCDIR "" CACHE PATH "Build one module, against the Lua headers in this directory (as LuaRocks asks), instead of one per Lua host found")
set(OSTREL_LUA_HOSTS "")
if(LUA_INCDIR)
  # One host named "lua": build/lua/ostrelmysql.so. Its interpreter (for the tests) is LUA.
  if(NOT EXISTS "${LUA_INCDIR}/lua.h")
    message(FATAL_ERROR "Ostrel: no lua.h in LUA_INCDIR (${LUA_INCDIR})")
  endif()
  set(LUA "" CACHE FILEPATH "The interpreter of the Lua whose headers LUA_INCDIR holds")
  set(OSTREL_LUA_HOSTS lua)
  set(OSTREL_LUA_lua_INCLUDE_DIRS "${LUA_INCDIR}")
  set(OSTREL_LUA_lua_INTERPRETER "${LUA}")
  set(OSTREL_LUA_lua_LIBRARIES "")
else()
  foreach(host IN LISTS OSTREL_HOSTS)
    string(MAKE_C_IDENTIFIER "${host}" id)
    pkg_check_modules(OSTREL_PC_${id} QUIET ${host})
    find_program(OSTREL_INTERP_${id} NAMES ${host})
    if(OSTREL_PC_${id}_FOUND AND OSTREL_INTERP_${id})
      list(APPEND OSTREL_LUA_HOSTS ${host})
      set(OSTREL_LUA_${host}_INCLUDE_DIRS "${OSTREL_PC_${id}_INCLUDE_DIRS}")
      set(OSTREL_LUA_${host}_INTERPRETER "${OSTREL_INTERP_${id}}")
      set(OSTREL_LUA_${host}_LIBRARIES "${OSTREL_PC_${id}_LINK_LIBRARIES}")
      # Only to recognise what an older configure put in LUA_CMOD_DIR (see below).
      pkg_get_variable(OSTREL_LUA_${host}_OLD_CMOD_DIR ${host} INSTALL_CMOD)
    endif()
  endforeach()
endif()
if(NOT OSTREL_LUA_HOSTS)
  message(FATAL_ERROR "Ostrel: no Lua found (install liblua5.1-0-dev and lua5.1, or luajit and libluajit-5.1-dev)")
endif()
message(STATUS "Ostrel: building for ${OSTREL_LUA_HOSTS}")

# What `cmake --install` installs: the module of OSTREL_INSTALL_HOST (the first host found by
# default), into LUA_CMOD_DIR when that is given (LuaRocks passes its LIBDIR), else into
# lib/lua/<Lua version of that host> under the install prefix. That path is relative, so
# `cmake --install --prefix P` and DESTDIR are honoured; with the default prefix it is
# /usr/local/lib/lua/5.1 (5.4, ...), which Debian's interpreters search. It is worked out on every
# configure, so a change of install host changes it too.
list(GET OSTREL_LUA_HOSTS 0 _first_host)
set(OSTREL_INSTALL_HOST "${_first_host}" CACHE STRING "The Lua host whose module `cmake --install` installs")
set_property(CACHE OSTREL_INSTALL_HOST PROPERTY STRINGS ${OSTREL_LUA_HOSTS})
if(NOT OSTREL_INSTALL_HOST IN_LIST OSTREL_LUA_HOSTS)
  message(FATAL_ERROR "Ostrel: OSTREL_INSTALL_HOST is ${OSTREL_INSTALL_HOST}, which this build does "
                      "not build for (it builds for ${OSTREL_LUA_HOSTS}); set -DOSTREL_INSTALL_HOST to one of them")
endif()

# The Lua version of the install host (5.1 for LuaJIT), from LUA_VERSION_NUM in its lua.h.
set(_lua_abi "")
foreach(_dir IN LISTS OSTREL_LUA_${OSTREL_INSTALL_HOST}_INCLUDE_DIRS)
  if(NOT _lua_abi AND EXISTS "${_dir}/lua.h")
    file(STRINGS "${_dir}/lua.h" _version_line REGEX "^#define[ \t]+LUA_VERSION_NUM[ \t]+[0-9]+")
    if(_version_line MATCHES "([0-9])0([0-9])$")
      set(_lua_abi "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
if(NOT _lua_abi)
  message(FATAL_ERROR "Ostrel: no LUA_VERSION_NUM in the lua.h of ${OSTREL_INSTALL_HOST} "
                      "(${OSTREL_LUA_${OSTREL_INSTALL_HOST}_INCLUDE_DIRS})")
endif()

set(_cmod_doc "Where `cmake --install` puts ostrelmysql.so: an absolute path, or one relative to the install prefix; empty for lib/lua/<Lua version> under the prefix")
set(LUA_CMOD_DIR "" CACHE PATH "${_cmod_doc}")
get_property(_cmod_old_doc CACHE LUA_CMOD_DIR PROPERTY HELPSTRING)
if(NOT _cmod_old_doc STREQUAL _cmod_doc)
  # A build directory configured before LUA_CMOD_DIR could be empty holds the directory computed
  # then (the distribution's, from pkg-config): computed again, unless it was one's own.
  set(_old_default "${CMAKE_INSTALL_PREFIX}/lib/lua/${_lua_abi}")
  if(LUA_CMOD_DIR STREQUAL OSTREL_LUA_${OSTREL_INSTALL_HOST}_OLD_CMOD_DIR OR LUA_CMOD_DIR STREQUAL _old_default)
    message(STATUS "Ostrel: LUA_CMOD_DIR ${LUA_CMOD_DIR} was computed by an older configure: computed again")
    set_property(CACHE LUA_CMOD_DIR PROPERTY VALUE "")
  endif()
  set_property(CACHE LUA_CMOD_DIR PROPERTY HELPSTRING "${_cmod_doc}")
elseif(LUA_CMOD_DIR AND DEFINED OSTREL_CMOD_DIR_HOST AND NOT OSTREL_CMOD_DIR_HOST STREQUAL OSTREL_INSTALL_HOST
       AND LUA_CMOD_DIR STREQUAL OSTREL_CMOD_DIR_GIVEN)
  # A directory given for another install host, where this host's module would not load.
  message(STATUS "Ostrel: the install host is now ${OSTREL_INSTALL_HOST}, not ${OSTREL_CMOD_DIR_HOST}: "
                 "LUA_CMOD_DIR ${LUA_CMOD_DIR} (given for ${OSTREL_CMOD_DIR_HOST}) dropped; "
                 "give -DLUA_CMOD_DIR again with the new host to keep a directory of your own")
  set_property(CACHE LUA_CMOD_DIR PROPERTY VALUE "")
endif()
set(OSTREL_CMOD_DIR_HOST "${OSTREL_INSTALL_HOST}" CACHE INTERNAL "The install host of the last configure")
set(OSTREL_CMOD_DIR_GIVEN "${LUA_CMOD_DIR}" CACHE INTERNAL "LUA_CMOD_DIR as the last configure left it")
if(LUA_CMOD_DIR)
  set(OSTREL_CMOD_DESTINATION "${LUA_CMOD_DIR}")
else()
  set(OSTREL_CMOD_DESTINATION "lib/lua/${_lua_abi}")
endif()
if(IS_ABSOLUTE "${OSTREL_CMOD_DESTINATION}")
  message(STATUS "Ostrel: `cmake --install` puts the ${OSTREL_INSTALL_HOST} module in ${OSTREL_CMOD_DESTINATION}")
else()
  message(STATUS "Ostrel: `cmake --install` puts the ${OSTREL_INSTALL_HOST} module in "
                 "<prefix>/${OSTREL_CMOD_DESTINATION} (prefix ${CMAKE_INSTALL_PREFIX} unless --prefix)")
endif()

# ostrel_add_module(host include_dirs flavour): target ostrelmysql_<host>[_<flavour>], output
# build/<host>[-<flavour>]/ostrelmysql.so.
function(ostrel_add_module host include_dirs flavour)
  string(MAKE_C_IDENTIFIER "${host}" id)
  set(target ostrelmysql_${id})
  set(dir ${host})
  if(flavour)
    set(target ${target}_${flavour})
    set(dir ${host}-${flavour})
  endif()
  add_library(${target} MODULE ${OSTREL_SOURCES})
  target_include_directories(${target} PRIVATE ${include_dirs})
  target_link_libraries(${target} PRIVATE Ostrel::client)
  target_compile_options(${target} PRIVATE ${OSTREL_WARNING_FLAGS} -fno-exceptions -fno-rtti)
  if(flavour STREQUAL "asan")
    target_compile_options(${target} PRIVATE ${OSTREL_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${OSTREL_SANITIZER_FLAGS})
  endif()
  # Never unloaded: the client library keeps process-wide state from its first use (and other
  # Lua states of the process may still use it), so lua_close must not dlclose it away.
  target_link_options(${target} PRIVATE -Wl,-z,nodelete)
  set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ostrelmysql PREFIX ""
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${dir}
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
