#!/usr/bin/env bash
# How CMake finds the client library when parts of it are hidden from one configure (pkg-config
# answers through a wrapper that denies the names given; the programs mysql_config and
# mariadb_config are hidden by ignoring the system's program directories once project() has
# found the compilers):
#   1. no libmariadb.pc: pkg-config mysqlclient, as with MySQL's client library
#      (default-libmysqlclient-dev); its module must load and run a query;
#   2. no client library at all: the configure fails with a message that names the Debian
#      packages to install.
# usage: client_search.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d /tmp/ostrel-client.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# pkg_config_without NAME...: a pkg-config that knows nothing of NAME...
pkg_config_without() {
  local wrapper=$work/pkg-config-without-${*// /-}
  {
    echo '#!/bin/sh'
    echo 'for arg in "$@"; do case $arg in'
    printf '  %s) exit 1 ;;\n' "$@"
    echo 'esac; done'
    echo 'exec pkg-config "$@"'
  } >"$wrapper"
  chmod +x "$wrapper"
  echo "$wrapper"
}
echo 'set(CMAKE_IGNORE_PATH /usr/local/bin /usr/local/sbin /usr/bin /usr/sbin /bin /sbin)' >"$work/hide-programs.cmake"

echo "== without libmariadb.pc"
cmake -S "$src" -B "$work/mysqlclient" -DBUILD_TESTING=OFF -DOSTREL_HOSTS=lua5.1 \
      -DPKG_CONFIG_EXECUTABLE="$(pkg_config_without libmariadb)" >"$work/mysqlclient.log"
grep 'client library through' "$work/mysqlclient.log"
grep -q 'client library through pkg-config mysqlclient$' "$work/mysqlclient.log" || fail "mysqlclient.pc was not used"
cmake --build "$work/mysqlclient" -j 4 >/dev/null
lua5.1 -e "package.cpath = '$work/mysqlclient/lua5.1/?.so'" "$src/tests/packaging/load_check.lua" "$work/mysqlclient/lua5.1/"

echo "== without any client library"
if cmake -S "$src" -B "$work/none" -DBUILD_TESTING=OFF -DOSTREL_HOSTS=lua5.1 \
     -DPKG_CONFIG_EXECUTABLE="$(pkg_config_without libmariadb mysqlclient)" \
     -DCMAKE_PROJECT_INCLUDE="$work/hide-programs.cmake" >"$work/none.log" 2>&1; then
  cat "$work/none.log"
  fail "configured without a client library"
fi
sed -n '/CMake Error/,/Call Stack/p' "$work/none.log"
message=$(tr -s ' \n' ' ' <"$work/none.log")
for expected in 'no MariaDB or MySQL client library found' 'apt-get install libmariadb-dev' \
                'apt-get install default-libmysqlclient-dev'; do
  grep -qF "$expected" <<<"$message" || fail "the message lacks: $expected"
done
