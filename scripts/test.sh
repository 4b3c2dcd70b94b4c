#!/usr/bin/env bash
# Installs the dependencies, builds every test with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them, then a short bounded fuzzing run
# of the protocol decoders and validators.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test
# One build of the tests, with AddressSanitizer and UndefinedBehaviorSanitizer:
# a second, plain build would run the same tests again and find nothing the
# sanitized run does not. The fresh-clone test of ./run.sh makes its own
# release build.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
[ -f "$root/build-sanitize/build.ninja" ] || (cd "$root" && cmake --preset dev-sanitize >/dev/null)
(cd "$root" && cmake --build --preset dev-sanitize)
(cd "$root/build-sanitize" && ctest --output-on-failure --parallel "$(nproc)" --timeout 1200) | tee "$log" || status=$?
FUZZ_SECONDS=${FUZZ_SECONDS:-15} "$root/scripts/fuzz.sh" || status=$?
# One closing line with the counts, after the fuzzing output.
t=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
n=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
total=${t:-0}
failed=${n:-0}
echo "tests: $((total - failed)) passed, $failed failed"
exit "$status"
