# Helpers that every module folder uses. A module is one static library made of
# every .cpp below its folder; headers are included from the project root,
# e.g. #include "Platform/Dispatch/DispatchQueue.hpp".

# The modules from the bottom up. A module includes headers of its own and of
# the modules it links, all of them earlier in this list, and links exactly the
# modules it includes; every build checks this (cmake/CheckModuleIncludes.cmake)
# and fails on an upward or unlinked include. A new module folder takes its
# place here: the SDK's subsystems follow their build order (core, hub, offline
# diarization, transducer, batch transcription, vocabulary, voice activity,
# streaming diarization, neural diarization, streaming recognition,
# multilingual recognition, other recognisers, audio language model).
set(KORVANE_MODULE_ORDER
  Platform/BLAS
  Platform/System
  Platform/Dispatch
  Platform/Log
  Platform/Json
  Platform/Unicode
  Platform/Media
  Platform/CoreMedia
  Platform/HAL
  Platform/ML
  SonvexAudio/Core
  SonvexAudio/Hub
  SonvexAudio/OfflineDiarization
  SonvexAudio/StreamingDiarization
  SonvexAudio/ChunkedDiarization
  SonvexAudio/Transducer
  SonvexAudio/BatchTranscription
  SonvexAudio/Vocabulary
  SonvexAudio/VoiceActivity
  SonvexAudio/NeuralDiarization
  SonvexAudio/StreamingRecognition
  SonvexAudio/MultilingualRecognition
  SonvexAudio/OtherRecognition
  SonvexAudio/AudioLanguageModel
  KorvaneAudioKit
  KorvaneAudio
  KorvaneVoiceKit
  KorvaneVoice
  Tools/ModelWeights
  Tools/DiarizerModels
  Tools/VadModels
  Tools/ToneSpeech
  Tools/AudioLanguageModels
)

# korvane_module(<target>): puts the calling folder's target under the module
# check. korvane_library does this itself; folders that build their target by
# hand call it.
function(korvane_module target)
  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT _folder IN_LIST KORVANE_MODULE_ORDER)
    message(FATAL_ERROR "${_folder} is not in KORVANE_MODULE_ORDER (cmake/Korvane.cmake); give it its place there")
  endif()
  set_target_properties(${target} PROPERTIES KORVANE_MODULE_FOLDER ${_folder})
  set_property(GLOBAL APPEND PROPERTY KORVANE_MODULE_TARGETS ${target})
endfunction()

# korvane_check_modules(): called once after every folder is configured. Gives
# each module a build step that checks its include lines against the order
# and its links, rerun whenever one of its sources changes.
function(korvane_check_modules)
  get_property(_targets GLOBAL PROPERTY KORVANE_MODULE_TARGETS)
  set(_placed)
  foreach(_target IN LISTS _targets)
    get_target_property(_folder ${_target} KORVANE_MODULE_FOLDER)
    list(APPEND _placed ${_folder})
  endforeach()
  foreach(_folder IN LISTS KORVANE_MODULE_ORDER)
    if(NOT _folder IN_LIST _placed)
      message(FATAL_ERROR "KORVANE_MODULE_ORDER names ${_folder}, which builds no module")
    endif()
  endforeach()
  list(JOIN KORVANE_MODULE_ORDER "|" _order)
  foreach(_target IN LISTS _targets)
    get_target_property(_folder ${_target} KORVANE_MODULE_FOLDER)
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_deps ${_target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(_deps ${_target} LINK_LIBRARIES)
    endif()
    set(_links)
    foreach(_dep IN LISTS _deps)
      if(TARGET ${_dep})
        get_target_property(_dep_folder ${_dep} KORVANE_MODULE_FOLDER)
        if(_dep_folder)
          list(APPEND _links ${_dep_folder})
        endif()
      endif()
    endforeach()
    list(JOIN _links "|" _links)
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${_folder}/*.hpp ${PROJECT_SOURCE_DIR}/${_folder}/*.cpp ${PROJECT_SOURCE_DIR}/${_folder}/*.h)
    set(_stamp ${PROJECT_BINARY_DIR}/module-includes/${_target}.checked)
    add_custom_command(
      OUTPUT ${_stamp}
      COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DMODULE=${_folder} -DORDER=${_order}
              -DLINKS=${_links} -DSTAMP=${_stamp} -P ${PROJECT_SOURCE_DIR}/cmake/CheckModuleIncludes.cmake
      DEPENDS ${_sources} ${PROJECT_SOURCE_DIR}/cmake/CheckModuleIncludes.cmake ${PROJECT_SOURCE_DIR}/cmake/Korvane.cmake
      COMMENT "Checking the includes of ${_folder}"
      VERBATIM)
    add_custom_target(${_target}-includes DEPENDS ${_stamp})
    add_dependencies(${_target} ${_target}-includes)
  endforeach()
endfunction()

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
  # Test fixtures sit above every module and are not checked.
  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT _folder MATCHES "^Tests/")
    korvane_module(${target})
  endif()
endfunction()

# korvane_test_compile_options(<target>): the optimisation level of test
# sources alone (KORVANE_TEST_OPTIMIZE, e.g. -O1; empty keeps the build
# type's). The libraries and programs under test keep the build type's flags:
# a cheaper level here only spares the optimiser the large test bodies.
function(korvane_test_compile_options target)
  if(KORVANE_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${KORVANE_TEST_OPTIMIZE})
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
  korvane_test_compile_options(${target})
  if(KORVANE_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM KorvaneTestHeaders)
  endif()
  if(KORVANE_TEST_PER_SUITE)
    korvane_test_suites(${target})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES ENVIRONMENT "KORVANE_BUILD_DIR=${PROJECT_BINARY_DIR}\\;KORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# korvane_test_suites(<target>): with KORVANE_TEST_PER_SUITE, CTest runs each
# GoogleTest suite of the program in one process rather than each case in its
# own. Every case still runs; what goes is the start-up of a sanitized
# process (runtime, static set-up, leak check at exit) per case, which costs
# more than most cases themselves. The suites are listed just before the
# tests run, as gtest_discover_tests does in its PRE_TEST mode.
function(korvane_test_suites target)
  set(_tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(_include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  set(_environment "KORVANE_BUILD_DIR=${PROJECT_BINARY_DIR};KORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  file(GENERATE OUTPUT ${_include_file} CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  if(NOT EXISTS [==[${_tests_file}]==] OR
     NOT [==[${_tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR
     NOT [==[${_tests_file}]==] IS_NEWER_THAN [==[${PROJECT_SOURCE_DIR}/cmake/GTestSuitesAddTests.cmake]==])
    set(EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
    set(WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(ENVIRONMENT [==[${_environment}]==])
    set(TESTS_FILE [==[${_tests_file}]==])
    include([==[${PROJECT_SOURCE_DIR}/cmake/GTestSuitesAddTests.cmake]==])
  endif()
  include([==[${_tests_file}]==])
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include_file})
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

# korvane_benchmark_models(<target> <model set target> <definition>): the
# benchmark reads the model set a generator target writes at build time; the
# set's root folder reaches the code as <definition>, and the project's own
# headers (tools, test fixtures) are on the include path.
function(korvane_benchmark_models target set definition)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    add_dependencies(${target} ${set})
    target_compile_definitions(${target} PRIVATE ${definition}="$<TARGET_PROPERTY:${set},KORVANE_MODELS_ROOT>")
  endif()
endfunction()

# The optimised test tree is a unity build (scripts/test configures it with
# CMAKE_UNITY_BUILD): each target's sources are compiled a batch at a time,
# so the headers are read and their templates optimised once per batch. A
# source that defines a file-local name another source of its target defines
# too cannot share a batch with it; cmake/UnityApart.cmake lists them, and
# korvane_unity_apart() compiles each on its own. Rename the clashing name
# instead where that is easy.
function(korvane_unity_apart)
  include(${PROJECT_SOURCE_DIR}/cmake/UnityApart.cmake)
  foreach(_file IN LISTS KORVANE_UNITY_APART)
    set(_path ${PROJECT_SOURCE_DIR}/${_file})
    if(NOT EXISTS ${_path})
      message(FATAL_ERROR "cmake/UnityApart.cmake names ${_file}, which does not exist")
    endif()
    # Source properties belong to the folder whose CMakeLists.txt made the
    # target: the nearest one above the file.
    get_filename_component(_folder ${_path} DIRECTORY)
    while(NOT EXISTS ${_folder}/CMakeLists.txt AND NOT _folder STREQUAL PROJECT_SOURCE_DIR)
      get_filename_component(_folder ${_folder} DIRECTORY)
    endwhile()
    set_source_files_properties(${_path} DIRECTORY ${_folder} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
