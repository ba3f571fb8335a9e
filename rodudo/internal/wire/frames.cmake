# Frames of the multipath QUIC wire format (namespace rodudo::wire).
mps_library(rodudo_wire_frames
  SOURCES ack_frame.cpp stream_frame.cpp control_frames.cpp path_frames.cpp datagram_flow_frame.cpp
          frame_log.cpp
  PUBLIC_DEPS rodudo_protocol rodudo_utils rodudo_qerr rodudo_wire_pathinfo)

mps_test(rodudo_wire_frames_test
  SOURCES test/ack_frame_test.cpp test/stream_frame_test.cpp test/control_frames_test.cpp
          test/path_frames_test.cpp test/datagram_flow_frame_test.cpp test/frame_log_test.cpp
  DEPS rodudo_wire_frames)

# Every frame parser over a packet payload; CI replays the seed corpus.
mps_fuzz(rodudo_wire_frames_fuzz SOURCES fuzz/frames_fuzz.cpp DEPS rodudo_wire_frames
         CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus_frames)

# Write and parse full packets of STREAM frames and a 255-block ACK, with allocation counts.
mps_benchmark(rodudo_wire_frames_bench SOURCES bench/frames_bench.cpp DEPS rodudo_wire_frames common_alloc_counter)
