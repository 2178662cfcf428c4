#!/usr/bin/env bash
# Runs one packaging check as a user who is not root, the way a newcomer would: on a copy of the
# source tree in a temporary folder that user owns, with that folder as HOME (so `luarocks
# --local` writes nowhere else) and as TMPDIR, and with a plain user's PATH (no /usr/sbin).
# Run as root (CI), the user is the dedicated account OSTREL_PACKAGING_USER (ostrel-test),
# made with useradd when missing; run as anyone else, it is that user.
# usage: as_user.sh SOURCE_DIR CHECK [ARGS...]
#   CHECK is a script of tests/packaging, run as: CHECK COPY_OF_SOURCE_DIR ARGS...
set -euo pipefail
src=$1
check=$2
shift 2

account=${OSTREL_PACKAGING_USER:-ostrel-test}
if [ "$(id -u)" -eq 0 ]; then
  if ! id -u "$account" >/dev/null 2>&1; then
    # Another run may make it at the same moment: only its absence afterwards is a failure.
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
            --shell /usr/sbin/nologin "$account" 2>/dev/null || true
    id -u "$account" >/dev/null 2>&1 || { echo "as_user.sh: could not create the account $account" >&2; exit 1; }
  fi
  [ "$(id -u "$account")" -ne 0 ] || { echo "as_user.sh: $account is root" >&2; exit 1; }
  run_as=(setpriv "--reuid=$account" "--regid=$(id -g "$account")" --init-groups)
else
  account=$(id -un)
  run_as=()
fi

work=$(mktemp -d /tmp/ostrel-pkg.XXXXXX)
cleanup() {
  # A server a failed check left running is stopped (by its pid, as its owner) before the folder goes.
  local pidfile
  while IFS= read -r pidfile; do
    "${run_as[@]}" "$work/src/tools/dev-server" stop "$(dirname "$pidfile")" >/dev/null 2>&1 || true
  done < <(find "$work" -name mysqld.pid 2>/dev/null)
  rm -rf -- "$work"
}
trap cleanup EXIT

# What a clone holds, less any build directory.
mkdir -p "$work/src/tests" "$work/home" "$work/tmp"
cp -r "$src/CMakeLists.txt" "$src/cmake" "$src/src" "$src/tools" "$src/examples" \
      "$src/ostrel-scm-1.rockspec" "$work/src/"
cp -r "$src/tests/packaging" "$work/src/tests/"
if [ ${#run_as[@]} -gt 0 ]; then
  chown -R "$account:$(id -g "$account")" "$work"
fi

echo "== as $account (uid $("${run_as[@]}" id -u)), in $work: $check $*"
cd "$work"
"${run_as[@]}" env -u LUA_PATH -u LUA_CPATH -u LUA_PATH_5_4 -u LUA_CPATH_5_4 \
    -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u OSTREL_BUILD_DIR \
    HOME="$work/home" TMPDIR="$work/tmp" USER="$account" LOGNAME="$account" \
    PATH=/usr/local/bin:/usr/bin:/bin \
    "$work/src/tests/packaging/$check" "$work/src" "$@"
