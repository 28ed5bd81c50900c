/*
 * Checks the number-to-name lookup at both ends of its range, just outside them and at some
 * numbers between.
 */
#include "test_runner/platform/signal_name.h"

#include <string_view>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

TEST(SignalName, NamesTheClassicSignalsOnly) {
  struct Row {
    int number;
    std::string_view want;
  };
  const Row rows[] = {{0, ""},         {1, "SIGHUP"},     {2, "SIGINT"},  {15, "SIGTERM"},
                      {17, "SIGCHLD"}, {26, "SIGVTALRM"}, {30, "SIGPWR"}, {31, "SIGSYS"},
                      {32, ""},        {-1, ""}};
  for (const Row& row : rows) {
    // Puts the row's number into a failure message, since all rows share one expectation line.
    SCOPED_TRACE(row.number);
    EXPECT_EQ(signal_name(row.number), row.want);
  }
}

}  // namespace
}  // namespace test_runner
