#!/usr/bin/env bash
# ./run.sh passes each build line to standard error as it comes, also when
# standard error is a file: a stand-in cmake prints its first progress line,
# then goes on only once that line has reached the file. A buffered line
# never arrives, and the stand-in gives up and fails the build.
# usage: run_script_progress_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
err="$work/err"
mkdir -p "$root/build-release/src" "$work/bin"
cp "$src/run.sh" "$root/"
# An existing build.ninja: configured already, so only the build runs.
: >"$root/build-release/build.ninja"
cat >"$work/bin/cmake" <<EOF
#!/bin/sh
[ "\$*" = "--build --preset release" ] || { echo "unexpected cmake \$*"; exit 2; }
echo "[1/2] Building CXX object src/CMakeFiles/quarnel-sabrel.dir/main.cpp.o"
tries=0
until grep -q '^\[1/2\] Building' "$err"; do
  tries=\$((tries + 1))
  if [ \$tries -gt 300 ]; then
    echo "the first line did not arrive"
    exit 1
  fi
  sleep 0.1
done
printf '#!/bin/sh\necho "ran \$@"\n' >"$root/build-release/src/quarnel-sabrel"
chmod +x "$root/build-release/src/quarnel-sabrel"
echo "[2/2] Linking CXX executable src/quarnel-sabrel"
EOF
chmod +x "$work/bin/cmake"

rc=0
out=$(cd "$root" && PATH="$work/bin:$PATH" ./run.sh --version 2>"$err") || rc=$?
failed=0
if [ "$rc" != 0 ]; then
  echo "FAIL: ./run.sh exited $rc" >&2
  failed=1
fi
[ "$out" = "ran --version" ] || { echo "FAIL: standard output was: $out" >&2; failed=1; }
want='[1/2] Building CXX object src/CMakeFiles/quarnel-sabrel.dir/main.cpp.o
[2/2] Linking CXX executable src/quarnel-sabrel'
if [ "$(cat "$err")" != "$want" ]; then
  echo "FAIL: standard error was:" >&2
  sed 's/^/    /' "$err" >&2
  failed=1
fi
exit "$failed"
