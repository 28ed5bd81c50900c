# Unit tests (beside their code) and end-to-end tests of the built executables.
find_package(GTest REQUIRED)
include(GoogleTest)

# gtest_discover_tests, except that a test executable that is not built (a build of hardware_e2e
# alone) has no tests, instead of a failing "<target>_NOT_BUILT" one.
function(navo_discover_tests target)
  get_property(before DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  gtest_discover_tests(${target} ${ARGN})
  get_property(after DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(LENGTH before known)
  list(SUBLIST after ${known} -1 added)
  set(guard ${CMAKE_CURRENT_BINARY_DIR}/${target}_when_built.cmake)
  set(text "if(EXISTS \"$<TARGET_FILE:${target}>\")\n")
  foreach(file IN LISTS added)
    string(APPEND text "  include(\"${file}\")\n")
  endforeach()
  file(GENERATE OUTPUT ${guard} CONTENT "${text}endif()\n")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${before} ${guard})
endfunction()

# What hardware_e2e's registered scenarios were given, which the tests check.
set(suite_scenario_runner_timeout ${NAVO_SCENARIO_RUNNER_TIMEOUT})
set(suite_scenario_device_wait ${NAVO_SCENARIO_DEVICE_WAIT})
set(suite_scenario_devices "${NAVO_SCENARIO_DEVICES}")

# The JUnit schema CI consumers validate against lives outside the repository. Tests that need it
# skip, saying so, when neither this variable nor the environment variable of the same name (read
# when the tests run) names it.
set(NAVO_JUNIT_SCHEMA "" CACHE FILEPATH "JUnit .xsd that the JUnit report tests validate against")

# The test executables' own sources are compiled without optimization, over one precompiled
# header of GoogleTest and the standard library per executable: they are compiled far more often
# than they run for long, and that halves the time from a fresh clone to a finished test run. The
# code under test is linked from its libraries and keeps the build's optimization.
function(navo_test_sources target)
  target_compile_options(${target} PRIVATE -O0)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <functional> <memory> <string>
                            <string_view> <vector>)
endfunction()

file(GLOB_RECURSE unit_test_sources CONFIGURE_DEPENDS
     hardware_suite/*_test.cc test_runner/*_test.cc)
add_executable(unit_tests ${unit_test_sources} hardware_suite/workspace_root.cc)
target_link_libraries(unit_tests PRIVATE navo_hardware_suite navo_stream_routing GTest::gtest
                      GTest::gtest_main)
navo_test_sources(unit_tests)
# The C++ library linked in, so that std::thread's threads are created through the runner too.
target_link_options(unit_tests PRIVATE -static-libstdc++ -static-libgcc)
target_compile_definitions(unit_tests PRIVATE
    NAVO_WORKSPACE_ROOT_PATH="${CMAKE_BINARY_DIR}/e2e/fake" NAVO_BUILD_DIR="${CMAKE_BINARY_DIR}" NAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NAVO_JUNIT_SCHEMA="${NAVO_JUNIT_SCHEMA}")
navo_discover_tests(unit_tests DISCOVERY_TIMEOUT 60)
# Some unit tests start the fake runner (the unit tests' workspace root is e2e/fake).

# A fake runner executable whose behaviour the test chooses through FAKE_RUNNER_* variables,
# installed as both runner names in a workspace of its own; further workspaces hold no runner,
# runners without the execute bit, and runners that are not valid executables.
set(e2e_root ${CMAKE_BINARY_DIR}/e2e)
foreach(runner navo-host-e2e navo-hardware-e2e)
  string(REPLACE "-" "_" target fake_${runner})
  add_executable(${target} tests/fixtures/fake_runner.cc)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${runner}
                        RUNTIME_OUTPUT_DIRECTORY ${e2e_root}/fake/target/debug)
  file(WRITE ${e2e_root}/noexec/target/debug/${runner} "#!/bin/sh\nexit 0\n")
  file(CHMOD ${e2e_root}/noexec/target/debug/${runner} PERMISSIONS OWNER_READ OWNER_WRITE)
  file(WRITE ${e2e_root}/badexec/target/debug/${runner} "this is not an executable program\n")
  file(CHMOD ${e2e_root}/badexec/target/debug/${runner}
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
file(MAKE_DIRECTORY ${e2e_root}/missing/target/debug)
foreach(variant fake noexec badexec missing)
  add_suite_executable(hardware_e2e_${variant} "${e2e_root}/${variant}")
endforeach()
# The suite as the tests run it: always over the stand-ins of this build tree, whatever
# NAVO_WORKSPACE_ROOT hardware_e2e was configured with, so that no test drives a device.
add_suite_executable(hardware_e2e_stand_in "${CMAKE_BINARY_DIR}")
# Its scenarios as CTest tests of a test directory of their own, which the tests run CTest over,
# with a short time-out: 8 seconds for a device, 2 for the runner; a test that CTest assigns no
# device takes device 0, as in a build for a device workspace.
navo_add_scenario_tests(hardware_e2e_stand_in TIMEOUT 25 DEVICE_WAIT 8 DEVICES 0
                        TEST_DIR ${CMAKE_BINARY_DIR}/ctest-lab)

add_dependencies(unit_tests fake_navo_host_e2e fake_navo_hardware_e2e)

# The runner over tests that print large or given output (the benchmarks' suite, small here).
add_executable(output_suite bench/suites/big_output_suite.cc)
target_compile_definitions(output_suite PRIVATE NAVO_BIG_OUTPUT_BYTES=65536)
target_link_libraries(output_suite PRIVATE navo_test_runner navo_stream_routing)
set_target_properties(output_suite PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

file(GLOB e2e_test_sources CONFIGURE_DEPENDS tests/e2e/*.cc)
add_executable(e2e_tests ${e2e_test_sources})
target_include_directories(e2e_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(e2e_tests PRIVATE navo_test_runner navo_stream_routing GTest::gtest
                      GTest::gtest_main util)
navo_test_sources(e2e_tests)
target_compile_definitions(e2e_tests PRIVATE
    NAVO_BUILD_DIR="${CMAKE_BINARY_DIR}" NAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NAVO_JUNIT_SCHEMA="${NAVO_JUNIT_SCHEMA}" NAVO_CTEST="${CMAKE_CTEST_COMMAND}"
    NAVO_CMAKE="${CMAKE_COMMAND}" NAVO_NM="${CMAKE_NM}"
    NAVO_V410_TEST_TIMEOUT=${NAVO_V410_TEST_TIMEOUT}
    NAVO_V410_TEST_RUNNER_TIMEOUT=${suite_scenario_runner_timeout}
    NAVO_V410_TEST_DEVICE_WAIT=${suite_scenario_device_wait}
    NAVO_V410_TEST_DEVICES="${suite_scenario_devices}"
    NAVO_CTEST_SIGNALS=$<VERSION_GREATER_EQUAL:${CMAKE_VERSION},3.27>)
add_dependencies(e2e_tests hardware_e2e hardware_e2e_stand_in navo_host_e2e navo_hardware_e2e
                 synthetic_suite fake_navo_host_e2e fake_navo_hardware_e2e hardware_e2e_fake
                 hardware_e2e_noexec hardware_e2e_badexec hardware_e2e_missing output_suite)
# ThreadSanitizer runs a signal handler only once the thread it interrupted is out of a write
# that never ends; the tests that need it otherwise skip there.
if(NAVO_SANITIZE MATCHES "thread")
  target_compile_definitions(e2e_tests PRIVATE E2E_THREAD_SANITIZED=1)
endif()
# Sanitized builds start every process several times slower; the tests that run the suite once
# per installed terminal description take minutes there.
if(NAVO_SANITIZE)
  target_compile_definitions(e2e_tests PRIVATE E2E_SANITIZED=1)
  navo_discover_tests(e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 1200)
else()
  navo_discover_tests(e2e_tests DISCOVERY_TIMEOUT 60)
endif()

# The synthetic registries of the load and fault tests.
include(tests/synthetic/synthetic.cmake OPTIONAL)

# The build interface: the workspace root a user passes to the configure step.
add_test(NAME BuildInterface.WorkspaceRootMustBeAnAbsolutePath
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                 -DSCRATCH_DIR=${CMAKE_BINARY_DIR}/configure_workspace_root
                 -P ${CMAKE_SOURCE_DIR}/tests/configure_workspace_root.cmake)
