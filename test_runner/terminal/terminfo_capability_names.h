// The standard capability names of compiled terminfo entries, in the order in which an entry
// stores their values: booleans, numbers and strings. Constant data; any thread.
#pragma once

#include <array>
#include <string_view>

namespace test_runner {

extern const std::array<std::string_view, 44> kBooleanNames;
extern const std::array<std::string_view, 39> kNumberNames;
extern const std::array<std::string_view, 414> kStringNames;

}  // namespace test_runner
