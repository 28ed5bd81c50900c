#include "hardware_suite/registry.h"

namespace hardware_suite {

// Not written yet.
test_runner::TestRegistry registry() { return {}; }

}  // namespace hardware_suite
