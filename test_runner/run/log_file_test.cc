/*
 * Checks the bytes, the permissions and the errors of LogFile on real files in a scratch
 * directory. The tests create a log, write through it and read the file back by its path while the
 * log is still open, which shows that lines reach the file without a flush or a close.
 */
#include "test_runner/run/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace test_runner {
namespace {

using std::chrono::milliseconds;
using Kind = TestOutcome::Kind;

class LogFileTest : public ::testing::Test {
 protected:
  std::string content() {
    // The ASSERT macros work only in functions that return void, so a failed read is recorded with
    // EXPECT and the caller gets empty text.
    auto text = read_file(path_);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }

  testing_support::ScratchDir scratch_{"log_file"};
  const std::string& dir_ = scratch_.path();
  std::string path_ = scratch_ / "results.log";
};

// Giving a reason also marks the test as ignored. Without one the flag stays false, even for the
// "ignored d" row below, because the log's word comes from the outcome's kind and not from the
// flag.
TestDescriptor named(std::string_view name, std::optional<std::string_view> reason = {}) {
  TestDescriptor test;
  test.name = name;
  test.ignore = reason.has_value();
  test.ignore_message = reason;
  return test;
}

TEST_F(LogFileTest, WritesOneLinePerResultAtOnce) {
  auto log = LogFile::create(path_);
  ASSERT_TRUE(log);
  struct Row {
    TestDescriptor test;
    TestOutcome outcome;
    std::optional<std::chrono::nanoseconds> time;
    std::string_view want;
  };
  // The rows cover each outcome kind, with and without a reason for the ignored ones. The times
  // pin the three decimals: 501 ms is 0.501, 20 ms is padded to 0.020 and 1200 ms is 1.200.
  const Row rows[] = {{named("a"), {Kind::Passed, ""}, std::nullopt, "ok a\n"},
                      {named("a"), {Kind::Passed, ""}, milliseconds(501), "ok a <0.501s>\n"},
                      {named("b"), {Kind::Failed, ""}, milliseconds(20), "failed b <0.020s>\n"},
                      {named("c"),
                       {Kind::FailedWithMessage, "panicked after reporting success"},
                       std::nullopt,
                       "failed: panicked after reporting success c\n"},
                      {named("generated_remote_tile_d2h_runs_end_to_end",
                             "requires exclusive access to a physical V410"),
                       {Kind::Ignored, ""},
                       std::nullopt,
                       "ignored: requires exclusive access to a physical V410 "
                       "generated_remote_tile_d2h_runs_end_to_end\n"},
                      {named("d"), {Kind::Ignored, ""}, std::nullopt, "ignored d\n"},
                      {named("e"),
                       {Kind::TimeLimitExceeded, ""},
                       milliseconds(1200),
                       "failed (time limit exceeded) e <1.200s>\n"},
                      {named("f"), {Kind::Measured, "12 ns/iter"}, std::nullopt, "12 ns/iter f\n"}};
  // All rows go to the same log, so the expected text grows with them; comparing the whole file
  // also shows that earlier lines are left intact.
  std::string want;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    ASSERT_TRUE(log->write_result(row.test, row.outcome, row.time));
    want += row.want;
    // Nothing is held back: the line is in the file while the log is still open.
    EXPECT_EQ(content(), want);
  }
}

TEST_F(LogFileTest, WritesOneLinePerListedTest) {
  auto log = LogFile::create(path_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write_listed("test", named("generated_remote_tile_d2h_runs_end_to_end")));
  ASSERT_TRUE(log->write_listed("benchmark", named("b")));
  EXPECT_EQ(content(), "test generated_remote_tile_d2h_runs_end_to_end\nbenchmark b\n");
}

TEST_F(LogFileTest, CreationTruncatesAnExistingFile) {
  {
    // The inner scope ends the first log before the same path is created again, so its line is old
    // content by then.
    auto earlier = LogFile::create(path_);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(earlier->write_listed("test", named("a line from an earlier run")));
  }
  auto log = LogFile::create(path_);
  ASSERT_TRUE(log);
  // The file is already empty before the new log writes anything: creation does the truncating,
  // not the first write.
  EXPECT_EQ(content(), "");
  ASSERT_TRUE(log->write_listed("test", named("x")));
  EXPECT_EQ(content(), "test x\n");
}

TEST_F(LogFileTest, NewFileGetsReadWriteForAllLessTheUmask) {
  // The mask belongs to the whole process, so it is restored before any assertion can leave the
  // test. Mode 0666 less the mask 027 gives 0640.
  const mode_t old_mask = ::umask(027);
  auto log = LogFile::create(path_);
  ::umask(old_mask);
  ASSERT_TRUE(log);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // st_mode also carries the file type, which the 0777 mask removes.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(LogFileTest, CreationFailureIsTheOperatingSystemError) {
  // Creation does not make missing parent directories, so the path fails with ENOENT; a directory
  // itself cannot be opened for writing and gives EISDIR.
  const auto missing_dir = LogFile::create(dir_ + "/missing/results.log");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().os_code, ENOENT);
  const auto directory = LogFile::create(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().os_code, EISDIR);
}

}  // namespace
}  // namespace test_runner
