#!/usr/bin/env bash
# tools/dev-server keeps its server's temporary files in its own folder: a MariaDB server deletes
# every #sql* file of its tmpdir when it starts (install-db's bootstrap too), and a server given
# no tmpdir takes $TMPDIR, else /tmp, so a start would remove the temporary tables of every other
# server on the machine. Here TMPDIR is a folder of this test's, standing in for /tmp (which
# other servers on the machine may clean at any moment): a #sql file in it, owned by the user
# the server runs as, must survive a first start (the install-db step and the server) and a
# second one on the same data.
# usage: server_tmpdir.sh SOURCE_DIR
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/ostrel-tmpdir.XXXXXX)
srv=$work/srv
trap '"$src/tools/dev-server" destroy "$srv" >/dev/null 2>&1 || true; rm -rf -- "$work"' EXIT
shared=$work/shared-tmp
mkdir "$shared"
marker=$shared/#sql-ostrel-marker
touch "$marker"

for start in first second; do
  echo "== $start start of tools/dev-server, TMPDIR=$shared"
  TMPDIR=$shared "$src/tools/dev-server" start "$srv" >/dev/null
  [ -e "$marker" ] || fail "the $start start removed $marker"
  tmpdir=$("$src/tools/dev-server" sql "$srv" -N -B -e 'SELECT @@tmpdir')
  [ "$tmpdir" = "$srv/tmp" ] || fail "the server's tmpdir is $tmpdir, not $srv/tmp"
  "$src/tools/dev-server" stop "$srv"
done
echo "ok: $marker is still there; the server's tmpdir was $srv/tmp"
