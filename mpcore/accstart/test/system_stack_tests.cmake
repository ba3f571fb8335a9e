# Tests of the kernel-socket path; included from ../system_stack.cmake.
mps_test(mpcore_accstart_system_netns_test SOURCES test/system_stack_netns_test.cpp
  DEPS mpcore_accstart_system mpcore_socks5 mpcore_testing_direct netns_fixture LABELS netns TIMEOUT 240)
target_compile_definitions(mpcore_accstart_system_netns_test PRIVATE
  MPS_CAPTURE_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/test/scripts")
mps_test(mpcore_accstart_system_test SOURCES test/system_stack_test.cpp
  DEPS mpcore_accstart_system mpcore_testing_direct)
