#!/usr/bin/env bash
# `cmake --install`: (1) the suite's own build into a DESTDIR, where the module must land in
# the Lua C module directory that pkg-config names for the installed host; (2) a fresh build
# configured with -DLUA_CMOD_DIR, which must be honoured. Each installed module is loaded from
# where it landed and runs a query.
# usage: cmake_install.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d /tmp/ostrel-install.XXXXXX)
trap 'rm -rf "$work"' EXIT

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
host=$(cache_value OSTREL_INSTALL_HOST)
cmod=$(cache_value LUA_CMOD_DIR)
echo "== DESTDIR install of the $host module (LUA_CMOD_DIR $cmod)"
expected=$(pkg-config --variable=INSTALL_CMOD "$host")
[ "$cmod" = "$expected" ] || { echo "LUA_CMOD_DIR is $cmod, pkg-config names $expected" >&2; exit 1; }
DESTDIR="$work/dest" cmake --install "$build"
[ -f "$work/dest$cmod/ostrelmysql.so" ]
"$host" -e "package.cpath = '$work/dest$cmod/?.so'" "$src/tests/packaging/load_check.lua" "$work/dest$cmod/"

echo "== install with -DLUA_CMOD_DIR"
cmake -S "$src" -B "$work/build" -DBUILD_TESTING=OFF -DOSTREL_HOSTS=luajit \
      -DLUA_CMOD_DIR="$work/cmod" >/dev/null
cmake --build "$work/build" -j 8 >/dev/null
cmake --install "$work/build"
[ -f "$work/cmod/ostrelmysql.so" ]
luajit -e "package.cpath = '$work/cmod/?.so'" "$src/tests/packaging/load_check.lua" "$work/cmod/"
