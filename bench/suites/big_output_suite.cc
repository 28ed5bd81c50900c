// The runner over two tests that each print NAVO_BIG_OUTPUT_BYTES bytes to std::cout, which
// the runner captures: one passes, one fails after printing. Select one by name to measure the
// peak memory that a large captured output costs.
#include <cstddef>
#include <iostream>
#include <string>

#include "test_runner/capture/failure.h"
#include "test_runner/registry_types.h"
#include "test_runner/runner_entry.h"

namespace {

using test_runner::BodyResult;
using test_runner::TestCase;
using test_runner::TestKind;

constexpr std::size_t kBytes = NAVO_BIG_OUTPUT_BYTES;

// Lines of 64 bytes, written in 64 KiB pieces.
void print_output() {
  std::string line(63, 'x');
  line += '\n';
  std::string piece;
  while (piece.size() < 65536) piece += line;
  std::size_t left = kBytes;
  while (left > 0) {
    const std::size_t n = left < piece.size() ? left : piece.size();
    std::cout.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

BodyResult prints_and_passes() {
  print_output();
  return BodyResult::success();
}

BodyResult prints_and_fails() {
  print_output();
  test_runner::raise_failure("failed after printing",
                             test_runner::SourceLocation{"bench/suites/big_output_suite.cc", 1, 1});
}

constexpr TestCase make_case(std::string_view name, test_runner::TestBody body) {
  TestCase test{};
  test.descriptor.name = name;
  test.descriptor.source_path = "bench/suites/big_output_suite.cc";
  test.descriptor.kind = TestKind::Integration;
  test.body = body;
  return test;
}

constexpr TestCase kFails = make_case("big_output_fails", prints_and_fails);
constexpr TestCase kPasses = make_case("big_output_passes", prints_and_passes);
constexpr const TestCase* kRegistry[] = {&kFails, &kPasses};

}  // namespace

int main(int argc, char** argv) {
  test_runner::process_start(argc, argv);
  test_runner::runner_entry(kRegistry);
  test_runner::exit_process(0);
}
