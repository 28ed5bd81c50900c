// One run of a stand-in runner on its simulated V410, from the device's claim to the exit status.
//
// The device: when the suite gave the runner one (NAVO_V410_DEVICE=ID) or else CTest assigned
// one (CTEST_RESOURCE_GROUP_0_V410 = "id:ID,slots:N"), the run holds simulated V410 ID
// exclusively, by an flock on {folder}/device-ID.lock, where {folder}
// is NAVO_SIMULATED_V410_DIR or else the simulated-v410/ folder of the build tree. The lock file
// holds the holder's pid and program name; a runner that finds the device held fails, naming the
// device and its holder. Each hold appends one line to {folder}/holds.log when it ends:
// "ID PID PROGRAM START_NS END_NS PARENT_PID" (steady-clock nanoseconds, comparable between
// processes; the parent is the process that started the runner).
// Without either variable the run takes no lock and writes nothing there. These locks are the
// simulated device's own, apart from the suite's device locks, so that they catch any sharing.
//
// NAVO_SIMULATED_V410_LATENCY_MS: the device takes that many milliseconds more for the scenario
// (0 when unset), so tests can make runs overlap or hang.
#pragma once

#include <functional>
#include <string_view>

#include "stand_in_runners/simulated_v410.h"

namespace stand_in {

// The exit status of the stand-in runner that `program` names when it runs `scenario`: 0 when
// every byte came back as expected, 1 when not (or on any other error), kUsageError for a
// malformed setting, kDeviceBusy when another runner holds the device. Writes one line on
// standard error in every case.
int run_on_device(std::string_view program,
                  const std::function<ScenarioResult(SimulatedV410&)>& scenario);

inline constexpr int kDeviceBusy = 3;

}  // namespace stand_in
