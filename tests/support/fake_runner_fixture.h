// Test support for running hardware cases against the fake runner executables, which the unit
// tests' workspace root holds (their settings are described in tests/fixtures/fake_runner.cc).
// The fixture gives each test a clean slate: no FAKE_RUNNER_* or NAVO_HOST_TEST_* variable set,
// a fresh capture buffer as the thread's capture target (failure reports land there, not on
// standard error), a temporary directory, and standard input at end of file. Test thread only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_runner/capture/capture.h"
#include "test_runner/capture/failure.h"
#include "tests/support/scratch_dir.h"

namespace hardware_suite {

class FakeRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runners that record their standard input read it to the end.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  }

  void SetUp() override {
    for (const char* name : {"NAVO_HOST_TEST_EXCHANGE", "NAVO_HOST_TEST_BYTES",
                             "NAVO_HOST_TEST_REMOTE_D2H", "NAVO_HOST_TEST_TILE"}) {
      unset(name);
    }
    for (const char* setting : {"SLEEP_MS", "STDOUT", "STDERR", "RECORD", "SIGNAL", "EXIT"}) {
      for (const char* key : {"", "_COMPUTE", "_HOST", "_MULTI_EPOCH", "_REMOTE_D2H"}) {
        unset(std::string("FAKE_RUNNER_") + setting + key);
      }
    }
    buffer_ = std::make_shared<test_runner::CaptureBuffer>();
    test_runner::set_capture_target(buffer_);
  }

  void TearDown() override {
    test_runner::set_capture_target(nullptr);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // NOLINTBEGIN(concurrency-mt-unsafe): the test's only thread changes the environment
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
      // NOLINTEND(concurrency-mt-unsafe)
    }
  }

  // Sets a variable of this process (and so of every runner it starts) until the test ends.
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): test thread only
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): test thread only
  }

  // Runs `test` and returns the failure it raised, or nothing when it returned.
  template <class F>
  static std::optional<test_runner::TestFailure> failure_of(F test) {
    try {
      test();
    } catch (const test_runner::TestFailure& failure) {
      return failure;
    }
    return std::nullopt;
  }

  // What the running test printed and raised so far.
  std::string captured() const { return buffer_->prefix(buffer_->size()); }
  // The test's own directory, removed with everything in it when the test ends.
  std::filesystem::path temp_dir() const { return scratch_.path(); }

 private:
  void save(const std::string& name) {
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<test_runner::CaptureBuffer> buffer_;
  ::testing_support::ScratchDir scratch_{"fake_runner_test"};
};

}  // namespace hardware_suite
