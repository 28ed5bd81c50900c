/*
 * Checks the wording and success() against raw statuses built by hand, so no process has to be
 * started or killed.
 */
#include "hardware_suite/status_text.h"

#include <string_view>

#include <gtest/gtest.h>

namespace hardware_suite {
namespace {

using test_runner::WaitStatus;

TEST(StatusText, DescribesHowTheChildEnded) {
  struct Row {
    int raw;
    std::string_view want;
  };
  // Exit codes sit in the second byte, as in 3 << 8. Signals sit in the low seven bits, with 0x80
  // added for a core dump. From 32 up no name is expected, so 0x80 | 40 has the core note right
  // after the number.
  const Row rows[] = {{0, "exit status: 0"},
                      {1 << 8, "exit status: 1"},
                      {3 << 8, "exit status: 3"},
                      {255 << 8, "exit status: 255"},
                      {1, "signal: 1 (SIGHUP)"},
                      {9, "signal: 9 (SIGKILL)"},
                      {13, "signal: 13 (SIGPIPE)"},
                      {16, "signal: 16 (SIGSTKFLT)"},
                      {31, "signal: 31 (SIGSYS)"},
                      {32, "signal: 32"},
                      {34, "signal: 34"},
                      {64, "signal: 64"},
                      {0x80 | 6, "signal: 6 (SIGABRT) (core dumped)"},
                      {0x80 | 11, "signal: 11 (SIGSEGV) (core dumped)"},
                      {0x80 | 40, "signal: 40 (core dumped)"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(status_text(WaitStatus{row.raw}), row.want);
  }
}

TEST(StatusText, OnlyExitCodeZeroIsSuccess) {
  EXPECT_TRUE(WaitStatus{0}.success());
  // Both ends of the nonzero exit codes, then a signal without and with the core flag.
  for (const int raw : {1 << 8, 255 << 8, 9, 0x80 | 6}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(WaitStatus{raw}.success());
  }
}

}  // namespace
}  // namespace hardware_suite
