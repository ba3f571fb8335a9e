# Frames of the multipath QUIC wire format (namespace rodudo::wire).
mps_library(rodudo_wire_frames
  SOURCES ack_frame.cpp
  PUBLIC_DEPS rodudo_protocol rodudo_utils rodudo_qerr)

mps_test(rodudo_wire_frames_test
  SOURCES test/ack_frame_test.cpp
  DEPS rodudo_wire_frames)
