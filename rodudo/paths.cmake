# Paths at the root of rodudo: the path timer, send queue, socket manager and network monitor.
mps_library(rodudo_path_timer SOURCES path_timer.cpp PUBLIC_DEPS rodudo_timer common)
mps_library(rodudo_send_queue SOURCES send_queue.cpp PUBLIC_DEPS rodudo_conn common_async common)
mps_test(rodudo_paths_test SOURCES test/path_timer_test.cpp test/send_queue_test.cpp
  DEPS rodudo_path_timer rodudo_send_queue)

mps_library(rodudo_socket_manager SOURCES network_monitor.cpp socket_manager.cpp
  PUBLIC_DEPS rodudo_conn common_net common_net_events common_async common)
mps_test(rodudo_socket_manager_test SOURCES test/network_monitor_test.cpp test/socket_manager_test.cpp
  DEPS rodudo_socket_manager)

mps_library(rodudo_path SOURCES path.cpp
  PUBLIC_DEPS rodudo_path_timer rodudo_send_queue rodudo_packer rodudo_ackhandler rodudo_congestion rodudo_qerr common)
mps_test(rodudo_path_test SOURCES test/path_test.cpp DEPS rodudo_path)
mps_test(rodudo_socket_manager_netns_test SOURCES test/socket_manager_netns_test.cpp
  DEPS rodudo_socket_manager rodudo_send_queue netns_fixture LABELS netns)
mps_benchmark(rodudo_paths_benchmark SOURCES bench/paths_bench.cpp
  DEPS rodudo_socket_manager rodudo_send_queue netns_fixture)
