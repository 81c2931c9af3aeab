#!/usr/bin/env bash
# Builds and runs the tests.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/
# ctest runs as many tests at a time as there are processors, at least 4;
# PELLORIX_TEST_JOBS=N sets the number.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

sanitize=""
dir="$top/build"
if [ "${1:-}" = "--sanitize" ]; then
  sanitize="--sanitize"
  dir="$top/build-asan"
elif [ "${1:-}" = "--tsan" ]; then
  sanitize="--tsan"
  dir="$top/build-tsan"
fi

"$top/scripts/build.sh" $sanitize "$dir"

# Any sanitizer report fails the run.
export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# The tests mostly wait (test beds, daemons, time-outs): on two processors two
# at a time left them two-thirds idle. Every test is its own process.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
jobs=${PELLORIX_TEST_JOBS:-$jobs}

cd "$dir"
ctest --output-on-failure -j "$jobs"
