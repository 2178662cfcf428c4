-- LuaRocks build of the Ostrel MySQL/MariaDB driver from this source tree:
--   luarocks make                                        (builds and installs ostrelmysql.so)
--   luarocks make MYSQL_INCDIR=/usr/include/mariadb      (Debian/Ubuntu with libmariadb-dev)
--   luarocks make MYSQL_INCDIR=/usr/include/mysql        (MySQL's client library)
-- MYSQL_INCDIR is the directory that holds mysql.h; MYSQL_LIBDIR, when given, is searched
-- first for libmariadb or libmysqlclient. The build runs CMake and needs a C++17 compiler.
rockspec_format = "3.0"
package = "ostrel"
version = "scm-1"

source = {
   url = "git+file://.",
}

description = {
   summary = "A MySQL and MariaDB driver for Lua, as a native module",
   detailed = [[
Ostrel connects Lua programs to MySQL or MariaDB servers through the client library:
environments, connections and cursors; statements run whole, results held in memory, every
value handed over as the exact string the server sent (NULL as nil).
Load it with require "ostrelmysql".]],
   license = "MIT",
   labels = { "database", "mysql", "mariadb" },
}

supported_platforms = { "unix" }

dependencies = {
   "lua >= 5.1, < 5.5",
}

external_dependencies = {
   MYSQL = { header = "mysql.h" },
}

build = {
   type = "cmake",
   variables = {
      CMAKE_BUILD_TYPE = "Release",
      CMAKE_INSTALL_PREFIX = "$(PREFIX)",
      BUILD_TESTING = "OFF",
      LUA_INCDIR = "$(LUA_INCDIR)",
      LUA = "$(LUA)",
      LUA_CMOD_DIR = "$(LIBDIR)",
      MYSQL_INCDIR = "$(MYSQL_INCDIR)",
      MYSQL_LIBDIR = "$(MYSQL_LIBDIR)",
   },
}
