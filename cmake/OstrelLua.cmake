# SPDX-License-Identifier: MIT
# Finds every Lua host with headers (pkg-config) and an interpreter, and builds one module per
# host. Only the include directories are taken: the host provides the Lua symbols, and linking
# a Lua library would bring a second runtime into another host.
find_package(PkgConfig REQUIRED)

set(OSTREL_HOSTS "lua5.1;luajit;lua5.2;lua5.3;lua5.4" CACHE STRING "Lua hosts to build for, when found")
set(OSTREL_LUA_HOSTS "")
foreach(host IN LISTS OSTREL_HOSTS)
  string(MAKE_C_IDENTIFIER "${host}" id)
  pkg_check_modules(OSTREL_PC_${id} QUIET ${host})
  find_program(OSTREL_INTERP_${id} NAMES ${host})
  if(OSTREL_PC_${id}_FOUND AND OSTREL_INTERP_${id})
    list(APPEND OSTREL_LUA_HOSTS ${host})
    set(OSTREL_LUA_${host}_INCLUDE_DIRS "${OSTREL_PC_${id}_INCLUDE_DIRS}")
    set(OSTREL_LUA_${host}_INTERPRETER "${OSTREL_INTERP_${id}}")
    set(OSTREL_LUA_${host}_LIBRARIES "${OSTREL_PC_${id}_LINK_LIBRARIES}")
    pkg_get_variable(OSTREL_LUA_${host}_CMOD_DIR ${host} INSTALL_CMOD)
  endif()
endforeach()
if(NOT OSTREL_LUA_HOSTS)
  message(FATAL_ERROR "Ostrel: no Lua found (install liblua5.1-0-dev and lua5.1, or luajit and libluajit-5.1-dev)")
endif()
message(STATUS "Ostrel: building for ${OSTREL_LUA_HOSTS}")

list(GET OSTREL_LUA_HOSTS 0 _first_host)
set(OSTREL_INSTALL_HOST "${_first_host}" CACHE STRING "The Lua host whose module `cmake --install` installs")
set(LUA_CMOD_DIR "${OSTREL_LUA_${OSTREL_INSTALL_HOST}_CMOD_DIR}" CACHE PATH "Where `cmake --install` puts ostrelmysql.so")
if(NOT LUA_CMOD_DIR)
  set(LUA_CMOD_DIR "${CMAKE_INSTALL_PREFIX}/lib/lua/5.1" CACHE PATH "" FORCE)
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
