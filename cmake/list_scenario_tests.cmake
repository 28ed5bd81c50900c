# Run after a suite executable is built: lists its tests and writes TESTS_FILE, one CTest test per
# listed test (see scenario_tests.cmake). Arguments: SUITE, TESTS_FILE, TIMEOUT, RUNNER_TIMEOUT,
# DEVICE_WAIT, DEVICES (the default pool, comma-separated; empty for none), SIGNAL (ON where CTest
# can end a test with SIGTERM) and WORKING_DIRECTORY.
#
# The listing is the suite's own pretty one, "NAME: test" per test then "N tests, M benchmarks";
# a listing that fails, or whose lines do not add up to its count, stops the build.

# The whole listing, whatever engine the build runs under: a shard or a test filter set in the
# environment would leave tests out.
foreach(variable TEST_TOTAL_SHARDS TEST_SHARD_INDEX TEST_SHARD_STATUS_FILE TESTBRIDGE_TEST_ONLY)
  unset(ENV{${variable}})
endforeach()
execute_process(COMMAND ${SUITE} --list
                RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "`${SUITE} --list` ended with ${status}:\n${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(names "")
set(counted "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.+): test$")
    list(APPEND names "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([0-9]+) tests?, [0-9]+ benchmarks?$")
    set(counted ${CMAKE_MATCH_1})
  endif()
endforeach()
list(LENGTH names found)
if(NOT counted STREQUAL found)
  message(FATAL_ERROR "`${SUITE} --list` counted `${counted}` tests but named ${found}:\n"
          "${listing}")
endif()

set(properties "LABELS v410 RESOURCE_GROUPS v410:1 TIMEOUT ${TIMEOUT}")
set(environment "NAVO_RUNNER_TIMEOUT=${RUNNER_TIMEOUT};NAVO_DEVICE_WAIT=${DEVICE_WAIT}")
if(NOT DEVICES STREQUAL "")
  string(APPEND environment ";NAVO_V410_DEFAULT_DEVICES=${DEVICES}")
endif()
string(APPEND properties " ENVIRONMENT \"${environment}\"")
if(SIGNAL)
  string(APPEND properties " TIMEOUT_SIGNAL_NAME SIGTERM TIMEOUT_SIGNAL_GRACE_PERIOD 15")
endif()
set(text "# Written when ${SUITE} was built, from its listing.\n")
foreach(name IN LISTS names)
  string(APPEND text
         "add_test([==[${name}]==] \"${SUITE}\" --include-ignored --exact [==[${name}]==] "
         "--test-threads 1)\n"
         "set_tests_properties([==[${name}]==] PROPERTIES ${properties} "
         "WORKING_DIRECTORY \"${WORKING_DIRECTORY}\")\n")
endforeach()
# Written beside, then renamed: a ctest that starts meanwhile reads the old list or the new one.
file(WRITE "${TESTS_FILE}.new" "${text}")
file(RENAME "${TESTS_FILE}.new" "${TESTS_FILE}")
