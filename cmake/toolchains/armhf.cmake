# 32-bit ARMv7 hard-float (Debian armhf): mp-strandway, pathctl, synprobe, dgramprobe.
#   cmake -S . -B build/armhf -G Ninja --toolchain cmake/toolchains/armhf.cmake
# Needs scripts/install-deps.sh --cross (or scripts/cross-build.sh --install).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MPS_CROSS_TRIPLE arm-linux-gnueabihf)
set(MPS_CROSS_QEMU qemu-arm-static)
# 64-bit file offsets and directory cookies: without them readdir() fails with EOVERFLOW on
# file systems that hand out 64-bit directory offsets (ext4 seen from a 64-bit kernel), and the
# log clean-up would then find no backups. time_t stays 32 bits: Debian 12's armhf libraries
# take the 32-bit form.
set(CMAKE_C_FLAGS_INIT -D_FILE_OFFSET_BITS=64)
# GCC notes every std::vector iterator passed by value that the ARM ABI changed in GCC 7.1;
# everything here is built by one compiler, so the note is noise.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
