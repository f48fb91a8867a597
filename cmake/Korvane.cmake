# Helpers that every module folder uses. A module is one static library made of
# every .cpp below its folder; headers are included from the project root,
# e.g. #include "Platform/Dispatch/DispatchQueue.hpp".

# korvane_library(<target> [DEPS <public deps>...] [PRIVATE_DEPS <deps>...])
function(korvane_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    add_library(${target} STATIC ${_sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# korvane_test(<target> [DEPS <deps>...]): one GoogleTest program of every .cpp
# in the calling folder (not recursive), each test case run by CTest on its own.
function(korvane_test target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT KORVANE_TESTS)
    return()
  endif()
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${target} ${_sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "KORVANE_BUILD_DIR=${PROJECT_BINARY_DIR}\\;KORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# korvane_fuzzer(<target> SOURCES <file>... [DEPS <deps>...]): a libFuzzer
# program, built only with KORVANE_FUZZ; scripts/test runs each briefly.
function(korvane_fuzzer target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KORVANE_FUZZ)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${target})
  set_property(GLOBAL APPEND PROPERTY KORVANE_FUZZERS ${target})
endfunction()

# korvane_benchmark(<target> SOURCES <file>... [DEPS <deps>...])
function(korvane_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
