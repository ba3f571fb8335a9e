#!/usr/bin/env bash
# Builds the programs (optimised, no sanitizers) into build/release/bin and runs the main job.
#
#   bash scripts/run.sh                  the demo: two shaped links (50 Mbit/s at 20 and 60 ms),
#                                        mpgateway and mp-strandway (capturing through its
#                                        TUN), a 20 s bonding download with per-path
#                                        throughput every second, wlan0
#                                        blackholed from 5 s to 10 s, the plot in demo/demo.png
#                                        (as root: it makes its own network namespaces)
#   bash scripts/run.sh PROGRAM [ARGS]   runs one program of build/release/bin with ARGS
#
# It builds only the programs and the tools the demo uses, not the test and benchmark
# executables. MPS_JOBS caps the parallel compiles (default: the number of cores). The first
# build took 13 minutes with 16 jobs on a busy 16-core machine; later runs rebuild only what
# changed.
set -euo pipefail
cd "$(dirname "$0")/.."

PROGRAMS=(mp-strandway pathwarden pathctl synprobe dgramprobe mpgateway)
DEMO_TOOLS=(linkemu mps-testpki mpbench-relay mpbench-load)

jobs=${MPS_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "run.sh: MPS_JOBS must be a positive number, not \"$jobs\"" >&2
  exit 2
fi

bash scripts/install-deps.sh
BUILD=build/release
# Configure once: configuring stamps the build time, which would relink everything each run.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMPS_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$jobs" --target "${PROGRAMS[@]}" "${DEMO_TOOLS[@]}"

prog=${1:-}
if [ -z "$prog" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: the demo makes network namespaces: run it as root (sudo bash scripts/run.sh)" >&2
    exit 1
  fi
  exec python3 tools/mpbench/mpbench.py --bindir "$BUILD/bin" --out demo --demo
fi
if [ -x "$BUILD/bin/$prog" ] && [[ "$prog" != */* ]]; then
  shift
  exec "$BUILD/bin/$prog" "$@"
fi
echo "run.sh: no program \"$prog\" in $BUILD/bin; the programs are:" >&2
(cd "$BUILD/bin" && ls -1 "${PROGRAMS[@]}" "${DEMO_TOOLS[@]}" 2>/dev/null | sed 's/^/  /') >&2
echo "usage: bash scripts/run.sh [PROGRAM [ARGS...]]" >&2
exit 2
