// The entry of the synthetic suite: the same start-up and runner_entry as hardware_e2e, over a
// registry generated at start-up from the environment, for load and fault tests of the runner.
//
//   SYNTHETIC_TESTS=kind:count[,kind:count...]   the tests, named "{kind}_{index}" with the
//                                                index in five digits (kinds: synthetic_bodies.h)
//   SYNTHETIC_PRINT_BYTES=n     bytes each printing test writes (default 4096)
//   SYNTHETIC_PRINT_THREADS=n   threads each "threads" test starts (default 4)
//   SYNTHETIC_CHILD_SLEEP_MS=n  milliseconds each launched runner executable sleeps first
//   SYNTHETIC_SPAWNS=n          runner executables each "spawnloop" test launches (default 100)
//   SYNTHETIC_FORK_MS=n         milliseconds the "forksignal" test waits before it forks, and
//                               the "forkhold" test goes on forking
//
// A malformed setting ends the process with exit status 2 and a line on standard error.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/runner_entry.h"
#include "tests/synthetic/synthetic_bodies.h"

namespace {

using test_runner::TestCase;

[[noreturn]] void reject(const std::string& text) {
  const std::string line = "synthetic suite: " + text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
  ::_exit(2);
}

std::size_t number(std::string_view text, std::string_view what) {
  std::size_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) {
    reject(std::string(what) + " is `" + std::string(text) + "`, not a number");
  }
  return value;
}

std::size_t number_setting(const char* variable, std::size_t fallback) {
  const char* value = std::getenv(variable);
  return value == nullptr ? fallback : number(value, variable);
}

// Names and cases live for the whole process: the registry refers to them.
std::vector<std::string>& names() {
  static auto* const all = new std::vector<std::string>;
  return *all;
}

test_runner::TestRegistry build_registry(std::string_view plan) {
  std::vector<std::pair<std::string_view, test_runner::TestBody>> planned;
  while (!plan.empty()) {
    const std::size_t comma = plan.find(',');
    const std::string_view item = plan.substr(0, comma);
    plan = comma == std::string_view::npos ? std::string_view{} : plan.substr(comma + 1);
    const std::size_t colon = item.find(':');
    const std::string_view kind = item.substr(0, colon);
    const test_runner::TestBody body = synthetic::body_of(kind);
    if (body == nullptr || colon == std::string_view::npos) {
      reject("SYNTHETIC_TESTS item `" + std::string(item) + "` is not kind:count");
    }
    const std::size_t count = number(item.substr(colon + 1), "a test count");
    for (std::size_t index = 0; index < count; ++index) {
      char digits[24];
      std::snprintf(digits, sizeof digits, "%05zu", index);
      names().push_back(std::string(kind) + "_" + digits);
      planned.emplace_back(kind, body);
    }
  }
  static auto* const cases = new std::vector<TestCase>;
  cases->reserve(planned.size());
  for (std::size_t i = 0; i < planned.size(); ++i) {
    TestCase test;
    test.descriptor.name = names()[i];
    test.descriptor.source_path = "tests/synthetic";
    test.descriptor.start_line = i + 1;
    test.descriptor.start_col = 1;
    test.descriptor.end_line = i + 1;
    test.descriptor.end_col = 1 + names()[i].size();
    test.descriptor.kind = test_runner::TestKind::Integration;
    test.body = planned[i].second;
    cases->push_back(test);
  }
  std::sort(cases->begin(), cases->end(), [](const TestCase& a, const TestCase& b) {
    return a.descriptor.name < b.descriptor.name;
  });
  static auto* const registry = new std::vector<const TestCase*>;
  for (const TestCase& test : *cases) registry->push_back(&test);
  return *registry;
}

}  // namespace

int main(int argc, char** argv) {
  test_runner::process_start(argc, argv);
  synthetic::SyntheticSettings& settings = synthetic::settings();
  settings.print_bytes = number_setting("SYNTHETIC_PRINT_BYTES", settings.print_bytes);
  settings.print_threads = number_setting("SYNTHETIC_PRINT_THREADS", settings.print_threads);
  settings.child_sleep_ms = number_setting("SYNTHETIC_CHILD_SLEEP_MS", settings.child_sleep_ms);
  settings.fork_ms = number_setting("SYNTHETIC_FORK_MS", settings.fork_ms);
  settings.spawns = number_setting("SYNTHETIC_SPAWNS", settings.spawns);
  const char* plan = std::getenv("SYNTHETIC_TESTS");
  test_runner::runner_entry(build_registry(plan == nullptr ? "" : plan));
  test_runner::exit_process(0);
}
