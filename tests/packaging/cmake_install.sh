#!/usr/bin/env bash
# `cmake --install` as the user who runs this (not root, under as_user.sh), from a fresh build for
# two hosts: --prefix is honoured (<prefix>/lib/lua/<version>/ostrelmysql.so); a re-configure with
# the other install host installs that host's module into its own version's directory;
# -DLUA_CMOD_DIR overrides, and a change of host drops that directory again; the default prefix
# is /usr/local (here under DESTDIR); a build directory of an older configure, whose LUA_CMOD_DIR
# was the distribution's directory, gets it computed again. Each installed module is loaded by
# its host from a script outside the tree and runs a query on the test server.
# usage: cmake_install.sh SOURCE_DIR HOST_A HOST_B   (e.g. luajit lua5.4: two Lua versions)
set -euo pipefail
src=$1
a=$2
b=$3
tmp=${TMPDIR:?}
fail() { echo "FAIL: $*" >&2; exit 1; }

version_of() { "$1" -e 'print((_VERSION:gsub("^Lua ", "")))'; }
va=$(version_of "$a")
vb=$(version_of "$b")
[ "$va" != "$vb" ] || fail "$a and $b are both Lua $va"
elsewhere=$tmp/elsewhere
mkdir -p "$elsewhere"
cp "$src/tests/packaging/load_check.lua" "$elsewhere/check.lua"
# load HOST DIR: HOST requires the module from DIR alone.
load() { (cd "$elsewhere" && LUA_CPATH="$2/?.so" "$1" check.lua "$2/"); }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

build=$tmp/build
prefix=$tmp/prefix
echo "== configure and build for $a and $b"
cmake -S "$src" -B "$build" -DBUILD_TESTING=OFF "-DOSTREL_HOSTS=$a;$b" >"$tmp/configure.log"
grep 'cmake --install' "$tmp/configure.log"
[ "$(cache_value OSTREL_INSTALL_HOST)" = "$a" ] || fail "the install host is not $a"
cmake --build "$build" -j 4 >/dev/null

echo "== cmake --install --prefix $prefix"
cmake --install "$build" --prefix "$prefix"
load "$a" "$prefix/lib/lua/$va"

echo "== re-configure with -DOSTREL_INSTALL_HOST=$b"
cmake -S "$src" -B "$build" "-DOSTREL_INSTALL_HOST=$b" | grep 'cmake --install'
cmake --install "$build" --prefix "$prefix"
load "$b" "$prefix/lib/lua/$vb"

echo "== -DLUA_CMOD_DIR overrides the prefix"
cmake -S "$src" -B "$build" "-DLUA_CMOD_DIR=$tmp/cmod" | grep 'cmake --install'
cmake --install "$build" --prefix "$prefix"
load "$b" "$tmp/cmod"

echo "== back to $a: the directory given for $b is dropped; the default prefix is /usr/local"
cmake -S "$src" -B "$build" "-DOSTREL_INSTALL_HOST=$a" | grep 'Ostrel: .*install'
[ -z "$(cache_value LUA_CMOD_DIR)" ] || fail "LUA_CMOD_DIR kept $(cache_value LUA_CMOD_DIR)"
DESTDIR=$tmp/dest cmake --install "$build"
load "$a" "$tmp/dest/usr/local/lib/lua/$va"
found=$(cd "$tmp/dest" && find . -name '*.so' | sort | tr '\n' ' ')
[ "$found" = "./usr/local/lib/lua/$va/ostrelmysql.so " ] || fail "DESTDIR holds: $found"

echo "== a build directory from an older configure: the distribution's directory is computed again"
old=$(pkg-config --variable=INSTALL_CMOD "$a")
printf 'set(LUA_CMOD_DIR "%s" CACHE PATH "Where `cmake --install` puts ostrelmysql.so")\n' "$old" >"$tmp/old-cache.cmake"
build=$tmp/build-old
cmake -C "$tmp/old-cache.cmake" -S "$src" -B "$build" -DBUILD_TESTING=OFF "-DOSTREL_HOSTS=$a" | grep 'Ostrel: .*LUA_CMOD_DIR'
[ -z "$(cache_value LUA_CMOD_DIR)" ] || fail "LUA_CMOD_DIR kept $(cache_value LUA_CMOD_DIR)"
