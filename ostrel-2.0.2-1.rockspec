-- LuaRocks build of Ostrel 2.0.2, the MySQL/MariaDB driver, from this source tree. A bare
-- `luarocks make` takes the scm rockspec beside this one; name this file to build the release:
--   luarocks make ostrel-2.0.2-1.rockspec                     (Lua 5.1: builds and installs ostrelmysql.so)
--   luarocks --local make ostrel-2.0.2-1.rockspec             (into ~/.luarocks, for one user)
--   luarocks --lua-version=5.4 make ostrel-2.0.2-1.rockspec   (another Lua)
-- The build runs CMake (a C++17 compiler is needed), which finds the client library by itself:
-- pkg-config libmariadb or mysqlclient, else mysql_config (Debian: libmariadb-dev, or
-- default-libmysqlclient-dev). To take one from elsewhere, give the directory that holds mysql.h
-- and the library's: luarocks make MYSQL_INCDIR=/opt/mysql/include MYSQL_LIBDIR=/opt/mysql/lib
-- (without them LuaRocks notes "unmatched variable MYSQL_INCDIR": they are optional).
-- There is no external_dependencies entry: LuaRocks would look for mysql.h only in
-- <prefix>/include, and Debian keeps it in /usr/include/mariadb.
rockspec_format = "3.0"
package = "ostrel"
version = "2.0.2-1"

source = {
   url = "git+file://.",
   tag = "v2.0.2",
}

description = {
   summary = "MySQL and MariaDB for Lua: stored or streamed results, prepared statements, async",
   detailed = [[
Ostrel is a native module (C++ over the client library) that lets Lua 5.1, LuaJIT and Lua 5.2
to 5.4 programs use MySQL or MariaDB servers: connect (TLS, timeouts, an options table), run SQL
as text or as prepared statements with bound parameters (executemany in batches), read results
stored whole or streamed row by row, by position or by column name, every value the exact string
the server sent (NULL as nil) or, on a typed connection, numbers where a column holds them;
transactions, error codes and SQLSTATEs, and asynchronous connections that wait through an event
loop (cqueues, luv). Load it with require "ostrelmysql".]],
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
