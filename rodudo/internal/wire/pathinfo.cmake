# PATH_INFO bodies over the typed-value codec (namespace rodudo::wire).
mps_library(rodudo_wire_pathinfo
  SOURCES path_info_body.cpp
  PUBLIC_DEPS common_typedvalue rodudo_protocol rodudo_utils)
# The frames library (frames.cmake) links this one: PATH_INFO frames carry the body record.

mps_test(rodudo_wire_pathinfo_test SOURCES test/path_info_body_test.cpp DEPS rodudo_wire_pathinfo rodudo_wire_frames)

mps_fuzz(rodudo_wire_pathinfo_fuzz SOURCES fuzz/path_info_body_fuzz.cpp DEPS rodudo_wire_pathinfo
         CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/path_info_body_corpus)
