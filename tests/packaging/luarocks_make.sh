#!/usr/bin/env bash
# `luarocks --local make` with no variable set, for each Lua version given, as the user who runs
# this (not root, under as_user.sh, with HOME a temporary folder): CMake finds the client
# library by itself. Then, as docs/install.md says, a script outside the source tree loads each
# module through `luarocks path` and runs a query on the test server (the OSTREL_TEST_*
# settings); for 5.1 and 5.4 together also docs/install.md's pair of paths (LUA_CPATH for 5.1,
# LUA_CPATH_5_4 for 5.4) and the failure it avoids. Last, MYSQL_INCDIR and MYSQL_LIBDIR still
# override the search, into a --tree.
# usage: luarocks_make.sh SOURCE_DIR LUA_VERSION...   (SOURCE_DIR a copy: the build writes into it)
set -euo pipefail
src=$1
shift
tmp=${TMPDIR:?}
fail() { echo "FAIL: $*" >&2; exit 1; }
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

# The script "outside the tree": a folder of its own, which is also the current directory.
elsewhere=$tmp/elsewhere
mkdir -p "$elsewhere"
cp "$src/tests/packaging/load_check.lua" "$elsewhere/check.lua"
rocks=$HOME/.luarocks/lib/lua

for version in "$@"; do
  echo "== luarocks --lua-version=$version --local make"
  (cd "$src" && luarocks --lua-version="$version" --local make) >"$tmp/make-$version.log" 2>&1 ||
    { cat "$tmp/make-$version.log"; fail "luarocks make for $version failed"; }
  grep -E '^Warning|client library through|is now installed' "$tmp/make-$version.log"
  grep -q 'client library through pkg-config' "$tmp/make-$version.log" || fail "the client library was not found by pkg-config"
  luarocks --lua-version="$version" --local list --porcelain | grep -q '^ostrel[[:space:]]' || fail "ostrel is not listed"
  [ -f "$rocks/$version/ostrelmysql.so" ] || fail "no $rocks/$version/ostrelmysql.so"
  (
    cd "$elsewhere"
    eval "$(luarocks --lua-version="$version" --local path)"
    "lua$version" check.lua "$rocks/$version/"
  )
done

if [[ " $* " == *" 5.1 "* && " $* " == *" 5.4 "* ]]; then
  echo "== with the 5.1 path set, lua5.4 finds the 5.1 build"
  (
    cd "$elsewhere"
    eval "$(luarocks --local path)"
    if lua5.4 -e 'require "ostrelmysql"' 2>"$tmp/wrong.err"; then fail "lua5.4 loaded the 5.1 build"; fi
    # A function of the 5.1 interface that 5.4 lacks (which one the loader meets first depends
    # on the build: luaL_register, lua_pcall, ...).
    grep -oE 'undefined symbol: (luaL_register|luaL_typerror|lua_pcall|lua_call|lua_objlen|lua_tonumber)$' "$tmp/wrong.err" ||
      { cat "$tmp/wrong.err"; fail "another failure"; }
  )
  echo "== both paths at once: LUA_PATH/LUA_CPATH for 5.1, LUA_PATH_5_4/LUA_CPATH_5_4 for 5.4"
  (
    cd "$elsewhere"
    eval "$(luarocks --local path)"
    eval "$(LUA_PATH_5_4='' LUA_CPATH_5_4='' luarocks --lua-version=5.4 --local path --no-bin)"
    [[ $LUA_CPATH_5_4 == *"$rocks/5.4/?.so"* && $LUA_CPATH != *"/5.4/"* ]] || fail "LUA_CPATH=$LUA_CPATH LUA_CPATH_5_4=$LUA_CPATH_5_4"
    lua5.1 check.lua "$rocks/5.1/"
    lua5.4 check.lua "$rocks/5.4/"
  )
fi

version=$1
echo "== luarocks --lua-version=$version make --tree=... MYSQL_INCDIR=... MYSQL_LIBDIR=..."
module=libmariadb
pkg-config --exists "$module" || module=mysqlclient
incdir=$(pkg-config --variable=includedir "$module")
libdir=$(pkg-config --variable=libdir "$module")
tree=$tmp/tree
(cd "$src" && luarocks --lua-version="$version" make --tree="$tree" \
    MYSQL_INCDIR="$incdir" MYSQL_LIBDIR="$libdir") >"$tmp/override.log" 2>&1 ||
  { cat "$tmp/override.log"; fail "luarocks make with MYSQL_INCDIR failed"; }
grep 'client library through' "$tmp/override.log"
grep -q 'client library through explicit paths' "$tmp/override.log" || fail "MYSQL_INCDIR was not used"
(
  cd "$elsewhere"
  eval "$(luarocks --lua-version="$version" --tree="$tree" path)"
  "lua$version" check.lua "$tree/"
)
