# The path set at the root of rodudo: path health and pings, the path manager, the session-side
# path lifecycle and control packets, statistics samples and debug text. Sans-I/O units.
mps_library(rodudo_path_health SOURCES path_health.cpp
  PUBLIC_DEPS rodudo_congestion rodudo_handshake rodudo_wire_frames common)
mps_test(rodudo_path_health_test SOURCES test/path_health_test.cpp DEPS rodudo_path_health)
mps_library(rodudo_path_manager SOURCES path_manager.cpp
  PUBLIC_DEPS rodudo_config rodudo_wire_frames common_conn common)
mps_test(rodudo_path_manager_test SOURCES test/path_manager_test.cpp DEPS rodudo_path_manager)
mps_library(rodudo_path_control SOURCES path_control.cpp
  PUBLIC_DEPS rodudo_path_health rodudo_path_manager rodudo_ackhandler rodudo_wire_frames common)
mps_test(rodudo_path_control_test SOURCES test/path_control_test.cpp DEPS rodudo_path_control rodudo_redundant_write)
mps_library(rodudo_path_stats SOURCES path_stats.cpp
  PUBLIC_DEPS rodudo_config rodudo_ackhandler common_conn common)
mps_test(rodudo_path_stats_test SOURCES test/path_stats_test.cpp DEPS rodudo_path_stats)
mps_library(rodudo_path_debug SOURCES path_debug.cpp
  PUBLIC_DEPS rodudo_ackhandler rodudo_congestion common)
mps_test(rodudo_path_debug_test SOURCES test/path_debug_test.cpp DEPS rodudo_path_debug)
mps_test(rodudo_path_lifecycle_test SOURCES test/path_lifecycle_test.cpp
  DEPS rodudo_path_control rodudo_path_stats)
