# 32-bit ARMv7 hard-float (Debian armhf): mp-strandway, pathctl, synprobe, dgramprobe.
#   cmake -S . -B build/armhf -G Ninja --toolchain cmake/toolchains/armhf.cmake
# Needs scripts/install-deps.sh --cross (or scripts/cross-build.sh --install).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MPS_CROSS_TRIPLE arm-linux-gnueabihf)
set(MPS_CROSS_QEMU qemu-arm-static)
# GCC notes every std::vector iterator passed by value that the ARM ABI changed in GCC 7.1;
# everything here is built by one compiler, so the note is noise.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
