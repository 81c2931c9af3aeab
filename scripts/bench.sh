#!/usr/bin/env bash
# Runs the benchmarks (bench/) and prints one table of ratios, every pair
# measured side by side in the same run. Timings depend on the machine and its
# load: compare the ratios, not the absolute numbers.
#   scripts/bench.sh [--quick] [--no-daemon] [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

quick=0
daemon=1
dir="$top/build"
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    --no-daemon) daemon=0 ;;
    -*) echo "usage: $0 [--quick] [--no-daemon] [BUILD_DIR]" >&2; exit 2 ;;
    *) dir="$a" ;;
  esac
done

"$top/scripts/build.sh" "$dir" >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
repetitions=3
[ $quick -eq 1 ] && repetitions=1
common=(--benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true --benchmark_format=json)

echo "benchmarks: JSON" >&2
"$dir/json_bench" "${common[@]}" >"$out/json.json"
echo "benchmarks: log" >&2
"$dir/log_bench" "${common[@]}" >"$out/log.json"
if [ $daemon -eq 1 ]; then
  echo "benchmarks: daemon" >&2
  "$top/bench/daemon-bench.sh" "$dir" "$out/daemon.txt" $([ $quick -eq 1 ] && echo --quick)
fi

python3 "$top/bench/table.py" "$out"
