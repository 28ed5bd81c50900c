// The entry of hardware_e2e: the platform start-up, then the runner over the suite's registry.
#include "hardware_suite/registry.h"
#include "test_runner/runner_entry.h"

int main(int argc, char** argv) {
  test_runner::process_start(argc, argv);
  test_runner::runner_entry(hardware_suite::registry());
  test_runner::exit_process(0);
}
