#include "test_runner/runner_entry.h"

#include <unistd.h>

namespace test_runner {

// Not written yet.
void process_start(int, char**) {}
void runner_entry(TestRegistry) {}
int run_command_line(std::span<const std::string>, const Environment&, TestRegistry) { return 0; }
void exit_process(int status) { ::_exit(status); }

}  // namespace test_runner
