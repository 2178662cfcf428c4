#!/usr/bin/env bash
# tools/dev-server keeps its server's temporary files in its own folder: a MariaDB server deletes
# every #sql* file of its tmpdir when it starts (install-db's bootstrap too), so with /tmp as
# tmpdir a start would remove the temporary tables of every other server on the machine. A
# #sql file in /tmp, owned by the user the server runs as, must survive a first start (the
# install-db step and the server) and a second one on the same data.
# usage: server_tmpdir.sh SOURCE_DIR
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/ostrel-tmpdir.XXXXXX)
marker=$(mktemp "/tmp/#sql-ostrel-marker-XXXXXX")
srv=$work/srv
trap '"$src/tools/dev-server" destroy "$srv" >/dev/null 2>&1 || true; rm -rf -- "$work" "$marker"' EXIT

# Without TMPDIR, where a server given no tmpdir would put its files: /tmp.
for start in first second; do
  echo "== $start start of tools/dev-server, TMPDIR unset"
  env -u TMPDIR "$src/tools/dev-server" start "$srv" >/dev/null
  [ -e "$marker" ] || fail "the $start start removed $marker"
  tmpdir=$("$src/tools/dev-server" sql "$srv" -N -B -e 'SELECT @@tmpdir')
  [ "$tmpdir" = "$srv/tmp" ] || fail "the server's tmpdir is $tmpdir, not $srv/tmp"
  "$src/tools/dev-server" stop "$srv"
done
echo "ok: $marker is still there; the server's tmpdir was $srv/tmp"
