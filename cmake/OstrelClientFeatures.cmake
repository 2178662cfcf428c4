# SPDX-License-Identifier: MIT
# What the linked client library offers beyond the common interface, as compile definitions on
# Ostrel::client:
#   OSTREL_HAVE_ESCAPE_QUOTE  mysql_real_escape_string_quote (MySQL's library): escaping that
#                             works under NO_BACKSLASH_ESCAPES
include(CheckSymbolExists)
include(CMakePushCheckState)

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_LIBRARIES Ostrel::client)
set(CMAKE_REQUIRED_QUIET ON)
check_symbol_exists(mysql_real_escape_string_quote mysql.h OSTREL_HAVE_ESCAPE_QUOTE)
cmake_pop_check_state()

set(_features "")
foreach(feature IN ITEMS OSTREL_HAVE_ESCAPE_QUOTE)
  if(${feature})
    list(APPEND _features ${feature})
  endif()
endforeach()
set_property(TARGET Ostrel::client APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ${_features})
message(STATUS "Ostrel: client library features: ${_features}")
