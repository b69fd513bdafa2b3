#!/usr/bin/env bash
# Configures and builds into build/ (or $JEX_BUILD_DIR) with Ninja.
# JEX_SANITIZE=address|thread builds a sanitizer build beside it, in the same
# folder name with -asan or -tsan appended.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${JEX_BUILD_DIR:-$top/build}"
case "${JEX_SANITIZE:-}" in
  "") ;;
  address) build="$build-asan" ;;
  thread) build="$build-tsan" ;;
  *) echo "build: JEX_SANITIZE must be address or thread" >&2; exit 2 ;;
esac
jobs="${JEX_JOBS:-$(nproc)}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DJEX_SANITIZE="${JEX_SANITIZE:-}" >/dev/null
fi
cmake --build "$build" -j "$jobs"
