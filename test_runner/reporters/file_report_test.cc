/*
 * Checks when the bytes of a report reach its file, and how a failed write is reported. The tests
 * drive a FileReport through the calls of a run and read the file again between them, while the
 * report still has it open, so what they see is what has been written and not what is held. The
 * error test uses a device that refuses every write.
 */
#include "test_runner/reporters/file_report.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_runner/platform/fd_output.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_descriptors.h"

namespace test_runner {
namespace {

using testing_support::ScratchDir;
using testing_support::test_named;

std::string contents(const std::string& path) {
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; an
  // unreadable file fails the test and reads as empty.
  auto read = read_file(path);
  EXPECT_TRUE(read);
  return read ? *read : std::string();
}

FileReport json_report(const std::string& path) {
  auto file = create_file(path);
  EXPECT_TRUE(file);
  // Built in the return statement, directly in the caller's variable: a FileReport can be neither
  // copied nor moved, as its output refers to its own sink.
  return FileReport(ReportFormat::Json, std::move(*file), "NAVO_REPORT_JSON file `r.json`", {});
}

TEST(FileReport, WritesTheStartAtOnceThenHoldsLinesUntilTheRunWaitsOrEnds) {
  const ScratchDir dir("file_report");
  const std::string path = dir / "r.json";
  FileReport report = json_report(path);
  const std::string start = R"({ "type": "suite", "event": "started", "test_count": 1 })"
                            "\n";
  const std::string started = R"({ "type": "test", "event": "started", "name": "a" })"
                              "\n";
  ASSERT_TRUE(report.run_started(1, std::nullopt));
  EXPECT_EQ(contents(path), start);
  ASSERT_TRUE(report.test_started(test_named("a")));
  EXPECT_EQ(contents(path), start);
  ASSERT_TRUE(report.release_held());
  EXPECT_EQ(contents(path), start + started);

  RunCounters counters;
  counters.total = 1;
  // This line is not released by hand, so finding it in the file below shows that run_finished
  // writes held lines along with the end of the report.
  ASSERT_TRUE(report.test_finished(test_named("a"), {}, std::nullopt, "", counters));
  counters.passed = 1;
  const auto finished = report.run_finished(counters);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(*finished);
  EXPECT_EQ(contents(path), start + started +
                                R"({ "type": "test", "name": "a", "event": "ok" })"
                                "\n"
                                R"({ "type": "suite", "event": "ok", "passed": 1, "failed": 0, )"
                                R"("ignored": 0, "measured": 0, "filtered_out": 0, )"
                                R"("exec_time": 0 })"
                                "\n");
}

TEST(FileReport, WritesHeldLinesOnceTheyReach64KiBInOrder) {
  const ScratchDir dir("file_report_large");
  const std::string path = dir / "r.json";
  FileReport report = json_report(path);
  ASSERT_TRUE(report.run_started(1, std::nullopt));
  const std::size_t start = contents(path).size();
  const std::string name(1000, 'n');
  std::string want = contents(path);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(report.test_started(test_named(name)));
    want += R"({ "type": "test", "event": "started", "name": ")" + name + "\" }\n";
  }
  const std::size_t written = contents(path).size();
  EXPECT_GT(written, start);
  EXPECT_LT(written, want.size());
  EXPECT_LT(want.size() - written, std::size_t{64} << 10);
  ASSERT_TRUE(report.release_held());
  EXPECT_EQ(contents(path), want);
}

TEST(FileReport, AnOutputErrorNamesTheFile) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  FileReport report(ReportFormat::Junit, UniqueFd(full), "NAVO_REPORT_JUNIT file `/dev/full`", {});
  // Opening the device succeeds and only writing fails, so the error shows here because the start
  // of the report is not held back.
  const IoResult started = report.run_started(0, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().os_code, ENOSPC);
  EXPECT_EQ(started.error().text(),
            "NAVO_REPORT_JUNIT file `/dev/full`: Os { code: 28, kind: StorageFull, message: \"No "
            "space left on device\" }");
}

}  // namespace
}  // namespace test_runner
