#!/usr/bin/env bash
# Cross-builds the programs for the routers and checks the protocol core under emulation.
#
#   scripts/cross-build.sh [--install] [--no-tests] [--ci]
#
#   --install   first install the cross packages (scripts/install-cross-deps.sh; needs root/sudo)
#   --no-tests  only build the programs
#   --ci        the check CI runs: configure and link the five programs for armhf in
#               build/armhf-ci (pathwarden too, though routers run it on arm64) and start each
#               under emulation; nothing else. Fails when one of them no longer links.
#
# Steps (each prints its duration):
#   1. unpack the target packages that have no multiarch form (yaml-cpp) and Google Benchmark
#      into build/cross/root-<arch> (not installed system-wide)
#   2. armhf (32-bit ARMv7): mp-strandway, pathctl, synprobe, dgramprobe, the unit tests of common/
#      and rodudo/, tools/crosscheck (128-bit helper form), bench_congestion_sim -> build/armhf
#   3. run those unit tests under qemu-arm (tests labelled netns are skipped)
#   4. compare the congestion simulator's table on x86_64 and armhf byte for byte
#      (scripts/compare-sim-table.sh)
#   5. arm64 (64-bit ARMv8): pathwarden                                        -> build/arm64
#   6. each program starts under emulation (help or version text)
#   7. stripped sizes and run-time shared libraries of each program -> build/cross/programs.txt
#
# JOBS (default 4) limits parallel compiles and emulated tests; ccache is used when it is installed
# (LAUNCHER names another compiler launcher). MPS_TIME_SCALE (default 4) is how much slower than
# the host the emulated tests are taken to run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

INSTALL=0
TESTS=1
CI=0
for a in "$@"; do
  case "$a" in
    --install) INSTALL=1 ;;
    --no-tests) TESTS=0 ;;
    --ci) CI=1 ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "cross-build: unknown option $a" >&2; exit 2 ;;
  esac
done
JOBS=${JOBS:-4}
CROSS=$ROOT/build/cross
mkdir -p "$CROSS"

step_start=0
step() { step_start=$(date +%s); echo "== $*"; }
step_done() { echo "   ($(( $(date +%s) - step_start ))s)"; }

# Target packages unpacked into a private root instead of being installed: yaml-cpp has no
# multiarch form (its armhf/arm64 -dev package cannot sit beside the host's), and Google
# Benchmark is needed only for the simulator table.
declare -A CROSS_UNPACKED=(
  [armhf]="libyaml-cpp-dev libyaml-cpp0.7 libbenchmark-dev libbenchmark1debian"
  [arm64]="libyaml-cpp-dev libyaml-cpp0.7"
)

launcher=()
if [ -n "${LAUNCHER:-}" ]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$LAUNCHER" -DCMAKE_CXX_COMPILER_LAUNCHER="$LAUNCHER")
elif command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$ROOT")}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

if ((INSTALL)); then
  step "installing cross packages"
  bash scripts/install-cross-deps.sh
  step_done
fi

unpack() {  # arch
  local arch=$1 dir=$CROSS/debs-$1 root=$CROSS/root-$1 p
  mkdir -p "$dir" "$root"
  for p in ${CROSS_UNPACKED[$arch]}; do
    if [ ! -e "$root/.done-$p" ]; then
      (cd "$dir" && rm -f "${p}"_*_"$arch".deb && apt-get download -q "$p:$arch" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
      dpkg-deb -x "$dir"/"${p}"_*_"$arch".deb "$root"
      touch "$root/.done-$p"
    fi
  done
}

configure() {  # arch build-dir benchmarks
  cmake --no-warn-unused-cli -S . -B "$2" -G Ninja --toolchain cmake/toolchains/"$1".cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMPS_SANITIZE=OFF -DMPS_BENCHMARKS="$3" \
    -DMPS_CROSS_EXTRA_ROOT="$CROSS/root-$1" "${launcher[@]}" >"$CROSS/configure-$1.log" \
    || { tail -30 "$CROSS/configure-$1.log"; exit 1; }
}

core_tests() {  # build-dir: the unit-test executables of common/ and rodudo/, and the target checks
  cmake --build "$1" --target help | sed -n 's/^\(\(common\|rodudo\|crosscheck\)_[a-z0-9_]*_\(test\|fuzz\)\):.*/\1/p' | sort -u
}

if ((CI)); then
  step "armhf: unpacking target packages without a multiarch form"
  unpack armhf
  step_done
  step "armhf: configure and link mp-strandway pathwarden pathctl synprobe dgramprobe"
  configure armhf build/armhf-ci OFF
  cmake --build build/armhf-ci -j "$JOBS" --target mp-strandway pathwarden pathctl synprobe dgramprobe
  step_done
  step "armhf: each program starts under emulation"
  for p in mp-strandway:-h pathwarden:-V pathctl:--help synprobe:-h dgramprobe:-h; do
    rc=0
    timeout 60 qemu-arm-static "build/armhf-ci/bin/${p%%:*}" "${p#*:}" >/dev/null 2>&1 || rc=$?
    if ((rc != 0 && rc != 2)); then
      echo "cross-build: ${p%%:*} ${p#*:} exited with $rc under qemu-arm-static" >&2
      exit 1
    fi
  done
  step_done
  exit 0
fi

step "unpacking target packages without a multiarch form"
unpack armhf
unpack arm64
step_done

ARMHF_PROGRAMS=(mp-strandway pathctl synprobe dgramprobe)
ARM64_PROGRAMS=(pathwarden)

step "armhf: configure and build"
configure armhf build/armhf ON
targets=("${ARMHF_PROGRAMS[@]}")
if ((TESTS)); then
  mapfile -t tests < <(core_tests build/armhf)
  targets+=("${tests[@]}" bench_congestion_sim)
fi
cmake --build build/armhf -j "$JOBS" --target "${targets[@]}"
step_done

if ((TESTS)); then
  step "armhf: unit tests of common/ and rodudo/ under qemu-arm"
  # Tests that start a program of the build in a child process (death tests in their re-executing
  # style, the test-PKI command) need the kernel to run ARM executables itself (binfmt_misc with
  # qemu-arm registered, as qemu-user-static's package sets up on a full system, not in a
  # container); without it they are skipped here.
  skip=()
  if ! grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-arm; then
    echo "   no binfmt_misc entry for qemu-arm: skipping tests that execute a child program"
    skip=(-E 'DeathTest|TestPkiCommandTest')
  fi
  # The session tests stretch their waits and timing settings by MPS_TIME_SCALE
  # (common/testing/time_scale.h): the emulated CPU is several times slower than the host's.
  (cd build/armhf && MPS_TIME_SCALE=${MPS_TIME_SCALE:-4} ctest -j "$JOBS" -R '^(common|rodudo|crosscheck)_' \
     -LE netns "${skip[@]}" --output-on-failure --timeout 900)
  step_done

  step "simulator table: x86_64 against armhf"
  bash scripts/compare-sim-table.sh build/armhf/rodudo/testsupport/bench_congestion_sim
  step_done
fi

step "arm64: configure and build"
configure arm64 build/arm64 OFF
cmake --build build/arm64 -j "$JOBS" --target "${ARM64_PROGRAMS[@]}"
step_done

step "programs: start under emulation (help or version text)"
smoke() {  # qemu program args...: must exit by itself with status 0 or 2 (usage), not crash
  local qemu=$1 bin=$2 rc=0
  shift 2
  timeout 60 "$qemu" "$bin" "$@" >/dev/null 2>&1 || rc=$?
  if ((rc != 0 && rc != 2)); then
    echo "cross-build: $(basename "$bin") $* exited with $rc under $qemu" >&2
    exit 1
  fi
  echo "   $(basename "$bin") $*: ok"
}
smoke qemu-arm-static build/armhf/bin/mp-strandway -h
smoke qemu-arm-static build/armhf/bin/pathctl --help
smoke qemu-arm-static build/armhf/bin/synprobe -h
smoke qemu-arm-static build/armhf/bin/dgramprobe -h
smoke qemu-aarch64-static build/arm64/bin/pathwarden -V
step_done

step "programs: stripped size and run-time libraries"
report=$CROSS/programs.txt
: >"$report"
describe() {  # triple arch program-path
  local triple=$1 arch=$2 bin=$3 name stripped size libs
  name=$(basename "$bin")
  stripped=$CROSS/$name.$arch.stripped
  "$triple"-strip -o "$stripped" "$bin"
  size=$(stat -c %s "$stripped")
  libs=$("$triple"-readelf -d "$stripped" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ')
  printf '%-13s %-6s %8d KiB  %s\n' "$name" "$arch" $(( (size + 1023) / 1024 )) "${libs:-static}" | tee -a "$report"
}
for p in "${ARMHF_PROGRAMS[@]}"; do describe arm-linux-gnueabihf armhf "build/armhf/bin/$p"; done
for p in "${ARM64_PROGRAMS[@]}"; do describe aarch64-linux-gnu arm64 "build/arm64/bin/$p"; done
step_done
