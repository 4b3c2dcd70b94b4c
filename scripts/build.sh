#!/usr/bin/env bash
# Configures (once) and builds into build/. Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
fi
cmake --build build --parallel "$(nproc)"
