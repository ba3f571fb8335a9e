# The session (client and server role) on path 0, and the server-role listener.
mps_library(rodudo_session SOURCES session.cpp session_paths.cpp session_sockets.cpp session_dial.cpp listener.cpp
  PUBLIC_DEPS rodudo_path rodudo_path_control rodudo_path_stats rodudo_path_debug rodudo_scheduler rodudo_sending_pass rodudo_streams rodudo_packer rodudo_send_queue rodudo_ackhandler rodudo_congestion rodudo_config
              rodudo_crypto_setup rodudo_crypto rodudo_conn rodudo_qerr rodudo_socket_manager common_net common_async common)
# The session's datagram flows (session_flows.cpp).
target_sources(rodudo_session PRIVATE session_flows.cpp)
target_link_libraries(rodudo_session PUBLIC rodudo_datagram)
# The parallel dial's coroutines trip g++ 12's allocation pairing check on asio's frame allocator.
set_source_files_properties(session_dial.cpp fuzz/client_session_fuzz.cpp PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
mps_test(rodudo_session_test SOURCES test/session_test.cpp DEPS rodudo_session common_testing_pki OpenSSL::Crypto
  TIMEOUT 600)
mps_test(rodudo_session_flows_test SOURCES test/session_flows_test.cpp DEPS rodudo_session common_testing_pki
  TIMEOUT 300)
mps_test(rodudo_session_flows_multipath_test SOURCES test/session_flows_multipath_test.cpp
  DEPS rodudo_session common_testing_pki TIMEOUT 300)
mps_benchmark(rodudo_session_flows_benchmark SOURCES bench/session_flows_bench.cpp
  DEPS rodudo_session common_testing_pki common_alloc_counter)
mps_benchmark(rodudo_session_benchmark SOURCES bench/session_bench.cpp
  DEPS rodudo_session common_testing_pki common_alloc_counter)
mps_fuzz(rodudo_client_session_fuzz SOURCES fuzz/client_session_fuzz.cpp DEPS rodudo_session
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/client_session_corpus)
mps_test(rodudo_session_multipath_test SOURCES test/session_multipath_test.cpp
  DEPS rodudo_session common_testing_pki OpenSSL::Crypto TIMEOUT 600)
mps_test(rodudo_session_sockets_netns_test SOURCES test/session_sockets_netns_test.cpp
  DEPS rodudo_session common_testing_pki netns_fixture LABELS netns TIMEOUT 120)
mps_test(rodudo_session_wire_test SOURCES test/session_wire_test.cpp DEPS rodudo_session common_testing_pki
  TIMEOUT 300)
mps_test(rodudo_session_settings_test SOURCES test/session_settings_test.cpp
  DEPS rodudo_session common_testing_pki TIMEOUT 120)
