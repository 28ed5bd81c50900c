// The runner over tests that print to std::cout, which the runner captures, then pass or fail:
//   big_output_passes, big_output_fails      NAVO_BIG_OUTPUT_BYTES of text, lines of 64 bytes
//   big_invalid_passes, big_invalid_fails    as many bytes, every one but the line feeds
//                                            ill-formed UTF-8 (each becomes a U+FFFD)
//   given_output_passes, given_output_fails  the bytes of the variable BIG_OUTPUT_TEXT
// Select one by name to measure the peak memory that a large captured output costs, or to see
// how a report writes given bytes.
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "test_runner/capture/failure.h"
#include "test_runner/registry_types.h"
#include "test_runner/runner_entry.h"

namespace {

using test_runner::BodyResult;
using test_runner::TestCase;
using test_runner::TestKind;

constexpr std::size_t kBytes = NAVO_BIG_OUTPUT_BYTES;

// kBytes in lines of 63 `fill` bytes and a line feed, written in 64 KiB pieces.
void print_lines(char fill) {
  std::string line(63, fill);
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

void print_given() {
  const char* text = std::getenv("BIG_OUTPUT_TEXT");  // NOLINT(concurrency-mt-unsafe): read-only
  if (text != nullptr) std::cout << text;
}

[[noreturn]] void fail() {
  test_runner::raise_failure("failed after printing",
                             test_runner::SourceLocation{"bench/suites/big_output_suite.cc", 1, 1});
}

BodyResult big_output_passes() {
  print_lines('x');
  return BodyResult::success();
}
BodyResult big_output_fails() {
  print_lines('x');
  fail();
}
BodyResult big_invalid_passes() {
  print_lines('\xFF');
  return BodyResult::success();
}
BodyResult big_invalid_fails() {
  print_lines('\xFF');
  fail();
}
BodyResult given_output_passes() {
  print_given();
  return BodyResult::success();
}
BodyResult given_output_fails() {
  print_given();
  fail();
}

constexpr TestCase make_case(std::string_view name, test_runner::TestBody body) {
  TestCase test{};
  test.descriptor.name = name;
  test.descriptor.source_path = "bench/suites/big_output_suite.cc";
  test.descriptor.kind = TestKind::Integration;
  test.body = body;
  return test;
}

constexpr TestCase kCases[] = {
    make_case("big_invalid_fails", big_invalid_fails),
    make_case("big_invalid_passes", big_invalid_passes),
    make_case("big_output_fails", big_output_fails),
    make_case("big_output_passes", big_output_passes),
    make_case("given_output_fails", given_output_fails),
    make_case("given_output_passes", given_output_passes),
};
constexpr const TestCase* kRegistry[] = {&kCases[0], &kCases[1], &kCases[2],
                                         &kCases[3], &kCases[4], &kCases[5]};

}  // namespace

int main(int argc, char** argv) {
  test_runner::process_start(argc, argv);
  test_runner::runner_entry(kRegistry);
  test_runner::exit_process(0);
}
