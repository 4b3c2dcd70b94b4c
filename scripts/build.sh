#!/usr/bin/env bash
# Configures (once) and builds the dev preset into build/: Debug, with the
# tests and benchmarks. Extra arguments go to the configure step, e.g.
# -DQS_SANITIZE=ON, which then runs again on an existing build/ too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ ! -f build/build.ninja ] || [ $# -gt 0 ]; then
  cmake --preset dev "$@" >/dev/null
fi
cmake --build --preset dev
