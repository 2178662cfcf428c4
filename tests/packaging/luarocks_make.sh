#!/usr/bin/env bash
# `luarocks make` of the rockspec into a temporary tree, for each Lua version given, then loads
# the module from that tree with the tree's paths (`luarocks path`) and runs a query.
# The sources are copied first, so the build leaves nothing in the source tree.
# usage: luarocks_make.sh SOURCE_DIR LUA_VERSION...
set -euo pipefail
src=$1
shift
work=$(mktemp -d /tmp/ostrel-luarocks.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
cp -r "$src/CMakeLists.txt" "$src/cmake" "$src/src" "$src/ostrel-scm-1.rockspec" "$work/src/"
# Debian's MariaDB headers live in a subdirectory (/usr/include/mariadb/mysql.h): LuaRocks'
# check for mysql.h is told where, the way a user would.
incdir=$(pkg-config --variable=includedir libmariadb 2>/dev/null || true)
incdir=${incdir%/}
[ -n "$incdir" ] || incdir=$(dirname "$(find /usr/include -name mysql.h -print -quit)")
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-8}

for version in "$@"; do
  tree="$work/tree-$version"
  echo "== luarocks make for Lua $version into $tree"
  (cd "$work/src" && luarocks --lua-version="$version" make --tree="$tree" \
      ostrel-scm-1.rockspec MYSQL_INCDIR="$incdir")
  luarocks --lua-version="$version" --tree="$tree" list | grep -q '^ostrel$'
  (
    eval "$(luarocks --lua-version="$version" --tree="$tree" path)"
    "lua$version" "$src/tests/packaging/load_check.lua" "$tree/"
  )
done
