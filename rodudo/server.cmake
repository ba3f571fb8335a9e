# The server role's path decisions and its replies without a session (version negotiation,
# public reset limit); part of the session library, beside the listener.
target_sources(rodudo_session PRIVATE server_paths.cpp server_replies.cpp)
mps_test(rodudo_server_paths_test SOURCES test/server_paths_test.cpp test/server_redundant_paths_test.cpp
  DEPS rodudo_session)
mps_test(rodudo_listener_test SOURCES test/listener_test.cpp DEPS rodudo_session common_testing_pki)
mps_fuzz(rodudo_listener_fuzz SOURCES fuzz/listener_fuzz.cpp DEPS rodudo_session common_testing_pki
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/listener_corpus)
