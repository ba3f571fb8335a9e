# The "userspace" TunstackStarter (userspace_starter.h) and its namespace test.
mps_library(mpcore_accstart_userspace_starter SOURCES userspace_starter.cpp
  PUBLIC_DEPS mpcore_accstart_userspace mpcore_accstart_system tunstack_lwip tunstack_core)
target_compile_options(mpcore_accstart_userspace_starter PRIVATE -Wno-mismatched-new-delete)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test/userspace_starter_netns_test.cpp)
  mps_test(mpcore_accstart_userspace_netns_test SOURCES test/userspace_starter_netns_test.cpp
    DEPS mpcore_accstart_userspace_starter mpcore_multipath_client mpcore_testing_direct netns_fixture LABELS netns TIMEOUT 120)
  target_compile_definitions(mpcore_accstart_userspace_netns_test PRIVATE
    MPS_CAPTURE_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/test/scripts")
  target_compile_options(mpcore_accstart_userspace_netns_test PRIVATE -Wno-mismatched-new-delete)
endif()
