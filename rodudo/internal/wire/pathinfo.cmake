# PATH_INFO bodies over the typed-value codec (namespace rodudo::wire).
mps_library(rodudo_wire_pathinfo
  SOURCES path_info_body.cpp
  PUBLIC_DEPS common_typedvalue rodudo_protocol rodudo_utils)
# The frame-level helpers appear once the frames library carries PATH_INFO.
if(TARGET rodudo_wire_frames AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/path_frames.h)
  target_link_libraries(rodudo_wire_pathinfo PUBLIC rodudo_wire_frames)
  target_compile_definitions(rodudo_wire_pathinfo PUBLIC MPS_WIRE_HAVE_PATH_FRAMES=1)
endif()

mps_test(rodudo_wire_pathinfo_test SOURCES test/path_info_body_test.cpp DEPS rodudo_wire_pathinfo)

mps_fuzz(rodudo_wire_pathinfo_fuzz SOURCES fuzz/path_info_body_fuzz.cpp DEPS rodudo_wire_pathinfo
         CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/path_info_body_corpus)
