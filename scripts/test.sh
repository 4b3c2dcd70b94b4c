#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test, then a short
# bounded fuzzing run of every parser of outside input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test
# One build of the tests (the dev preset) and one run of all of them, the
# fresh-clone test of ./run.sh (its own release build) included; the fuzzers below run instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer. The dev-sanitize preset
# runs the same tests under those sanitizers.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$root/scripts/build.sh"
# Most tests wait (on child processes, sockets, a control plane's pace)
# more than they compute: half again as many as there are cores keeps the
# cores busy.
jobs=$(( $(nproc) * 3 / 2 ))
(cd "$root/build" && ctest --output-on-failure --parallel "$jobs" --timeout 1200) | tee "$log" || status=$?
FUZZ_SECONDS=${FUZZ_SECONDS:-15} "$root/scripts/fuzz.sh" || status=$?
# One closing line with the counts, after the fuzzing output.
t=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
n=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
total=${t:-0}
failed=${n:-0}
echo "tests: $((total - failed)) passed, $failed failed"
exit "$status"
