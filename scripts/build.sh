#!/usr/bin/env bash
# Configures and builds into a build folder.
#   scripts/build.sh [--sanitize|--tsan] [--target NAME] [BUILD_DIR]
# --sanitize builds with clang and includes the fuzz targets (fuzz/, all of
# them: --target fuzzers); --target builds only NAME and what it needs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

sanitize=OFF
tsan=OFF
dir=""
target=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=ON ;;
    --tsan) tsan=ON ;;
    --target) target=(--target "$2"); shift ;;
    *) dir="$1" ;;
  esac
  shift
done
if [ -z "$dir" ]; then
  if [ "$sanitize" = ON ]; then dir="$top/build-asan"
  elif [ "$tsan" = ON ]; then dir="$top/build-tsan"
  else dir="$top/build"; fi
fi

# The address-sanitizer build is clang's: it also makes the fuzz targets.
compiler=()
if [ "$sanitize" = ON ]; then
  compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  # A folder made by gcc starts afresh: a changed compiler makes cmake drop
  # the other settings given with it.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
fi

"$top/scripts/deps.sh"
cmake -S "$top" -B "$dir" -G Ninja "${compiler[@]}" -DPELLORIX_SANITIZE="$sanitize" -DPELLORIX_TSAN="$tsan" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${target[@]}"
