// The names of signals, as reports and messages print them. A pure function; any thread.
#pragma once

#include <string_view>

namespace test_runner {

// The Linux name of signal `number` ("SIGKILL" for 9), or empty outside 1 to 31.
std::string_view signal_name(int number);

}  // namespace test_runner
