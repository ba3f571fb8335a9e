#!/usr/bin/env bash
# Compares the congestion simulator's table (every controller on the standard links) computed on
# this x86_64 machine with the one computed by an armhf build under qemu-arm; they must match byte
# for byte (32-bit float arithmetic, -ffp-contract=off and the portable 128-bit helper make the
# controllers' results independent of the target).
#
#   scripts/compare-sim-table.sh [armhf-bench_congestion_sim]
#
# The armhf program defaults to build/armhf/rodudo/testsupport/bench_congestion_sim (built by
# scripts/cross-build.sh). The x86_64 program is built in build/host-table (no sanitizers).
# Both tables are kept in build/cross/ for inspection. Exit status 0 only when they are identical.
set -euo pipefail
cd "$(dirname "$0")/.."
ARM_BIN=${1:-build/armhf/rodudo/testsupport/bench_congestion_sim}
OUT=build/cross
mkdir -p "$OUT"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f build/host-table/build.ninja ]; then
  cmake -S . -B build/host-table -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMPS_SANITIZE=OFF \
    -DMPS_BENCHMARKS=ON "${launcher[@]}" >"$OUT/configure-host-table.log"
fi
cmake --build build/host-table -j "${JOBS:-4}" --target bench_congestion_sim

build/host-table/rodudo/testsupport/bench_congestion_sim --table_only >"$OUT/sim-table.x86_64.txt"
qemu-arm-static -E LD_LIBRARY_PATH="$PWD/$OUT/root-armhf/usr/lib/arm-linux-gnueabihf" \
  "$ARM_BIN" --table_only >"$OUT/sim-table.armhf.txt"

if cmp -s "$OUT/sim-table.x86_64.txt" "$OUT/sim-table.armhf.txt"; then
  echo "simulator table: identical on x86_64 and armhf ($(wc -l <"$OUT/sim-table.x86_64.txt") lines, $(wc -c <"$OUT/sim-table.x86_64.txt") bytes)"
else
  echo "simulator table: x86_64 and armhf differ" >&2
  diff -u "$OUT/sim-table.x86_64.txt" "$OUT/sim-table.armhf.txt" >&2 || true
  exit 1
fi
