#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test, runs them once more
# under AddressSanitizer and UndefinedBehaviorSanitizer, then a short bounded
# fuzzing run of the protocol decoders and validators.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test
"$root/scripts/build.sh"
log=$(mktemp)
trap 'rm -f "$log" "$log.sanitize"' EXIT
status=0
(cd "$root/build" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600) | tee "$log" || status=$?
# The same tests under the sanitizers; the fresh-clone test of ./run.sh builds a
# release binary of its own and gains nothing here.
if [ "${QS_SKIP_SANITIZE:-}" != 1 ]; then
  [ -f "$root/build-sanitize/build.ninja" ] || (cd "$root" && cmake --preset dev-sanitize >/dev/null)
  (cd "$root" && cmake --build --preset dev-sanitize)
  (cd "$root/build-sanitize" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600 --label-exclude slow) |
    tee "$log.sanitize" || status=$?
fi
FUZZ_SECONDS=${FUZZ_SECONDS:-15} "$root/scripts/fuzz.sh" || status=$?
# One closing line with the counts of both runs, after the fuzzing output.
total=0
failed=0
for f in "$log" "$log.sanitize"; do
  [ -f "$f" ] || continue
  t=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$f" | tail -n 1)
  n=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$f" | tail -n 1)
  total=$((total + ${t:-0}))
  failed=$((failed + ${n:-0}))
done
echo "tests: $((total - failed)) passed, $failed failed"
exit "$status"
