# Public header and public reset.
mps_library(rodudo_wire_header SOURCES public_header.cpp public_reset.cpp
            PUBLIC_DEPS rodudo_utils rodudo_protocol rodudo_qerr common DEPS rodudo_handshake_message)
mps_test(rodudo_public_header_test SOURCES test/public_header_test.cpp test/public_reset_test.cpp
         DEPS rodudo_wire_header)
mps_fuzz(rodudo_public_header_fuzz SOURCES fuzz/public_header_fuzz.cpp DEPS rodudo_wire_header
         CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus_public_header)
