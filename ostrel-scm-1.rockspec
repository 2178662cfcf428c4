-- LuaRocks build of the Ostrel MySQL/MariaDB driver from this source tree:
--   luarocks make                          (Lua 5.1: builds and installs ostrelmysql.so)
--   luarocks --local make                  (into ~/.luarocks, for one user)
--   luarocks --lua-version=5.4 make        (another Lua)
-- The build runs CMake (a C++17 compiler is needed), which finds the client library by itself:
-- pkg-config libmariadb or mysqlclient, else mysql_config (Debian: libmariadb-dev, or
-- default-libmysqlclient-dev). To take one from elsewhere, give the directory that holds mysql.h
-- and the library's: luarocks make MYSQL_INCDIR=/opt/mysql/include MYSQL_LIBDIR=/opt/mysql/lib
-- (without them LuaRocks notes "unmatched variable MYSQL_INCDIR": they are optional).
-- There is no external_dependencies entry: LuaRocks would look for mysql.h only in
-- <prefix>/include, and Debian keeps it in /usr/include/mariadb.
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
environments, connections and cursors; statements run whole, results held in memory or
streamed row by row, every value handed over as the exact string the server sent (NULL as nil).
Load it with require "ostrelmysql".]],
   license = "MIT",
   labels = { "database", "mysql", "mariadb" },
}

supported_platforms = { "unix" }

dependencies = {
   "lua >= 5.1, < 5.5",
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
