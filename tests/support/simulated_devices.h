// The stand-ins' record of the simulated V410s they held: one line per hold in holds.log
// ("DEVICE PID PROGRAM START_NS END_NS PARENT_PID", steady-clock nanoseconds), and the check
// that no device was ever held twice at once. Test threads.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

struct Hold {
  std::string device;
  long pid = 0;
  std::string program;
  std::int64_t start = 0, end = 0;
  long parent = 0;  // the process that started the runner: the suite
};

// The holds logged in the folder `devices` (NAVO_SIMULATED_V410_DIR), in the order they ended.
inline std::vector<Hold> read_holds(const std::string& devices) {
  std::vector<Hold> holds;
  std::ifstream log(devices + "/holds.log");
  for (Hold hold;
       log >> hold.device >> hold.pid >> hold.program >> hold.start >> hold.end >> hold.parent;) {
    holds.push_back(hold);
  }
  return holds;
}

// Fails the test when two holds of one device overlap in time.
inline void expect_no_device_shared(const std::vector<Hold>& holds) {
  for (std::size_t i = 0; i < holds.size(); ++i) {
    for (std::size_t j = i + 1; j < holds.size(); ++j) {
      if (holds[i].device != holds[j].device) continue;
      EXPECT_TRUE(holds[i].end <= holds[j].start || holds[j].end <= holds[i].start)
          << "device " << holds[i].device << " held by " << holds[i].pid << " and " << holds[j].pid
          << " at once";
    }
  }
}

}  // namespace testing_support
