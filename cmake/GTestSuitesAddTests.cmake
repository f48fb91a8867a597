# Run by CTest before the tests (see korvane_test in cmake/Korvane.cmake):
# lists the test program's cases and gives CTest one test per GoogleTest suite,
# each running every case of its suite in one process. Rerun whenever the
# program is rebuilt.
#
# Input variables: EXECUTABLE, WORKING_DIR, ENVIRONMENT, TESTS_FILE.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE _output
  ERROR_VARIABLE _errors
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  # A program that cannot even list its cases becomes one failing test, so
  # the run reports it instead of silently running nothing.
  get_filename_component(_name "${EXECUTABLE}" NAME)
  file(WRITE "${TESTS_FILE}"
    "add_test([==[${_name}.list]==] [==[${EXECUTABLE}]==] --gtest_list_tests)\n"
    "set_tests_properties([==[${_name}.list]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==])\n")
  return()
endif()

# Suite lines start in the first column and end in '.', optionally followed
# by a "# TypeParam = ..." comment; case lines are indented.
string(REPLACE ";" "\\;" _output "${_output}")
string(REPLACE "\n" ";" _lines "${_output}")
set(_script "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    if(_suite MATCHES "^DISABLED_|/DISABLED_")
      continue()
    endif()
    string(APPEND _script
      "add_test([==[${_suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
      "set_tests_properties([==[${_suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
      " ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
  endif()
endforeach()
file(WRITE "${TESTS_FILE}" "${_script}")
