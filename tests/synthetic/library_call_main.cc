// The runner called as a library function, twice, by a process that lives on. The first call
// runs three tests on two threads with --fail-fast: "first_fails" fails at once and ends the run
// while "second_waits" still runs. Only after the call has returned is "second_waits" let go; its
// thread then judges and hands in its result, touching nothing the call owned. The second call
// runs "third_passes" alone.
//
// Standard output holds the two reports; standard error says "first call returned {status}",
// "abandoned test ended" (or "abandoned test still running" after 60 s) and "second call
// returned {status}", one line each. Exit status 0 when all went as described, else 1.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/capture/failure.h"
#include "test_runner/platform/environment.h"
#include "test_runner/registry_types.h"
#include "test_runner/runner_entry.h"

namespace {

using test_runner::BodyResult;
using test_runner::TestCase;

constexpr std::string_view kWaitingThread = "second_waits";

std::atomic<bool> g_release{false};

BodyResult fails_at_once() {
  test_runner::raise_failure(
      "the first test fails",
      test_runner::SourceLocation{"tests/synthetic/library_call_main.cc", 1, 1});
}

BodyResult waits_for_release() {
  while (!g_release.load()) ::usleep(1000);
  return BodyResult::success();
}

BodyResult passes() { return BodyResult::success(); }

TestCase make_case(std::string_view name, test_runner::TestBody body) {
  TestCase test;
  test.descriptor.name = name;
  test.descriptor.source_path = "tests/synthetic/library_call_main.cc";
  test.descriptor.kind = test_runner::TestKind::Integration;
  test.body = body;
  return test;
}

const TestCase kFirst = make_case("first_fails", fails_at_once);
const TestCase kSecond = make_case(kWaitingThread, waits_for_release);
const TestCase kThird = make_case("third_passes", passes);
const TestCase* const kRegistry[] = {&kFirst, &kSecond, &kThird};

// Whether a thread of this process bears `name`.
bool thread_named(std::string_view name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(tasks)) {
    std::ifstream comm("/proc/self/task/" + std::string(entry->d_name) + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  ::closedir(tasks);
  return found;
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(2, text.data(), text.size());
}

// A separate frame, so that the caller's options are gone when it returns.
int call(std::vector<std::string> args) {
  const test_runner::Environment env{{"NAVO_BOOTSTRAP", "1"}};
  return test_runner::run_command_line(args, env, kRegistry);
}

}  // namespace

int main() {
  const int first =
      call({"library_call", "-Z", "unstable-options", "--fail-fast", "--test-threads", "2"});
  say("first call returned " + std::to_string(first));
  g_release.store(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ended = false;
  while (!(ended = !thread_named(kWaitingThread)) && std::chrono::steady_clock::now() < deadline) {
    ::usleep(1000);
  }
  say(ended ? "abandoned test ended" : "abandoned test still running");
  const int second = call({"library_call", "--test-threads", "2", "third_passes"});
  say("second call returned " + std::to_string(second));
  test_runner::exit_process(first == 101 && ended && second == 0 ? 0 : 1);
}
