// Stand-in for the single-threaded V410 test runner: runs the compute exchange graph on a
// simulated V410 and exits 0 when every byte came back as expected. It reads no scenario
// variables; the device it runs on is the one CTest assigned, if any (device_session.h). Its
// one-line summary goes to standard error, standard output stays clean.
#include "stand_in_runners/device_session.h"

int main() { return stand_in::run_on_device("navo-hardware-e2e", stand_in::run_compute_exchange); }
