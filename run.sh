#!/usr/bin/env bash
# Builds quarnel-sabrel on first use and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$root/build/quarnel-sabrel" ]; then
  "$root/scripts/deps.sh" >&2
  "$root/scripts/build.sh" >&2
fi
exec "$root/build/quarnel-sabrel" "$@"
