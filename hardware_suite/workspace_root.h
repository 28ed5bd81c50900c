// The absolute workspace root fixed when the suite is built: the runner executables are launched
// from its target/debug/ directory.
#pragma once

#include <string_view>

namespace hardware_suite {

std::string_view workspace_root();

}  // namespace hardware_suite
