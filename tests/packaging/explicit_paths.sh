#!/usr/bin/env bash
# A build that finds the client library from explicit paths, as LuaRocks hands them over:
# MYSQL_INCDIR given as the parent of Debian's MariaDB header directory (/usr/include, whose
# mariadb/ holds mysql.h) and MYSQL_LIBDIR as the library directory. Its module must load and
# run a query.
# usage: explicit_paths.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d /tmp/ostrel-paths.XXXXXX)
trap 'rm -rf "$work"' EXIT

incdir=$(pkg-config --variable=includedir libmariadb)
incdir=$(dirname "${incdir%/}")
libdir=$(pkg-config --variable=libdir libmariadb)
cmake -S "$src" -B "$work/build" -DBUILD_TESTING=OFF -DOSTREL_HOSTS=lua5.1 \
      -DMYSQL_INCDIR="$incdir" -DMYSQL_LIBDIR="$libdir" >"$work/configure.log"
grep 'client library through' "$work/configure.log"
grep -q 'client library through explicit paths' "$work/configure.log"
cmake --build "$work/build" -j 8 >/dev/null
lua5.1 -e "package.cpath = '$work/build/lua5.1/?.so'" "$src/tests/packaging/load_check.lua" "$work/build/lua5.1/"
