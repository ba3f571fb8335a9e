# The connection layer at the root of rodudo: configuration, UDP connection wrapper, pools,
# packer and unpacker, datagram flows.
mps_library(rodudo_config SOURCES config.cpp PUBLIC_DEPS rodudo_handshake rodudo_protocol common)
mps_library(rodudo_conn SOURCES buffer_pool.cpp udp_conn.cpp PUBLIC_DEPS common_conn rodudo_protocol common)
mps_library(rodudo_datagram SOURCES datagram_reassembly.cpp datagram_flow.cpp datagram_flows_map.cpp
  PUBLIC_DEPS rodudo_conn rodudo_wire_frames rodudo_utils rodudo_qerr common_async common)

mps_library(rodudo_packer SOURCES packet_packer.cpp packet_unpacker.cpp
  PUBLIC_DEPS rodudo_conn rodudo_crypto_setup rodudo_wire_frames rodudo_wire_header rodudo_qerr common)
mps_test(rodudo_packer_test SOURCES test/packet_packer_test.cpp test/packet_roundtrip_test.cpp
  test/packer_paths_frame_test.cpp
  DEPS rodudo_packer rodudo_crypto common_testing_pki)
mps_fuzz(rodudo_unpacker_fuzz SOURCES fuzz/unpacker_fuzz.cpp DEPS rodudo_packer rodudo_crypto
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/unpacker_corpus)

mps_test(rodudo_conn_layer_test
  SOURCES test/config_test.cpp test/buffer_pool_test.cpp test/udp_conn_test.cpp test/datagram_reassembly_test.cpp
          test/datagram_flow_test.cpp
  DEPS rodudo_config rodudo_conn rodudo_datagram)
mps_fuzz(rodudo_datagram_sorter_fuzz SOURCES fuzz/datagram_sorter_fuzz.cpp DEPS rodudo_datagram
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/datagram_sorter_corpus)
mps_benchmark(rodudo_packer_benchmark SOURCES bench/packer_bench.cpp DEPS rodudo_packer rodudo_datagram rodudo_crypto rodudo_streams
  common_alloc_counter)
