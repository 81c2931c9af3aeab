#!/usr/bin/env bash
# Configures and builds into a build folder.
#   scripts/build.sh [--sanitize] [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

sanitize=OFF
dir=""
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=ON ;;
    *) dir="$a" ;;
  esac
done
if [ -z "$dir" ]; then
  if [ "$sanitize" = ON ]; then dir="$top/build-asan"; else dir="$top/build"; fi
fi

"$top/scripts/deps.sh"
cmake -S "$top" -B "$dir" -G Ninja -DPELLORIX_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$(nproc)"
