# Small helpers so every folder declares its targets the same way.
#
#   mps_library(name SOURCES a.cpp ... [DEPS x y] [PUBLIC_DEPS p q])
#   mps_test(name SOURCES t.cpp ... [DEPS x] [LABELS l] [TIMEOUT s])
#                                                          -> gtest executable; each case is a CTest test
#   mps_benchmark(name SOURCES b.cpp ... [DEPS x])         -> Google Benchmark program (not a test)
#   mps_fuzz(name SOURCES f.cpp ... [DEPS x] CORPUS dir)   -> fuzz target; replayed over its corpus as a test
#   mps_program(name SOURCES main.cpp ... [DEPS x])        -> shipped executable

set(MPS_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

include(GoogleTest)

function(mps_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${MPS_ROOT})
  target_compile_options(${name} PRIVATE ${MPS_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
endfunction()

function(mps_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${MPS_ROOT})
  target_compile_options(${name} PRIVATE ${MPS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # One CTest test per case, named "<executable>.<Suite>.<Case>" so that a failure names its case
  # and `ctest -R <executable>` still selects the whole executable. The cases are listed when
  # ctest starts (PRE_TEST), not after every link; an executable that is not built shows up as
  # "<executable>_NOT_BUILT". TIMEOUT and LABELS apply to every case.
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

function(mps_benchmark name)
  if(NOT MPS_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${MPS_ROOT})
  target_compile_options(${name} PRIVATE ${MPS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# A fuzz target defines  extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t).
# The ordinary build links it with a replay driver and runs it over CORPUS as a test;
# with MPS_AFL it links the AFL driver instead (see fuzz/README.md).
function(mps_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(MPS_AFL)
    add_executable(${name} ${A_SOURCES} ${MPS_ROOT}/fuzz/afl_driver.cpp ${MPS_ROOT}/fuzz/afl_runtime_shim.cpp)
  else()
    add_executable(${name} ${A_SOURCES} ${MPS_ROOT}/fuzz/replay_driver.cpp)
  endif()
  target_include_directories(${name} PRIVATE ${MPS_ROOT})
  target_compile_options(${name} PRIVATE ${MPS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(NOT MPS_AFL)
    add_test(NAME ${name}_corpus COMMAND ${name} ${A_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()

function(mps_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${MPS_ROOT})
  target_compile_options(${name} PRIVATE ${MPS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# Product version, repository version and build time, stamped at configure time.
function(mps_build_info)
  # Repository version: "git:" and the first 12 hex digits of the source revision.
  execute_process(COMMAND git -C ${MPS_ROOT} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE MPS_GIT_REV OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(MPS_GIT_REV)
    set(MPS_REPO_VERSION "git:${MPS_GIT_REV}")
  else()
    set(MPS_REPO_VERSION "git:unknown")
  endif()
  string(TIMESTAMP MPS_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(MPS_PRODUCT_VERSION "V0.1")
  configure_file(${MPS_ROOT}/common/build_info.cpp.in ${CMAKE_BINARY_DIR}/generated/build_info.cpp @ONLY)
  set(MPS_BUILD_INFO_SOURCE ${CMAKE_BINARY_DIR}/generated/build_info.cpp PARENT_SCOPE)
endfunction()
