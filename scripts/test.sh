#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test, then a short bounded
# fuzzing run of the protocol decoders and validators.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test
"$root/scripts/build.sh"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
(cd "$root/build" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600) | tee "$log" || status=$?
FUZZ_SECONDS=${FUZZ_SECONDS:-15} "$root/scripts/fuzz.sh" || status=$?
# One closing line with the counts, after the fuzzing output.
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
failed=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
if [ -n "$total" ] && [ -n "$failed" ]; then
  echo "tests: $((total - failed)) passed, $failed failed"
fi
exit "$status"
