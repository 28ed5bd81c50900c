#include "test_runner/run/listing.h"

#include <cassert>
#include <optional>
#include <utility>

#include "test_runner/outcome_types.h"
#include "test_runner/reporters/reporter.h"
#include "test_runner/run/log_file.h"
#include "test_runner/run/selection.h"

namespace test_runner {

IoResult list_selected_tests(const RunOptions& options, TestRegistry registry, ReportOutput& out) {
  // JUnit has no listing form of its own: it lists as the pretty format does. A listing is never
  // coloured, multi-threaded or timed.
  const ReportFormat format =
      options.format == ReportFormat::Junit ? ReportFormat::Pretty : options.format;
  const std::unique_ptr<Reporter> reporter = make_reporter(format, out, ReporterSettings{});
  assert(reporter != nullptr);

  std::optional<LogFile> log;
  if (options.log_file) {
    auto created = LogFile::create(*options.log_file);
    if (!created) return Unexpected{std::move(created).error()};
    log.emplace(std::move(*created));
  }

  if (IoResult started = reporter->discovery_started(); !started) return started;
  DiscoveryCounters counters;
  // The registry knows plain tests only, so every listed entry is a "test".
  constexpr std::string_view kKindWord = "test";
  for (const TestCase& test : select_tests(registry, options)) {
    ++counters.tests;
    if (test.descriptor.ignore) ++counters.ignored;
    if (IoResult listed = reporter->test_discovered(test.descriptor, kKindWord); !listed) {
      return listed;
    }
    if (log) {
      if (IoResult logged = log->write_listed(kKindWord, test.descriptor); !logged) return logged;
    }
  }
  return reporter->discovery_finished(counters);
}

}  // namespace test_runner
