// Microbenchmarks of the report text whose cost grows with the output: escaping and decoding of
// captured output, the CDATA rule, durations as text, the failure report, the terse progress
// marks and the shuffle. Each reports bytes or items per second, so that a cost that grows faster
// than the input shows as a falling rate across the ranges.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "test_runner/capture/failure.h"
#include "test_runner/outcome_types.h"
#include "test_runner/output_sink.h"
#include "test_runner/registry_types.h"
#include "test_runner/reporters/human_text.h"
#include "test_runner/reporters/terse_reporter.h"
#include "test_runner/run/selection.h"
#include "test_runner/terminal/report_output.h"
#include "test_runner/text/json_text.h"
#include "test_runner/text/seconds_text.h"
#include "test_runner/text/utf8.h"
#include "test_runner/text/xml_text.h"
#include "tests/support/sinks.h"

namespace {

using testing_support::StringSink;
using namespace test_runner;

// Captured output as tests print it: lines of text, some quotes, backslashes, tabs and control
// characters, multi-byte characters, and now and then a byte that is not UTF-8.
std::string captured_output(std::size_t size) {
  static constexpr std::string_view kLines[] = {
      "exchange 12 of 64: 8192 bytes moved, checksum 0x5f3a\n",
      "\tdevice said \"ready\" at C:\\tiles\\1471\n",
      "temperature 41\xc2\xb0"
      "C, \xe2\x9c\x93 verified ]]> done <?pi\n",
      "\x1b[32mgreen\x1b[0m and a stray \xff byte\r\n",
  };
  std::string text;
  text.reserve(size + 64);
  for (std::size_t i = 0; text.size() < size; ++i) text += kLines[i % std::size(kLines)];
  text.resize(size);
  return text;
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

// One of the encoders that captured output goes through, over `range(0)` bytes of it.
void encoder(benchmark::State& state, void (*encode)(std::string&, std::string_view)) {
  const std::string input = captured_output(static_cast<std::size_t>(state.range(0)));
  std::string out;
  encode(out, input);  // the output's memory is in place before the timing starts
  for (auto _ : state) {
    out.clear();
    encode(out, input);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, input.size());
}
BENCHMARK_CAPTURE(encoder, json_escaping, append_json_output)
    ->RangeMultiplier(16)
    ->Range(64, 16 << 20);
BENCHMARK_CAPTURE(encoder, lossy_utf8_decoding, append_lossy_utf8)
    ->RangeMultiplier(16)
    ->Range(64, 16 << 20);
BENCHMARK_CAPTURE(encoder, cdata_rule, append_cdata)->RangeMultiplier(16)->Range(64, 16 << 20);

void seconds_formatting(benchmark::State& state) {
  std::uint64_t nanoseconds = 1;
  for (auto _ : state) {
    nanoseconds = nanoseconds * 6364136223846793005u + 1442695040888963407u;
    const auto duration = std::chrono::nanoseconds(nanoseconds % 100'000'000'000u);
    benchmark::DoNotOptimize(seconds_text(duration));
    benchmark::DoNotOptimize(fixed_seconds(duration, 3));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(seconds_formatting);

// The failure report's first part, then the failures section over `range(0)` failed tests whose
// captured output is that report.
void failure_report(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("generated_case_" + std::to_string(i));
  StringSink sink;
  ReportOutput out(sink, nullptr, false);
  for (auto _ : state) {
    std::vector<TestOutput> failures;
    failures.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      TestDescriptor test;
      test.name = names[count - 1 - i];
      failures.emplace_back(
          test, failure_report_head(test.name, 4242, SourceLocation{"crates/suite", 18, 5},
                                    "V410 host test runner failed with exit status: 3"));
    }
    if (!write_section(out, "failures", failures) || !out.flush()) {
      state.SkipWithError("the section could not be written");
      break;
    }
    sink.text.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(failure_report)->RangeMultiplier(16)->Range(1, 1 << 16);

// A whole terse report of `range(0)` results, one in 97 of them a failure.
void terse_progress_marks(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  TestDescriptor test;
  test.name = "synthetic_00042";
  const TestOutcome passed{TestOutcome::Kind::Passed, {}};
  const TestOutcome failed{TestOutcome::Kind::Failed, {}};
  const RunCounters counters;
  StringSink sink;
  for (auto _ : state) {
    ReportOutput out(sink, nullptr, false);
    TerseReporter reporter(out, ReporterSettings{});
    benchmark::DoNotOptimize(reporter.run_started(count, std::nullopt));
    for (std::size_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(
          reporter.test_finished(test, i % 97 == 96 ? failed : passed, {}, {}, counters));
    }
    sink.text.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(terse_progress_marks)->RangeMultiplier(16)->Range(16, 1 << 16);

void shuffle(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("synthetic_" + std::to_string(i));
  std::vector<TestCase> tests(count);
  for (std::size_t i = 0; i < count; ++i) tests[i].descriptor.name = names[i];
  std::uint64_t seed = 0;
  for (auto _ : state) {
    shuffle_order(++seed, tests);
    benchmark::DoNotOptimize(tests.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(shuffle)->RangeMultiplier(16)->Range(16, 1 << 16);

}  // namespace

BENCHMARK_MAIN();
