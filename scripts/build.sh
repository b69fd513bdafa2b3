#!/usr/bin/env bash
# Configures and builds into build/ (or $JEX_BUILD_DIR) with Ninja.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${JEX_BUILD_DIR:-$top/build}"
jobs="${JEX_JOBS:-$(nproc)}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$jobs"
