#!/usr/bin/env bash
# Installs the Debian packages one use of the tree needs. Idempotent: does
# nothing when every package is already installed.
#   scripts/deps.sh release   building and running the executable (./run.sh)
#   scripts/deps.sh [test]    that, and the tests, benchmarks and fuzzers
#                             (scripts/build.sh, scripts/test.sh)
set -euo pipefail
release=(
  cmake ninja-build g++ pkg-config
  libsqlite3-dev nlohmann-json3-dev libcli11-dev libre2-dev libssl-dev libzip-dev
  # What the program runs or reads at run time.
  git bubblewrap ca-certificates
)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev sqlite3
  # The fuzzers link clang's libFuzzer runtime.
  clang libclang-rt-14-dev
  ccache
  # The layer checks link with it: a tenth of the time and memory of ld.bfd.
  lld
  # The layer check of the tests.
  python3
  # A benchmark's peak-memory reading of each program it compares.
  time
)
case "${1:-test}" in
  release) packages=("${release[@]}") ;;
  test) packages=("${release[@]}" "${test[@]}") ;;
  *) echo "usage: $0 [release|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
