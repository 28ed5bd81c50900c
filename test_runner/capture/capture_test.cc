/*
 * Checks the text of a failure report, where it is written, and how the process ends when the
 * failure cannot be caught. The last case needs a process that dies, so it is a death test: its
 * statement runs in a child, and the parent checks the child's signal and standard error.
 */
#include "test_runner/capture/capture.h"

#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "test_runner/capture/failure.h"

namespace test_runner {
namespace {

TEST(FailureReport, HeadNamesThreadIdLocationAndMessage) {
  EXPECT_EQ(failure_report_head("generated_host_exchange_graph_runs_end_to_end", 4242,
                                SourceLocation{"crates/navo-runtime/tests/hardware_e2e", 18, 5},
                                "V410 host test runner failed with exit status: 3"),
            "\nthread 'generated_host_exchange_graph_runs_end_to_end' (4242) panicked at "
            "crates/navo-runtime/tests/hardware_e2e:18:5:\n"
            "V410 host test runner failed with exit status: 3\n");
}

TEST(FailureReport, GoesIntoTheCaptureTargetWhenThereIsOne) {
  auto buffer = std::make_shared<CaptureBuffer>();
  buffer->append("before\n");
  set_capture_target(buffer);
  try {
    raise_failure("boom", SourceLocation{"f.cc", 1, 2});
  } catch (const TestFailure& failure) {
    set_capture_target(nullptr);
    // The six letters of "before" and their line feed come first, so the report starts at byte 7.
    EXPECT_EQ(failure.capture_offset(), 7u);
    EXPECT_EQ(buffer->take(), "before\n" + failure.report());
    EXPECT_EQ(failure.report().rfind("\nthread '<unnamed>' (", 0), 0u);
  }
}

// A failure raised on a thread that a test started, outside any body, cannot be caught: the
// guard writes what was captured to standard output, the report to standard error, and aborts.
void raise_on_a_started_thread() {
  switch_on_capture(true);
  install_uncatchable_failure_guard();
  // Set before the thread is created, because a new thread takes over its creator's target at that
  // moment.
  set_capture_target(std::make_shared<CaptureBuffer>());
  std::cout << "captured before the failure\n";
  std::thread([] {
    std::cout << "from the thread\n";
    raise_failure("cannot be caught", SourceLocation{"t.cc", 7, 3});
  }).join();
}

TEST(UncatchableFailureGuardDeathTest, WritesCaptureToStdoutReportToStderrAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against standard error only, and its leading ^ allows no other text
  // before the report.
  EXPECT_EXIT(raise_on_a_started_thread(), testing::KilledBySignal(SIGABRT),
              "^\nthread '<unnamed>' \\([0-9]+\\) panicked at t.cc:7:3:\ncannot be caught\n");
}

}  // namespace
}  // namespace test_runner
