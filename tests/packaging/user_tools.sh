#!/usr/bin/env bash
# tools/dev-server and tools/demo as the user who runs this (not root, under as_user.sh): the
# private server runs as that user in a folder that user owns; a start that fails stops the
# command with the server's own error and its log's last lines, and leaves no folder behind.
# usage: user_tools.sh SOURCE_DIR   (TMPDIR: an empty folder of this user's)
set -euo pipefail
src=$1
me=$(id -un)
tmp=${TMPDIR:?}
fail() { echo "FAIL: $*" >&2; exit 1; }
leftovers() { find "$tmp" -mindepth 1 -maxdepth 1 -name 'ostrel-server.*'; }

srv=$tmp/srv
trap '"$src/tools/dev-server" destroy "$srv" >/dev/null 2>&1 || true' EXIT

echo "== tools/dev-server start, as $me"
settings=$("$src/tools/dev-server" start "$srv")
eval "$settings"
pid=$(tr -dc 0-9 <"$srv/mysqld.pid")
owner=$(stat -c %U "/proc/$pid")
[ "$owner" = "$me" ] || fail "mariadbd (pid $pid) runs as $owner, not $me"
[ "$(stat -c %U "$srv/data")" = "$me" ] || fail "$srv/data is not $me's"
admin=$("$src/tools/dev-server" sql "$srv" -N -e 'SELECT CURRENT_USER()')
[ "$admin" = "$me@localhost" ] || fail "dev-server sql connects as $admin"
answer=$(MYSQL_PWD=$OSTREL_TEST_PASSWORD mariadb --no-defaults -h "$OSTREL_TEST_HOST" \
         -P "$OSTREL_TEST_PORT" -u "$OSTREL_TEST_USER" -N -e 'SELECT 6 * 7' "$OSTREL_TEST_DATABASE")
[ "$answer" = 42 ] || fail "the test account got $answer"
echo "mariadbd pid $pid runs as $owner; the test account answers over TCP"

echo "== stop, start again on the same data, destroy"
"$src/tools/dev-server" stop "$srv"
! "$src/tools/dev-server" status "$srv" || fail "still running after stop"
"$src/tools/dev-server" start "$srv" >/dev/null
"$src/tools/dev-server" status "$srv" || fail "not running after the second start"
"$src/tools/dev-server" destroy "$srv"
[ ! -e "$srv" ] || fail "destroy left $srv"

echo "== tools/dev-server start that fails"
bad=$tmp/bad
if out=$("$src/tools/dev-server" start "$bad" --no-such-option 2>&1); then
  fail "a start with --no-such-option succeeded"
fi
printf '%s\n' "$out" | tail -n 3
grep -q "unknown option '--no-such-option'" <<<"$out" || fail "the server's own error is not shown: $out"
grep -q 'error: mariadbd exited during startup' <<<"$out" || fail "no reason given: $out"
[ ! -e "$bad" ] || fail "the failed start left $bad behind"

echo "== tools/demo"
out=$("$src/tools/demo" 2>&1) || { printf '%s\n' "$out"; fail "tools/demo failed"; }
printf '%s\n' "$out" | tail -n 2
grep -q '^env:close()  *true' <<<"$out" || fail "the tour did not run to its end: $out"
[ -z "$(leftovers)" ] || fail "tools/demo left $(leftovers)"

echo "== tools/demo, the server failing to start"
mkdir "$tmp/fakebin"
printf '#!/bin/sh\necho "fake mariadbd: refusing to start, for the test" >&2\nexit 1\n' >"$tmp/fakebin/mariadbd"
chmod +x "$tmp/fakebin/mariadbd"
if out=$(PATH="$tmp/fakebin:$PATH" "$src/tools/demo" 2>&1); then
  fail "tools/demo succeeded without a server: $out"
fi
printf '%s\n' "$out" | tail -n 3
grep -q 'fake mariadbd: refusing to start' <<<"$out" || fail "the server's own error is not shown: $out"
grep -q 'error: mariadbd exited during startup' <<<"$out" || fail "no reason given: $out"
! grep -q '^version:' <<<"$out" || fail "the tour ran without a server: $out"
[ -z "$(leftovers)" ] || fail "tools/demo left $(leftovers)"
echo "ok"
