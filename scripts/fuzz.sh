#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp, clang with the address and
# undefined-behaviour sanitizers) in build-asan/ and runs each one for a
# fixed time from its seed corpus (fuzz/corpus/NAME/). Any finding fails.
#   scripts/fuzz.sh [--seconds N]   N seconds per target (default 10)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

seconds=10
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    *) echo "usage: $0 [--seconds N]" >&2; exit 2 ;;
  esac
done

# The targets come with the address-sanitizer build (up to date after
# scripts/test.sh --sanitize).
dir="$top/build-asan"
"$top/scripts/build.sh" --sanitize --target fuzzers "$dir"

export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# The seeds stay as they are: each run grows a corpus of its own. One target
# per processor at a time (each is one process); each still gets its seconds.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_target() {
  local name=$1 status=0
  mkdir -p "$work/$name" "$work/$name.findings"
  "$dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$work/$name.findings/" \
    "$work/$name" "$top/fuzz/corpus/$name" 2>"$work/$name.log" || status=$?
  echo "$status" >"$work/$name.status"
}
names=()
for source in "$top"/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  names+=("$name")
  while [ "$(jobs -pr | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  run_target "$name" &
done
wait

failed=()
for name in "${names[@]}"; do
  echo "== $name (${seconds}s)"
  if [ "$(cat "$work/$name.status")" != 0 ]; then
    tail -n 60 "$work/$name.log"
    for finding in "$work/$name.findings"/*; do
      [ -f "$finding" ] && { echo "-- finding $finding (base64):"; base64 "$finding" | head -c 4000; echo; }
    done
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/$name.log" | tail -n 2 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: no findings"
