# The kernel-socket path of the capture stack set-up (system_stack.h).
mps_library(mpcore_accstart_system SOURCES system_stack.cpp PUBLIC_DEPS mpcore_tun)
# g++ 12 reports the frames of some coroutines as mismatched new/delete (a false positive).
target_compile_options(mpcore_accstart_system PRIVATE -Wno-mismatched-new-delete)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test/system_stack_tests.cmake)
  include(${CMAKE_CURRENT_SOURCE_DIR}/test/system_stack_tests.cmake)
endif()

mps_benchmark(mpcore_capture_benchmark SOURCES bench/capture_benchmark.cpp
  DEPS mpcore_accstart_system mpcore_testing_direct netns_fixture)
