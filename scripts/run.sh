#!/usr/bin/env bash
# Builds the shipped programs (optimised, no sanitizers) into build/release/bin and runs the
# main job. Arguments are passed to the program; see README.md for what runs today.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD=build/release
# Configure once: configuring stamps the build time, which would relink everything each run.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMPS_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$(nproc)"

prog=${1:-}
if [ -n "$prog" ] && [ -x "$BUILD/bin/$prog" ]; then
  shift
  exec "$BUILD/bin/$prog" "$@"
fi
echo "built programs in $BUILD/bin:"
ls -1 "$BUILD/bin" 2>/dev/null || echo "  (none yet)"
echo "usage: scripts/run.sh PROGRAM [ARGS...]"
