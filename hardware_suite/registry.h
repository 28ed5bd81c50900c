// The suite's registry: its four hardware cases in ascending byte order of their names, as
// constant data that lives for the whole process. Any thread.
#pragma once

#include "test_runner/registry_types.h"

namespace hardware_suite {

// The four cases, all ignored (they need exclusive use of a physical V410), each with the source
// span of its test function's name.
test_runner::TestRegistry registry();

}  // namespace hardware_suite
