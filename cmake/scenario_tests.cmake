# Each test of a suite executable as a CTest test of its own, named as the executable lists it
# when it is built (no second list kept by hand). Every registered test runs exactly its test,
# `SUITE --include-ignored --exact NAME --test-threads 1`, is labelled v410 and asks CTest for one
# V410 (RESOURCE_GROUPS v410:1); CTest tells it which one in CTEST_RESOURCE_GROUP_0_V410, which
# the runner executables inherit.
#
# A test has a CTest TIMEOUT, which the suite keeps to: the wait for a device that another
# process holds is bounded (NAVO_DEVICE_WAIT, by default half of the TIMEOUT but
# kNavoScenarioMargin seconds, so that a test can queue behind a run as long as its own), and the
# runner executable gets NAVO_RUNNER_TIMEOUT, the rest. A hung runner then receives SIGTERM,
# SIGKILL after the suite's 10-second grace, its test fails with the suite's own report, and the
# suite exits before CTest would kill it (before CMake 3.27, with SIGKILL, losing the report and
# leaving the runner). Where CTest can end a test with another signal, it sends SIGTERM, which the
# suite reports as a cancelled run, and SIGKILL only after a grace longer than the suite's.
#
# A test that CTest assigns no device (no device file given) takes one of a default pool
# (NAVO_V410_DEFAULT_DEVICES): by default the machine's one V410 `0` in a build for a device
# workspace, so that tests run side by side never share the device; none in the stand-ins' build.

set(NAVO_V410_TEST_TIMEOUT 600 CACHE STRING
    "CTest TIMEOUT in seconds of each registered V410 scenario")
set(NAVO_V410_TEST_DEVICE_WAIT "" CACHE STRING
    "Seconds a registered V410 scenario waits for a device that another process holds (empty: \
half of its TIMEOUT but 15 seconds)")
set(NAVO_V410_TEST_DEVICES "" CACHE STRING
    "Devices of the registered V410 scenarios when CTest assigns none, comma-separated (empty: \
0 in a build for a device workspace, none over the stand-ins; none: no pool)")
set(kNavoScenarioMargin 15)
set(kNavoScenarioList ${CMAKE_CURRENT_LIST_DIR}/list_scenario_tests.cmake)

# navo_add_scenario_tests(<suite target> [TIMEOUT <seconds>] [DEVICE_WAIT <seconds>]
#                         [DEVICES <ids>|none] [TEST_DIR <folder>])
#   TIMEOUT      the CTest TIMEOUT of each test (default NAVO_V410_TEST_TIMEOUT), whole seconds
#                above the device wait and the margin.
#   DEVICE_WAIT  the longest wait for a device (default NAVO_V410_TEST_DEVICE_WAIT).
#   DEVICES      the pool of a test that CTest assigns no device (default NAVO_V410_TEST_DEVICES).
#   TEST_DIR  a folder of the build tree that becomes a CTest test directory of its own, holding
#             only these tests (`ctest --test-dir <folder>`); without it the tests belong to the
#             current directory's.
# Sets NAVO_SCENARIO_RUNNER_TIMEOUT, NAVO_SCENARIO_DEVICE_WAIT and NAVO_SCENARIO_DEVICES (empty
# for none) in the caller's scope: the values the tests were given.
function(navo_add_scenario_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;DEVICE_WAIT;DEVICES;TEST_DIR" "")
  if(NOT DEFINED arg_TIMEOUT)
    set(arg_TIMEOUT ${NAVO_V410_TEST_TIMEOUT})
  endif()
  if(NOT arg_TIMEOUT MATCHES "^[0-9]+$")
    message(FATAL_ERROR "the CTest time-out of ${target}'s scenarios is `${arg_TIMEOUT}`; "
            "expected a whole number of seconds")
  endif()
  if(NOT DEFINED arg_DEVICE_WAIT)
    set(arg_DEVICE_WAIT "${NAVO_V410_TEST_DEVICE_WAIT}")
  endif()
  if(arg_DEVICE_WAIT STREQUAL "" AND arg_TIMEOUT GREATER kNavoScenarioMargin)
    math(EXPR arg_DEVICE_WAIT "(${arg_TIMEOUT} - ${kNavoScenarioMargin}) / 2")
  endif()
  if(NOT arg_DEVICE_WAIT MATCHES "^[0-9]+$")
    message(FATAL_ERROR "the device wait of ${target}'s scenarios is `${arg_DEVICE_WAIT}`; "
            "expected a whole number of seconds")
  endif()
  math(EXPR runner_timeout "${arg_TIMEOUT} - ${arg_DEVICE_WAIT} - ${kNavoScenarioMargin}")
  if(runner_timeout LESS 1)
    message(FATAL_ERROR "the CTest time-out of ${target}'s scenarios is `${arg_TIMEOUT}`; expected "
            "a whole number of seconds above the device wait (${arg_DEVICE_WAIT}) and the "
            "${kNavoScenarioMargin}-second margin together")
  endif()
  if(NOT DEFINED arg_DEVICES)
    set(arg_DEVICES "${NAVO_V410_TEST_DEVICES}")
  endif()
  if(arg_DEVICES STREQUAL "")
    if(NAVO_WORKSPACE_ROOT STREQUAL CMAKE_BINARY_DIR)
      set(arg_DEVICES none)
    else()
      set(arg_DEVICES 0)
    endif()
  endif()
  if(arg_DEVICES STREQUAL "none")
    set(arg_DEVICES "")
  elseif(NOT arg_DEVICES MATCHES "^[A-Za-z0-9._:-]+(,[A-Za-z0-9._:-]+)*$")
    message(FATAL_ERROR "the default devices of ${target}'s scenarios are `${arg_DEVICES}`; "
            "expected comma-separated ids of letters, digits, `.`, `_`, `-` and `:`, or none")
  endif()
  set(NAVO_SCENARIO_RUNNER_TIMEOUT ${runner_timeout} PARENT_SCOPE)
  set(NAVO_SCENARIO_DEVICE_WAIT ${arg_DEVICE_WAIT} PARENT_SCOPE)
  set(NAVO_SCENARIO_DEVICES "${arg_DEVICES}" PARENT_SCOPE)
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
  # Until the suite is built there are no tests of it (`ctest -N` lists the others).
  file(WRITE ${include_file}
       "if(EXISTS \"${tests_file}\")\n"
       "  include(\"${tests_file}\")\n"
       "endif()\n")
  if(DEFINED arg_TEST_DIR)
    file(WRITE ${folder}/CTestTestfile.cmake "include(\"${include_file}\")\n")
  else()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endif()

  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DSUITE=$<TARGET_FILE:${target}> -DTESTS_FILE=${tests_file}
            -DTIMEOUT=${arg_TIMEOUT} -DRUNNER_TIMEOUT=${runner_timeout}
            -DDEVICE_WAIT=${arg_DEVICE_WAIT} -DDEVICES=${arg_DEVICES} -DSIGNAL=${signal}
            -DWORKING_DIRECTORY=${CMAKE_BINARY_DIR} -P ${kNavoScenarioList}
    BYPRODUCTS ${tests_file}
    COMMENT "Registering the scenarios of ${target} as CTest tests"
    VERBATIM)
endfunction()
