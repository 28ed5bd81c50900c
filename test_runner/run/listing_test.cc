/*
 * Runs list_selected_tests over a small static registry of three tests, two of them ignored, and
 * compares the exact bytes it produces. The report goes to a sink in memory, or to one that starts
 * failing after a set number of bytes, and the log file is read back from a scratch directory.
 * Each test fills its own RunOptions, so only the fields it sets differ from the defaults.
 */
#include "test_runner/run/listing.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "test_runner/output_sink.h"
#include "test_runner/platform/fd_output.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sinks.h"

namespace test_runner {
namespace {

using testing_support::FailingSink;
using testing_support::StringSink;
TestCase make_case(std::string_view name, bool ignore) {
  TestCase test;
  test.descriptor.name = name;
  test.descriptor.ignore = ignore;
  if (ignore) test.descriptor.ignore_message = "needs a device";
  test.descriptor.kind = TestKind::Integration;
  return test;
}

const TestCase kCompute = make_case("compute_runs", true);
const TestCase kHostOne = make_case("host_one_runs", false);
const TestCase kHostTwo = make_case("host_two_runs", true);
// The array holds pointers, so the cases live at namespace scope and outlast every listing made
// from them.
const TestCase* const kCases[] = {&kCompute, &kHostOne, &kHostTwo};
const TestRegistry kRegistry(kCases);

class ListingTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: sink_ has to precede out_, and
  // scratch_ has to precede dir_ and log_path_, which are made from it.
  StringSink sink_;
  ReportOutput out_{sink_, nullptr, false};
  testing_support::ScratchDir scratch_{"listing"};
  const std::string& dir_ = scratch_.path();
  std::string log_path_ = scratch_ / "list.log";
};

TEST_F(ListingTest, EachFormatListsTheSelectedTestsInRegistryOrder) {
  const std::string lines = "compute_runs: test\nhost_one_runs: test\nhost_two_runs: test\n";
  struct Row {
    ReportFormat format;
    std::vector<std::string> filters;
    std::string want;
  };
  // The filter "host" drops compute_runs and leaves two names. When nothing matches, the pretty
  // format prints its count without the blank line in front, and the terse format prints nothing.
  const Row rows[] = {{ReportFormat::Pretty, {}, lines + "\n3 tests, 0 benchmarks\n"},
                      {ReportFormat::Junit, {}, lines + "\n3 tests, 0 benchmarks\n"},
                      {ReportFormat::Terse, {}, lines},
                      {ReportFormat::Pretty,
                       {"host"},
                       "host_one_runs: test\nhost_two_runs: test\n\n2 tests, 0 benchmarks\n"},
                      {ReportFormat::Pretty, {"nothing matches"}, "0 tests, 0 benchmarks\n"},
                      {ReportFormat::Terse, {"nothing matches"}, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    // The rows share one sink, so text left by the previous row would otherwise run into this one.
    sink_.text.clear();
    RunOptions options;
    options.list = true;
    options.format = row.format;
    options.filters = row.filters;
    ASSERT_TRUE(list_selected_tests(options, kRegistry, out_));
    EXPECT_EQ(sink_.text, row.want);
  }
}

// The filter narrows the log as it does the report. A log line puts the kind word before the name,
// and the ignored host_two_runs is logged like the others, without its reason.
TEST_F(ListingTest, LogFileGetsOneLinePerListedTest) {
  RunOptions options;
  options.list = true;
  options.filters = {"host"};
  options.log_file = log_path_;
  ASSERT_TRUE(list_selected_tests(options, kRegistry, out_));
  const auto log = read_file(log_path_);
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "test host_one_runs\ntest host_two_runs\n");
}

// The log file is opened before the reporter is told that discovery started, which is why the sink
// is still empty when the missing directory gives ENOENT.
TEST_F(ListingTest, LogFileThatCannotBeCreatedStopsTheListingBeforeAnyOutput) {
  RunOptions options;
  options.list = true;
  options.log_file = dir_ + "/missing/list.log";
  const IoResult listed = list_selected_tests(options, kRegistry, out_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().os_code, ENOENT);
  EXPECT_EQ(sink_.text, "");
}

TEST_F(ListingTest, OutputErrorStopsTheListing) {
  // The limit is the length of the first report line, 19 bytes, so compute_runs is listed in full
  // and the line of host_one_runs is the one that fails.
  FailingSink closed(std::string("compute_runs: test\n").size());
  ReportOutput out(closed, nullptr, false);
  RunOptions options;
  options.list = true;
  options.log_file = log_path_;
  const IoResult listed = list_selected_tests(options, kRegistry, out);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().os_code, EPIPE);
  // The listing stops at the line that failed, before its log line.
  const auto log = read_file(log_path_);
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "test compute_runs\n");
}

}  // namespace
}  // namespace test_runner
