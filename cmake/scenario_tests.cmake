# Each test of a suite executable as a CTest test of its own, named as the executable lists it
# when it is built (no second list kept by hand). Every registered test runs exactly its test,
# `SUITE --include-ignored --exact NAME --test-threads 1`, is labelled v410 and asks CTest for one
# V410 (RESOURCE_GROUPS v410:1); CTest tells it which one in CTEST_RESOURCE_GROUP_0_V410, which
# the runner executables inherit.
#
# A test has a CTest TIMEOUT, which the suite keeps to: the wait for a device that another
# process holds is bounded (NAVO_DEVICE_WAIT), and the runner executable gets NAVO_RUNNER_TIMEOUT,
# the rest but kNavoScenarioMargin seconds. A hung runner then receives SIGTERM, SIGKILL after the
# suite's 10-second grace, its test fails with the suite's own report, and the suite exits before
# CTest would kill it (before CMake 3.27, with SIGKILL, losing the report and leaving the runner).
# Where CTest can end a test with another signal, it sends SIGTERM, which the suite reports as a
# cancelled run, and SIGKILL only after a grace longer than the suite's.

set(NAVO_V410_TEST_TIMEOUT 600 CACHE STRING
    "CTest TIMEOUT in seconds of each registered V410 scenario")
set(NAVO_V410_TEST_DEVICE_WAIT 60 CACHE STRING
    "Seconds a registered V410 scenario waits for a device that another process holds")
set(kNavoScenarioMargin 15)
set(kNavoScenarioList ${CMAKE_CURRENT_LIST_DIR}/list_scenario_tests.cmake)

# navo_add_scenario_tests(<suite target> [TIMEOUT <seconds>] [DEVICE_WAIT <seconds>]
#                         [TEST_DIR <folder>])
#   TIMEOUT      the CTest TIMEOUT of each test (default NAVO_V410_TEST_TIMEOUT), whole seconds
#                above the device wait and the margin.
#   DEVICE_WAIT  the longest wait for a device (default NAVO_V410_TEST_DEVICE_WAIT).
#   TEST_DIR  a folder of the build tree that becomes a CTest test directory of its own, holding
#             only these tests (`ctest --test-dir <folder>`); without it the tests belong to the
#             current directory's.
function(navo_add_scenario_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;DEVICE_WAIT;TEST_DIR" "")
  if(NOT DEFINED arg_TIMEOUT)
    set(arg_TIMEOUT ${NAVO_V410_TEST_TIMEOUT})
  endif()
  if(NOT DEFINED arg_DEVICE_WAIT)
    set(arg_DEVICE_WAIT ${NAVO_V410_TEST_DEVICE_WAIT})
  endif()
  if(NOT arg_DEVICE_WAIT MATCHES "^[0-9]+$")
    message(FATAL_ERROR "the device wait of ${target}'s scenarios is `${arg_DEVICE_WAIT}`; "
            "expected a whole number of seconds")
  endif()
  if(NOT arg_TIMEOUT MATCHES "^[0-9]+$")
    set(runner_timeout 0)
  else()
    math(EXPR runner_timeout "${arg_TIMEOUT} - ${arg_DEVICE_WAIT} - ${kNavoScenarioMargin}")
  endif()
  if(runner_timeout LESS 1)
    message(FATAL_ERROR "the CTest time-out of ${target}'s scenarios is `${arg_TIMEOUT}`; expected "
            "a whole number of seconds above the device wait (${arg_DEVICE_WAIT}) and the "
            "${kNavoScenarioMargin}-second margin together")
  endif()
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.27)
    set(signal ON)
  else()
    set(signal OFF)
  endif()

  if(DEFINED arg_TEST_DIR)
    set(folder ${arg_TEST_DIR})
  else()
    set(folder ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(tests_file ${folder}/${target}_scenarios.cmake)
  set(include_file ${folder}/${target}_scenarios_include.cmake)
  # Until the suite is built, the one test says so (and fails), instead of none being found.
  file(WRITE ${include_file}
       "if(EXISTS \"${tests_file}\")\n"
       "  include(\"${tests_file}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "  set_tests_properties(${target}_NOT_BUILT PROPERTIES LABELS v410)\n"
       "endif()\n")
  if(DEFINED arg_TEST_DIR)
    file(WRITE ${folder}/CTestTestfile.cmake "include(\"${include_file}\")\n")
  else()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endif()

  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DSUITE=$<TARGET_FILE:${target}> -DTESTS_FILE=${tests_file}
            -DTIMEOUT=${arg_TIMEOUT} -DRUNNER_TIMEOUT=${runner_timeout}
            -DDEVICE_WAIT=${arg_DEVICE_WAIT} -DSIGNAL=${signal}
            -DWORKING_DIRECTORY=${CMAKE_BINARY_DIR} -P ${kNavoScenarioList}
    BYPRODUCTS ${tests_file}
    COMMENT "Registering the scenarios of ${target} as CTest tests"
    VERBATIM)
endfunction()
