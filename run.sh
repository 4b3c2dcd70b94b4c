#!/usr/bin/env bash
# Runs quarnel-sabrel with the given arguments, building the release preset
# into build-release/ first: configured once, then rebuilt when a source
# changed (an up-to-date build does nothing). Build output goes to standard
# error; the program's output and exit status are its own.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build="$root/build-release"
(
  cd "$root"
  if [ ! -f "$build/build.ninja" ]; then
    scripts/deps.sh release
    cmake --preset release >/dev/null
  fi
  # Ninja's lines for a build with nothing to do are dropped. sed -u passes
  # each other line on at once, even where standard error is a file or a
  # pipe, so a first build shows its progress as it goes.
  cmake --build --preset release 2>&1 |
    sed -u -e '/^ninja: no work to do\.$/d' -e '/Re-checking globbed directories/d'
) >&2
exec "$build/src/quarnel-sabrel" "$@"
