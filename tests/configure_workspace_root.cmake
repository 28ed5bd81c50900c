# Configures the project in scratch build directories with -DNAVO_WORKSPACE_ROOT set to values a
# user may pass: an empty or relative value must stop the configure step and say what is
# expected; an absolute one is the root the suite launches from. Run by CTest:
#   cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -P tests/configure_workspace_root.cmake
foreach(value "" "relative/workspace" "/absolute/workspace")
  file(REMOVE_RECURSE "${SCRATCH_DIR}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${SCRATCH_DIR}" -DBUILD_TESTING=OFF
            "-DNAVO_WORKSPACE_ROOT=${value}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\n" " " err "${err}")
  string(REGEX REPLACE " +" " " err "${err}")
  if(value MATCHES "^/")
    if(NOT status EQUAL 0 OR NOT out MATCHES "launches ${value}/target/debug/navo-host-e2e")
      message(FATAL_ERROR "`${value}` was not accepted as the workspace root:\n${out}\n${err}")
    endif()
  elseif(status EQUAL 0 OR NOT err MATCHES "NAVO_WORKSPACE_ROOT is `${value}`; expected the absolute path of the workspace whose target/debug/ holds navo-host-e2e and navo-hardware-e2e")
    message(FATAL_ERROR "`${value}` did not stop the configure step as expected:\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
