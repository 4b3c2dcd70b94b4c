#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, into build-fuzz/) and runs
# each one that fuzz/CMakeLists.txt names for a bounded time (FUZZ_SECONDS, default 20) from the seeds in
# fuzz/corpus/.
# Fails on any crash, hang, leak or sanitizer report and leaves the input
# that caused it in build-fuzz/fuzz-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-20}
build="$root/build-fuzz"
if [ ! -f "$build/build.ninja" ]; then
  (cd "$root" && cmake --preset fuzz >/dev/null)
fi
(cd "$root" && cmake --build --preset fuzz)

# UBSan's own exit would skip libFuzzer's crash dump; an abort reaches it.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-abort_on_error=1:print_stacktrace=1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
# The targets run side by side, one a core at most, and report in order.
jobs=$(nproc)
targets=()
for binary in "$build"/fuzz/*_fuzz; do
  target=$(basename "$binary" _fuzz)
  targets+=("$target")
  mkdir -p "$work/$target"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  # New inputs go to the scratch directory; the seeds stay as they are.
  ( status=0
    "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=16384 -artifact_prefix="$artifacts/$target-" \
      "$work/$target" "$root/fuzz/corpus/$target" >"$work/$target.log" 2>&1 || status=$?
    echo "$status" >"$work/$target.status" ) &
done
wait
failed=0
for target in "${targets[@]}"; do
  if [ "$(cat "$work/$target.status")" != 0 ]; then
    tail -n 40 "$work/$target.log" >&2
    echo "fuzz: $target failed; the input is in $artifacts/" >&2
    failed=1
    continue
  fi
  echo "fuzz: $target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$target.log")"
done
exit "$failed"
