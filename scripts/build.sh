#!/usr/bin/env bash
# Configures (once) and builds the dev preset into build/: Debug, with the
# tests and benchmarks. Extra arguments go to the configure step, e.g.
# -DQS_SANITIZE=ON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ ! -f build/build.ninja ]; then
  cmake --preset dev "$@" >/dev/null
fi
cmake --build --preset dev
