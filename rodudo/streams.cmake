# Reliable streams: the stream frame sorter, the stream, the streams map and the stream framer.
mps_library(rodudo_streams SOURCES stream_frame_sorter.cpp stream.cpp streams_map.cpp stream_framer.cpp
  PUBLIC_DEPS rodudo_packer rodudo_redundant_write rodudo_datagram rodudo_flowcontrol rodudo_wire_frames rodudo_utils rodudo_qerr
              common_conn common_async common)
mps_test(rodudo_streams_test
  SOURCES test/stream_frame_sorter_test.cpp test/stream_test.cpp test/streams_map_test.cpp test/stream_framer_test.cpp
          test/framer_paths_view_test.cpp
  DEPS rodudo_streams)
mps_fuzz(rodudo_stream_sorter_fuzz SOURCES fuzz/stream_sorter_fuzz.cpp DEPS rodudo_streams
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/stream_sorter_corpus)
mps_test(rodudo_stream_transfer_test SOURCES test/stream_transfer_test.cpp DEPS rodudo_streams OpenSSL::Crypto)
mps_benchmark(rodudo_stream_benchmark SOURCES bench/stream_bench.cpp DEPS rodudo_streams common_alloc_counter)
mps_test(rodudo_frame_recycling_test SOURCES test/frame_recycling_test.cpp
  DEPS rodudo_streams rodudo_ackhandler OpenSSL::Crypto)
