# 64-bit ARMv8 (Debian arm64): pathwarden.
#   cmake -S . -B build/arm64 -G Ninja --toolchain cmake/toolchains/arm64.cmake
# Needs scripts/install-deps.sh --cross (or scripts/cross-build.sh --install).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MPS_CROSS_TRIPLE aarch64-linux-gnu)
set(MPS_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
