#!/usr/bin/env bash
# ./run.sh as a user meets it: in a fresh clone of the source tree's HEAD it
# builds the release executable, prints only the program's output on
# standard output, passes the exit status through, and rebuilds only when a
# source changed.
# usage: run_script_test.sh SOURCE_DIR
set -euo pipefail
src=$1
if ! head=$(git -C "$src" rev-parse HEAD 2>/dev/null); then
  echo "SKIP: $src is not a Git checkout"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clone="$work/clone"
git clone -q --no-checkout "$src" "$clone"
git -C "$clone" fetch -q "$src" HEAD
git -C "$clone" checkout -q --detach FETCH_HEAD
# Paths relative to the clone let the compiler cache serve earlier runs.
export CCACHE_BASEDIR="$clone" CCACHE_NOHASHDIR=1

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
# run NAME ARGS...: ./run.sh ARGS from inside the clone; NAME.out, NAME.err, NAME.rc.
run() {
  local name=$1
  shift
  local rc=0
  (cd "$clone" && ./run.sh "$@") >"$work/$name.out" 2>"$work/$name.err" || rc=$?
  echo "$rc" >"$work/$name.rc"
}
show() { sed 's/^/    /' "$work/$1" >&2; }
binary="$clone/build-release/src/quarnel-sabrel"
mtime() { stat -c %y "$binary"; }

run first --version
if [ "$(cat "$work/first.rc")" != 0 ]; then
  fail "first ./run.sh --version exited $(cat "$work/first.rc")"
  show first.err
  exit 1
fi
version_line="^quarnel-sabrel version 0\.1\.0 \(commit $head, built [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z, linux/[a-z0-9]+, gcc [0-9.]+\)$"
if [ "$(wc -l <"$work/first.out")" != 1 ] || ! grep -Eq "$version_line" "$work/first.out"; then
  fail "first run's standard output is not the one version line"
  show first.out
fi
grep -q 'Linking CXX executable src/quarnel-sabrel' "$work/first.err" || fail "first run did not build the executable"
[ -d "$clone/build-release/tests" ] && fail "the release build configured the tests"
[ -e "$clone/build" ] && fail "./run.sh used the developers' build/ directory"
built=$(mtime)

run second --version
[ "$(cat "$work/second.rc")" = 0 ] || fail "second run exited $(cat "$work/second.rc")"
cmp -s "$work/first.out" "$work/second.out" || fail "second run printed another version"
if [ -s "$work/second.err" ]; then
  fail "second run printed build output"
  show second.err
fi
[ "$(mtime)" = "$built" ] || fail "second run rebuilt the executable"

run unknown runner no-such-command
[ "$(cat "$work/unknown.rc")" = 1 ] || fail "an unknown command exited $(cat "$work/unknown.rc"), not 1"
[ "$(cat "$work/unknown.err")" = 'Error: unknown command "no-such-command" for "quarnel-sabrel runner"' ] ||
  fail "an unknown command printed: $(cat "$work/unknown.err")"
[ -s "$work/unknown.out" ] && fail "an unknown command printed on standard output"

touch "$clone/src/main.cpp"
run changed --version
[ "$(cat "$work/changed.rc")" = 0 ] || fail "run after a source change exited $(cat "$work/changed.rc")"
cmp -s "$work/first.out" "$work/changed.out" || fail "run after a source change printed another version"
grep -q 'Linking CXX executable src/quarnel-sabrel' "$work/changed.err" || fail "a changed source was not rebuilt"
[ "$(mtime)" != "$built" ] || fail "a changed source left the executable as it was"

exit "$failed"
