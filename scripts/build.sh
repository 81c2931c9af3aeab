#!/usr/bin/env bash
# Configures and builds into a build folder.
#   scripts/build.sh [--sanitize|--tsan] [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

sanitize=OFF
tsan=OFF
dir=""
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=ON ;;
    --tsan) tsan=ON ;;
    *) dir="$a" ;;
  esac
done
if [ -z "$dir" ]; then
  if [ "$sanitize" = ON ]; then dir="$top/build-asan"
  elif [ "$tsan" = ON ]; then dir="$top/build-tsan"
  else dir="$top/build"; fi
fi

"$top/scripts/deps.sh"
cmake -S "$top" -B "$dir" -G Ninja -DPELLORIX_SANITIZE="$sanitize" -DPELLORIX_TSAN="$tsan" >/dev/null
cmake --build "$dir" -j "$(nproc)"
