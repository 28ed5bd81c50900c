// Test descriptors for the tests of the reporters, which need a test with just a name and a kind.
#pragma once

#include <string_view>

#include "test_runner/registry_types.h"

namespace testing_support {

// A test named `name` of kind `kind` (an integration test unless said), the rest left as built.
inline test_runner::TestDescriptor test_named(
    std::string_view name, test_runner::TestKind kind = test_runner::TestKind::Integration) {
  test_runner::TestDescriptor test;
  test.name = name;
  test.kind = kind;
  return test;
}

}  // namespace testing_support
