# The synthetic suite (the runner over generated tests), the fault-injection library, and the
# load and fault tests that run them as black boxes.

add_executable(synthetic_suite tests/synthetic/synthetic_main.cc tests/synthetic/synthetic_bodies.cc
                               hardware_suite/workspace_root.cc)
target_compile_definitions(synthetic_suite PRIVATE
    NAVO_WORKSPACE_ROOT_PATH="${CMAKE_BINARY_DIR}/e2e/fake")
target_link_libraries(synthetic_suite PRIVATE navo_hardware_suite navo_stream_routing)
target_link_options(synthetic_suite PRIVATE -static-libstdc++ -static-libgcc)
set_target_properties(synthetic_suite PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Preloaded into the executable under test: built without sanitizers, which it stands in front of.
add_library(navo_fault_shim SHARED tests/fixtures/fault_shim.cc)
get_target_property(shim_options navo_fault_shim COMPILE_OPTIONS)
list(FILTER shim_options EXCLUDE REGEX "^-f(no-)?sanitize")
set_property(TARGET navo_fault_shim PROPERTY COMPILE_OPTIONS ${shim_options})
set_property(TARGET navo_fault_shim PROPERTY LINK_OPTIONS "")
target_link_options(navo_fault_shim PRIVATE -static-libstdc++ -static-libgcc)
target_link_libraries(navo_fault_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(navo_fault_shim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

file(GLOB synthetic_test_sources CONFIGURE_DEPENDS tests/synthetic/*_test.cc)
add_executable(synthetic_tests ${synthetic_test_sources} tests/synthetic/spawned.cc
                               tests/synthetic/json_line.cc tests/synthetic/synthetic_bodies.cc
                               tests/e2e/run_exe.cc hardware_suite/workspace_root.cc)
target_include_directories(synthetic_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(synthetic_tests PRIVATE navo_hardware_suite navo_stream_routing GTest::gtest
                      GTest::gtest_main)
navo_test_sources(synthetic_tests)
# Sanitized builds run the load tests at a smaller size; SYNTHETIC_LOAD_SCALE=full in the
# environment of a run gives the full size.
# Peak memory is only compared in plain builds: the sanitizers keep freed memory aside.
if(NAVO_SANITIZE)
  set(load_divisor 8)
  set(load_sanitized 1)
else()
  set(load_divisor 1)
  set(load_sanitized 0)
endif()
target_compile_definitions(synthetic_tests PRIVATE
    NAVO_BUILD_DIR="${CMAKE_BINARY_DIR}" NAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NAVO_WORKSPACE_ROOT_PATH="${CMAKE_BINARY_DIR}/e2e/fake"
    SYNTHETIC_LOAD_DIVISOR=${load_divisor} SYNTHETIC_SANITIZED=${load_sanitized})
# ThreadSanitizer does not support threads started in a child forked from a process with threads.
if(NAVO_SANITIZE MATCHES "thread")
  target_compile_definitions(synthetic_tests PRIVATE SYNTHETIC_THREAD_SANITIZED=1)
endif()
add_dependencies(synthetic_tests synthetic_suite navo_fault_shim hardware_e2e_fake
                 fake_navo_host_e2e fake_navo_hardware_e2e)
navo_discover_tests(synthetic_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS synthetic)

# The runner called as a library function by a process that lives on after the call.
add_executable(library_call tests/synthetic/library_call_main.cc)
target_link_libraries(library_call PRIVATE navo_test_runner)
target_link_options(library_call PRIVATE -static-libstdc++ -static-libgcc)
set_target_properties(library_call PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(synthetic_tests library_call)
