# Benchmarks of the runner's own cost, measured side by side by bench/compare.sh. Everything lands
# in BUILD/bench/ (targets of the suites and the microbenchmarks are named bench_*):
#   limit_empty_main, limit_spawn_loop, limit_thread_loop  what the platform itself costs
#   peak_memory                                            peak resident memory of a command
#   hardware_e2e_bench       the suite, launching limit_empty_main as both runner executables
#   hardware_e2e_hang        the suite, launching hang_runner (never ends) as both of them
#   cancel_latency           cancels a run of hardware_e2e_hang and times its report and its end
#   synthetic_suite          the runner over NAVO_BENCH_TESTS trivial passing tests
#   gtest_synthetic_suite    the same tests written for GoogleTest, the peer
#   big_output_suite         tests that print NAVO_BIG_OUTPUT_BYTES (text, or ill-formed UTF-8)
#                            to the captured stream, then pass or fail
#   text_paths_bench         microbenchmarks of the report text that grows with the output
find_package(benchmark REQUIRED)
find_package(GTest REQUIRED)

set(NAVO_BENCH_TESTS 10000 CACHE STRING "Number of trivial tests in the synthetic suites")
set(NAVO_BIG_OUTPUT_BYTES 268435456 CACHE STRING "Bytes each test of big_output_suite prints")
if(NOT NAVO_BENCH_TESTS GREATER 0)
  message(FATAL_ERROR "NAVO_BENCH_TESTS must be a positive number")
endif()

set(bench_dir ${CMAKE_BINARY_DIR}/bench)

# The limits: static C++ programs that do nothing, launch a child, or run a thread.
foreach(limit empty_main spawn_loop thread_loop)
  add_executable(limit_${limit} bench/limits/${limit}.cc)
  target_link_options(limit_${limit} PRIVATE -static)
  set_target_properties(limit_${limit} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${bench_dir})
endforeach()
add_executable(bench_peak_memory bench/limits/peak_memory.cc)
set_target_properties(bench_peak_memory PROPERTIES OUTPUT_NAME peak_memory
                      RUNTIME_OUTPUT_DIRECTORY ${bench_dir})

# add_workspace_suite(SUITE RUNNER WORKSPACE): the suite executable SUITE, in BUILD/bench/, over
# the workspace WORKSPACE whose two runner executables are copies of the program RUNNER.
function(add_workspace_suite suite runner workspace)
  add_custom_command(TARGET ${runner} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${workspace}/target/debug
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${runner}> ${workspace}/target/debug/navo-host-e2e
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${runner}>
            ${workspace}/target/debug/navo-hardware-e2e)
  add_suite_executable(${suite} ${workspace})
  add_dependencies(${suite} ${runner})
  set_target_properties(${suite} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${bench_dir})
endfunction()

# The suite over a workspace whose two runner executables are the empty static program.
add_workspace_suite(hardware_e2e_bench limit_empty_main ${bench_dir}/workspace)

# Cancellation: the suite over a workspace whose two runner executables print one line and then
# never end, and the program that sends the suite SIGTERM once a runner has started.
add_executable(bench_hang_runner bench/limits/hang_runner.cc)
target_link_options(bench_hang_runner PRIVATE -static)
set_target_properties(bench_hang_runner PROPERTIES OUTPUT_NAME hang_runner
                      RUNTIME_OUTPUT_DIRECTORY ${bench_dir})
add_workspace_suite(hardware_e2e_hang bench_hang_runner ${bench_dir}/hang_workspace)
add_executable(bench_cancel_latency bench/limits/cancel_latency.cc)
set_target_properties(bench_cancel_latency PROPERTIES OUTPUT_NAME cancel_latency
                      RUNTIME_OUTPUT_DIRECTORY ${bench_dir})

# Runner executables over other registries, linked as the suite is. Targets bench_NAME, files
# bench/NAME.
function(add_bench_suite name)
  add_executable(bench_${name} bench/suites/${name}.cc)
  target_link_libraries(bench_${name} PRIVATE navo_test_runner navo_stream_routing)
  target_link_options(bench_${name} PRIVATE ${NAVO_SUITE_LINK_OPTIONS})
  set_target_properties(bench_${name} PROPERTIES OUTPUT_NAME ${name}
                        RUNTIME_OUTPUT_DIRECTORY ${bench_dir})
endfunction()
add_bench_suite(synthetic_suite)
target_compile_definitions(bench_synthetic_suite PRIVATE NAVO_SYNTHETIC_TESTS=${NAVO_BENCH_TESTS})
add_bench_suite(big_output_suite)
target_compile_definitions(bench_big_output_suite PRIVATE
                           NAVO_BIG_OUTPUT_BYTES=${NAVO_BIG_OUTPUT_BYTES})

# The peer: the same tests as TEST() definitions, generated in sources of 1000 tests each (the
# files are rewritten only when their content changes).
set(peer_dir ${bench_dir}/gtest_peer)
math(EXPR last_test "${NAVO_BENCH_TESTS} - 1")
string(LENGTH "${last_test}" name_digits)
math(EXPR last_chunk "${last_test} / 1000")
set(peer_sources)
foreach(chunk RANGE ${last_chunk})
  math(EXPR first "${chunk} * 1000")
  math(EXPR last "${first} + 999")
  if(last GREATER last_test)
    set(last ${last_test})
  endif()
  set(content "// Generated by bench/bench.cmake.\n#include <gtest/gtest.h>\n\n")
  foreach(index RANGE ${first} ${last})
    string(LENGTH "${index}" length)
    math(EXPR padding "${name_digits} - ${length}")
    string(REPEAT "0" ${padding} zeros)
    string(APPEND content "TEST(Synthetic, synthetic_${zeros}${index}) {}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${peer_dir}/synthetic_${chunk}_test.cc CONTENT "${content}")
  list(APPEND peer_sources ${peer_dir}/synthetic_${chunk}_test.cc)
endforeach()
add_executable(bench_gtest_synthetic_suite ${peer_sources})
target_link_libraries(bench_gtest_synthetic_suite PRIVATE GTest::gtest GTest::gtest_main)
set_target_properties(bench_gtest_synthetic_suite PROPERTIES OUTPUT_NAME gtest_synthetic_suite
                      RUNTIME_OUTPUT_DIRECTORY ${bench_dir})

# Microbenchmarks of the text paths.
add_executable(bench_text_paths bench/text_paths_bench.cc)
target_link_libraries(bench_text_paths PRIVATE navo_test_runner navo_stream_routing benchmark::benchmark)
set_target_properties(bench_text_paths PROPERTIES OUTPUT_NAME text_paths_bench
                      RUNTIME_OUTPUT_DIRECTORY ${bench_dir})
