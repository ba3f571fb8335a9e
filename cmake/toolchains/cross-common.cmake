# Shared part of the Debian multiarch cross toolchains; included by armhf.cmake and arm64.cmake
# after they set MPS_CROSS_TRIPLE (GNU triple, also the multiarch directory name) and
# CMAKE_SYSTEM_PROCESSOR.
#
# Libraries come from the target architecture's Debian -dev packages (dpkg --add-architecture),
# which install into /usr/lib/<triple> and share /usr/include with the host. A package that has
# no multiarch form is unpacked by scripts/cross-build.sh into an extra root, named by
# MPS_CROSS_EXTRA_ROOT (cache variable or environment), which is searched as well.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${MPS_CROSS_TRIPLE})

# g++ 12 inlines the coroutine frames of Asio differently for ARM and then reports the frame's own
# operator delete as mismatched with its operator new (a false positive of that compiler version).
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-mismatched-new-delete")

set(CMAKE_C_COMPILER ${MPS_CROSS_TRIPLE}-gcc-12)
set(CMAKE_CXX_COMPILER ${MPS_CROSS_TRIPLE}-g++-12)

if(NOT MPS_CROSS_EXTRA_ROOT AND DEFINED ENV{MPS_CROSS_EXTRA_ROOT})
  set(MPS_CROSS_EXTRA_ROOT $ENV{MPS_CROSS_EXTRA_ROOT})
endif()
set(MPS_CROSS_EXTRA_ROOT "${MPS_CROSS_EXTRA_ROOT}" CACHE PATH "Unpacked target packages without a multiarch form")
# try_compile projects see the same variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MPS_CROSS_EXTRA_ROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${MPS_CROSS_TRIPLE} /)
if(MPS_CROSS_EXTRA_ROOT)
  # The extra root comes first so its config files win over nothing else (the host has none).
  list(PREPEND CMAKE_FIND_ROOT_PATH ${MPS_CROSS_EXTRA_ROOT})
  include_directories(SYSTEM ${MPS_CROSS_EXTRA_ROOT}/usr/include)
endif()
# Build tools (protoc, grpc_cpp_plugin) run on the host; libraries and headers are the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's .pc files (and the architecture-independent ones).
set(_mps_pc /usr/lib/${MPS_CROSS_TRIPLE}/pkgconfig /usr/share/pkgconfig)
if(MPS_CROSS_EXTRA_ROOT)
  list(PREPEND _mps_pc ${MPS_CROSS_EXTRA_ROOT}/usr/lib/${MPS_CROSS_TRIPLE}/pkgconfig)
endif()
string(REPLACE ";" ":" _mps_pc "${_mps_pc}")
set(ENV{PKG_CONFIG_LIBDIR} "${_mps_pc}")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and the test discovery of gtest_discover_tests) run under user-mode emulation.
find_program(MPS_QEMU ${MPS_CROSS_QEMU} PATHS /usr/bin NO_CMAKE_FIND_ROOT_PATH)
# The target's dynamic loader and libc come from libc6:<arch> (multiarch), so no -L prefix is needed;
# shared libraries of the extra root are found through LD_LIBRARY_PATH inside the emulated process.
if(MPS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MPS_QEMU})
  if(MPS_CROSS_EXTRA_ROOT)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${MPS_CROSS_EXTRA_ROOT}/usr/lib/${MPS_CROSS_TRIPLE})
  endif()
endif()
