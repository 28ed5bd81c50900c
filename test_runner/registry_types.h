// The registered tests and their metadata. A registry is constant data that lives for the whole
// process and is read from any thread without locks; the runner works on copies of TestCase,
// which refer to the same static texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace test_runner {

// A source position: file, 1-based line and column.
struct SourceLocation {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

enum class TestKind : std::uint8_t { Unit, Integration, Doc, Unknown };

// How a test is expected to end. `expected_message` is used only with YesWithMessage.
enum class ExpectedFailure : std::uint8_t { No, Yes, YesWithMessage };

struct TestDescriptor {
  std::string_view name;
  bool ignore = false;
  std::optional<std::string_view> ignore_message;
  std::string_view source_path;
  std::uint64_t start_line = 0;
  std::uint64_t start_col = 0;
  std::uint64_t end_line = 0;
  std::uint64_t end_col = 0;
  ExpectedFailure expected_failure = ExpectedFailure::No;
  std::string_view expected_message;  // the text the failure must contain (YesWithMessage)
  bool build_must_fail = false;
  bool build_only = false;
  TestKind kind = TestKind::Unknown;
};

// What a body returns: success (no text) or a failure text.
struct BodyResult {
  std::optional<std::string_view> failure;

  static constexpr BodyResult success() { return {}; }
};

using TestBody = BodyResult (*)();

struct TestCase {
  TestDescriptor descriptor;
  TestBody body = nullptr;
};

// Registry order: ascending byte order of the names.
using TestRegistry = std::span<const TestCase* const>;

}  // namespace test_runner
