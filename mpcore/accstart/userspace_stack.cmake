# The user-space path of the capture stack set-up (userspace_stack.h).
mps_library(mpcore_accstart_userspace SOURCES userspace_stack.cpp PUBLIC_DEPS common_async common)
mps_test(mpcore_accstart_userspace_test SOURCES test/userspace_stack_test.cpp
  DEPS mpcore_accstart_userspace)
