# The library at the root of rodudo (namespace rodudo) comes in parts, each in its own file.
foreach(part packets streams paths scheduling session server pathset)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${part}.cmake)
    include(${part}.cmake)
  endif()
endforeach()
