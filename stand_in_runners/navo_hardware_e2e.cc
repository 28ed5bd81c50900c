// Stand-in for the single-threaded V410 test runner: runs the compute exchange graph on a
// simulated V410 and exits 0 when every byte came back as expected. It reads no variables;
// its one-line summary goes to standard error, standard output stays clean.
#include <cstdio>
#include <exception>

#include "stand_in_runners/simulated_v410.h"

int main() {
  try {
    stand_in::SimulatedV410 device;
    return stand_in::finish("navo-hardware-e2e", stand_in::run_compute_exchange(device));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "navo-hardware-e2e: %s\n", error.what());
    return 1;
  }
}
