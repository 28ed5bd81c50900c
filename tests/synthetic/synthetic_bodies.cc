#include "tests/synthetic/synthetic_bodies.h"

#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hardware_suite/hardware_cases.h"
#include "hardware_suite/workspace_root.h"
#include "test_runner/capture/failure.h"

namespace synthetic {

namespace {

using test_runner::BodyResult;
using test_runner::SourceLocation;

constexpr std::string_view kSourceFile = "tests/synthetic/synthetic_bodies.cc";

// The generated test this thread runs: its name, and the index after the last '_' (0 on the
// calling-thread fallback, whose thread is "main").
struct Identity {
  std::string name;
  std::size_t index = 0;
};

Identity identity() {
  Identity who{std::string(test_runner::thread_report_name()), 0};
  const std::size_t underscore = who.name.rfind('_');
  if (underscore == std::string::npos) return who;
  for (std::size_t i = underscore + 1; i < who.name.size(); ++i) {
    const char c = who.name[i];
    if (c < '0' || c > '9') return {who.name, 0};
    who.index = who.index * 10 + static_cast<std::size_t>(c - '0');
  }
  return who;
}

std::ostream& stream_for(std::size_t seq) {
  switch (seq % 3) {
    case 0:
      return std::cout;
    case 1:
      return std::cerr;
    default:
      return std::clog;
  }
}

void print_lines(const std::string& name, std::size_t thread, std::size_t count) {
  for (std::size_t seq = 0; seq < count; ++seq) stream_for(seq) << print_line(name, thread, seq);
}

BodyResult pass() { return BodyResult::success(); }

BodyResult fail() {
  test_runner::raise_failure(failure_message(identity().name), SourceLocation{kSourceFile, 1, 1});
}

BodyResult foreign() { throw std::runtime_error("foreign exception in " + identity().name); }

BodyResult print() {
  const Identity who = identity();
  print_lines(who.name, 0, lines_per_thread(settings().print_bytes, 1));
  return BodyResult::success();
}

BodyResult printfail() {
  print();
  return fail();
}

BodyResult threads() {
  const Identity who = identity();
  const std::size_t count = settings().print_threads;
  const std::size_t lines = lines_per_thread(settings().print_bytes, count);
  std::vector<std::thread> started;
  started.reserve(count);
  for (std::size_t thread = 1; thread <= count; ++thread) {
    started.emplace_back(print_lines, who.name, thread, lines);
  }
  for (std::thread& thread : started) thread.join();
  return BodyResult::success();
}

BodyResult child() {
  const Identity who = identity();
  const ChildPlan plan = child_plan(who.index);
  const std::string sleep_ms = std::to_string(settings().child_sleep_ms);
  const std::string said = "runner of " + who.name + "\n";
  const std::string code = std::to_string(plan.signal != 0 ? plan.signal : plan.exit_code);
  const test_runner::EnvironmentPair environment[] = {
      {"FAKE_RUNNER_SLEEP_MS", sleep_ms},
      {"FAKE_RUNNER_STDOUT", said},
      {"FAKE_RUNNER_STDERR", said},
      {plan.signal != 0 ? "FAKE_RUNNER_SIGNAL" : "FAKE_RUNNER_EXIT", code}};
  const std::string launch_message = "launch the runner of " + who.name;
  const std::string failure_message = "the runner of " + who.name + " failed with {status}";
  const hardware_suite::RunnerLaunch launch = {
      .executable = plan.missing ? "target/debug/navo-absent-e2e" : "target/debug/navo-host-e2e",
      .environment = environment,
      .launch_message = launch_message,
      .launch_location = SourceLocation{kSourceFile, 2, 1},
      .failure_message = failure_message,
      .failure_location = SourceLocation{kSourceFile, 3, 1}};
  hardware_suite::run_runner(launch, hardware_suite::workspace_root());
  return BodyResult::success();
}

BodyResult block() {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) return BodyResult::success();
  }
}

BodyResult raiseonthread() {
  const Identity who = identity();
  std::cout << who.name << " before the failure\n";
  std::thread([name = who.name] {
    test_runner::raise_failure("raised on a thread started by " + name,
                               SourceLocation{kSourceFile, 4, 1});
  }).join();
  return BodyResult::success();
}

BodyResult printraise() {
  print();
  std::thread([name = identity().name] {
    test_runner::raise_failure("raised on a thread started by " + name,
                               SourceLocation{kSourceFile, 4, 1});
  }).join();
  return BodyResult::success();
}

// Returns at once, leaving a thread that waits until standard input ends and then prints
// settings().print_bytes, after the test's result was handed over; "late printing done" on
// descriptor 2 says it has finished.
BodyResult lateprint() {
  std::thread([name = identity().name] {
    block();
    print_lines(name, 1, lines_per_thread(settings().print_bytes, 1));
    constexpr std::string_view kDone = "late printing done\n";
    [[maybe_unused]] const ssize_t n = ::write(2, kDone.data(), kDone.size());
  }).detach();
  return BodyResult::success();
}

// Waits until the file SYNTHETIC_RELEASE_FILE names exists, then passes.
BodyResult waitfile() {
  const char* path = std::getenv("SYNTHETIC_RELEASE_FILE");  // NOLINT(concurrency-mt-unsafe)
  while (path != nullptr && ::access(path, F_OK) != 0) ::usleep(10000);
  return BodyResult::success();
}

}  // namespace

SyntheticSettings& settings() {
  static SyntheticSettings values;
  return values;
}

std::string print_line(std::string_view name, std::size_t thread, std::size_t seq) {
  std::string line(name);
  line += ' ';
  line += std::to_string(thread);
  line += ' ';
  line += std::to_string(seq);
  line += ' ';
  assert(line.size() < kLineBytes);
  line.resize(kLineBytes - 1, '.');
  line += '\n';
  return line;
}

std::size_t lines_per_thread(std::size_t bytes, std::size_t threads) {
  const std::size_t lines = bytes / kLineBytes / (threads == 0 ? 1 : threads);
  return lines == 0 ? 1 : lines;
}

std::string failure_message(std::string_view name) {
  return "synthetic failure of " + std::string(name);
}

ChildPlan child_plan(std::size_t index) {
  switch (index % 4) {
    case 0:
      return {};
    case 1:
      return {.exit_code = static_cast<int>(index % 100) + 1};
    case 2:
      return {.signal = (index / 4) % 2 == 0 ? SIGKILL : SIGTERM};
    default:
      return {.missing = true};
  }
}

test_runner::TestBody body_of(std::string_view kind) {
  struct Entry {
    std::string_view kind;
    test_runner::TestBody body;
  };
  static constexpr Entry kBodies[] = {{"pass", pass},
                                      {"fail", fail},
                                      {"foreign", foreign},
                                      {"print", print},
                                      {"printfail", printfail},
                                      {"threads", threads},
                                      {"child", child},
                                      {"block", block},
                                      {"raiseonthread", raiseonthread},
                                      {"printraise", printraise},
                                      {"lateprint", lateprint},
                                      {"waitfile", waitfile}};
  for (const Entry& entry : kBodies) {
    if (entry.kind == kind) return entry.body;
  }
  return nullptr;
}

}  // namespace synthetic
