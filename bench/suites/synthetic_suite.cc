// The runner over a generated registry of NAVO_SYNTHETIC_TESTS trivial tests that pass and are
// not ignored, named synthetic_0000 and so on (zero-padded, so that the names are in registry
// order). The registry is constant data, as a suite's own is; the command line is the runner's.
#include <array>
#include <cstddef>
#include <string_view>

#include "test_runner/registry_types.h"
#include "test_runner/runner_entry.h"

namespace {

using test_runner::BodyResult;
using test_runner::TestCase;
using test_runner::TestKind;

constexpr std::size_t kCount = NAVO_SYNTHETIC_TESTS;
constexpr std::string_view kPrefix = "synthetic_";

constexpr std::size_t digit_count(std::size_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

constexpr std::size_t kDigits = digit_count(kCount > 0 ? kCount - 1 : 0);
constexpr std::size_t kNameLength = kPrefix.size() + kDigits;

struct NameTable {
  char bytes[kCount][kNameLength];
};

constexpr NameTable make_names() {
  NameTable table{};
  for (std::size_t i = 0; i < kCount; ++i) {
    for (std::size_t j = 0; j < kPrefix.size(); ++j) table.bytes[i][j] = kPrefix[j];
    std::size_t value = i;
    for (std::size_t j = kNameLength; j > kPrefix.size(); --j) {
      table.bytes[i][j - 1] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  }
  return table;
}

constexpr NameTable kNames = make_names();

BodyResult passes() { return BodyResult::success(); }

constexpr std::array<TestCase, kCount> make_cases() {
  std::array<TestCase, kCount> cases{};
  for (std::size_t i = 0; i < kCount; ++i) {
    cases[i].descriptor.name = std::string_view(kNames.bytes[i], kNameLength);
    cases[i].descriptor.source_path = "bench/suites/synthetic_suite.cc";
    cases[i].descriptor.start_line = 1;
    cases[i].descriptor.start_col = 1;
    cases[i].descriptor.end_line = 1;
    cases[i].descriptor.end_col = 1 + kNameLength;
    cases[i].descriptor.kind = TestKind::Integration;
    cases[i].body = passes;
  }
  return cases;
}

constexpr std::array<TestCase, kCount> kCases = make_cases();

constexpr std::array<const TestCase*, kCount> make_registry() {
  std::array<const TestCase*, kCount> registry{};
  for (std::size_t i = 0; i < kCount; ++i) registry[i] = &kCases[i];
  return registry;
}

constexpr std::array<const TestCase*, kCount> kRegistry = make_registry();

}  // namespace

int main(int argc, char** argv) {
  test_runner::process_start(argc, argv);
  test_runner::runner_entry(kRegistry);
  test_runner::exit_process(0);
}
