/*
 * Returns a view of the path that NAVO_WORKSPACE_ROOT_PATH expands to.
 */
#include "hardware_suite/workspace_root.h"

namespace hardware_suite {

std::string_view workspace_root() { return NAVO_WORKSPACE_ROOT_PATH; }

}  // namespace hardware_suite
