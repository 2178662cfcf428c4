#!/usr/bin/env bash
# A build that finds the client library through mysql_config (not pkg-config), for Lua 5.1;
# its module must load and run a query.
# usage: mysql_config.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d /tmp/ostrel-config.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake -S "$src" -B "$work/build" -DBUILD_TESTING=OFF -DOSTREL_HOSTS=lua5.1 \
      -DOSTREL_CLIENT_USE_CONFIG=ON >"$work/configure.log"
grep 'client library through' "$work/configure.log"
grep -q 'client library through .*mysql_config$' "$work/configure.log"
cmake --build "$work/build" -j 8 >/dev/null
lua5.1 -e "package.cpath = '$work/build/lua5.1/?.so'" "$src/tests/packaging/load_check.lua" "$work/build/lua5.1/"
