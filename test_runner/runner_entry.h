// The runner's entry for a fixed registry: parses the process arguments, then lists or runs the
// selected tests. Main thread only.
#pragma once

#include <span>
#include <string>

#include "test_runner/platform/environment.h"
#include "test_runner/registry_types.h"

namespace test_runner {

// Platform start-up: makes descriptors 0 to 2 open (on /dev/null), ignores SIGPIPE, puts SIGCHLD
// back to its default, installs the cancellation handlers (platform/cancellation.h), makes a
// failure that cannot be caught abort after its report and keeps the arguments for
// runner_entry. The standard C++ streams are routed through the capture layer later, when the
// first test is about to run.
void process_start(int argc, char** argv);

// Runs the process's command line against `registry`. Returns when nothing failed, help was
// printed or a listing ended; otherwise ends the process with exit status 101.
void runner_entry(TestRegistry registry);

// The same over explicit arguments (argument 0 first) and environment: returns the exit status
// instead of ending the process.
int run_command_line(std::span<const std::string> args, const Environment& env,
                     TestRegistry registry);

// Flushes what is pending and ends the process with `status` without running static
// destructors, since abandoned test threads may still be running. When a cancellation signal
// arrived first, the process ends by that signal instead, once its runner executables ended.
[[noreturn]] void exit_process(int status);

}  // namespace test_runner
