# Run at build time after a test binary links: registers one CTest test per GoogleTest
# suite of the binary. A process per suite instead of per case: starting a sanitized test
# binary costs about a second, which, paid for every case, was most of the suite's time.
#
# Inputs: TEST_BINARY, OUT_FILE, TEST_ENVIRONMENT.
execute_process(
  COMMAND "${TEST_BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_BINARY} failed (${status}):\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(text "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with '.', typed suites carry a comment.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND text
      "add_test([=[${suite}]=] [==[${TEST_BINARY}]==] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES ENVIRONMENT [==[${TEST_ENVIRONMENT}]==])\n")
  endif()
endforeach()
file(WRITE "${OUT_FILE}" "${text}")
