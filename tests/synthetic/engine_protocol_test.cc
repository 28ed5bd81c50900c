// A test engine's protocol as the suite speaks it, end to end: shards (TEST_TOTAL_SHARDS,
// TEST_SHARD_INDEX, TEST_SHARD_STATUS_FILE), the engine's filter (TESTBRIDGE_TEST_ONLY), its
// result files (XML_OUTPUT_FILE, TEST_UNDECLARED_OUTPUTS_DIR) and the premature-exit file, over
// the synthetic suite and the suite over fake runners.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"
#include "tests/synthetic/spawned.h"
#include "tests/synthetic/suite_run.h"

namespace synthetic_test {
namespace {

using testing_support::ScratchDir;

// 23 tests whose registry order is not their name order: the split goes by name.
constexpr const char* kTests = "pass:9,fail:5,print:9";

// Sets both shard variables over the kTests suite, with `extra` for what a single test adds, such
// as NAVO_BOOTSTRAP=1. Neither number is checked here, so callers keep the index from 0 to total -
// 1; the rejected pairs are built separately in
// BadShardValuesStopTheRunOrListingBeforeAnythingRuns.
std::vector<std::string> shard_env(int total, int index, std::vector<std::string> extra = {}) {
  return with(synthetic_env(kTests, {"TEST_TOTAL_SHARDS=" + std::to_string(total),
                                     "TEST_SHARD_INDEX=" + std::to_string(index)}),
              std::move(extra));
}

// The test names of a listing, or of a run's result lines ("test NAME ... ok"), in order.
std::vector<std::string> names_in(const std::string& out) {
  // Both patterns must match a whole line and both keep the name in group 1, so the loop below can
  // read match[1] whichever of them matched. The summary line "test result: ok. 8 passed; ..." is
  // not taken for a test, because kRan wants " ... " straight after the name and a single word
  // after that.
  static const std::regex kListed("^([^ :]+): test$");
  static const std::regex kRan("^test ([^ ]+) \\.\\.\\. [^ ]+$");
  std::vector<std::string> names;
  std::istringstream lines(out);
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, match, kListed) || std::regex_match(line, match, kRan)) {
      names.push_back(match[1]);
    }
  }
  return names;
}

// Gives the count as text, or an empty string when the output has no summary. The empty string
// equals no number, so a shard that ended before its summary fails the comparison in
// EveryTestRunsInExactlyOneShardWhateverTheSelectionAndOrder.
std::string filtered_out(const std::string& out) {
  static const std::regex kSummary("; ([0-9]+) filtered out;");
  std::smatch match;
  return std::regex_search(out, match, kSummary) ? std::string(match[1]) : "";
}

// Takes the selection from a run or listing without shard variables, then repeats the same
// arguments for every shard of 1 to 7 and compares each with a split worked out here. The expected
// names thus never come from sharded output.
TEST(EngineShards, EveryTestRunsInExactlyOneShardWhateverTheSelectionAndOrder) {
  // Runs for the whole suite and a shuffle; listings, which select alike, for the rest (a run
  // costs a second in a sanitized build, a listing milliseconds).
  struct Row {
    const char* label;
    bool run;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"all", true, {}},
      {"a filter", false, {"pass_", "print_0000"}},
      {"--skip", false, {"--skip", "_00003", "--skip", "fail_00001"}},
      {"--exact", false, {"--exact", "fail_00002", "pass_00008", "print_00000"}},
      {"--shuffle", true, {"-Z", "unstable-options", "--shuffle-seed", "7"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> args = row.args;
    // The mode goes in front of the row's own arguments. For a run, "2" is then put at position 1,
    // directly behind "--test-threads" as its value; anywhere later it would stand among the row's
    // filters.
    args.insert(args.begin(), row.run ? "--test-threads" : "--list");
    if (row.run) args.insert(args.begin() + 1, "2");
    const auto whole = e2e::run_exe(
        synthetic_suite(), {.args = args, .env = synthetic_env(kTests, {"NAVO_BOOTSTRAP=1"})});
    std::vector<std::string> selected = names_in(whole.out);
    // The split goes by name, so the names are sorted before being dealt out, even for the
    // shuffled row, whose result lines come in another order.
    std::sort(selected.begin(), selected.end());
    // With an empty selection every shard would be expected to be empty, and the comparisons below
    // would pass without showing anything.
    ASSERT_FALSE(selected.empty());
    // Seven shards do not divide 23 tests evenly: indexes 0 and 1 get four tests and the other
    // five get three. The --exact row selects only three tests, so from four shards on some shards
    // must come out empty.
    for (int total = 1; total <= 7; ++total) {
      SCOPED_TRACE("shards: " + std::to_string(total));
      std::map<std::string, int> runs;
      for (int index = 0; index < total; ++index) {
        const auto shard =
            e2e::run_exe(synthetic_suite(),
                         {.args = args, .env = shard_env(total, index, {"NAVO_BOOTSTRAP=1"})});
        const std::vector<std::string> ran = names_in(shard.out);
        if (row.run) {  // the other shards' tests count as filtered out too
          // Holds only because the rows that run select the whole suite: shard 2 of 7 runs 3 tests
          // and must report 20 filtered out. Listings are left out, as the count is read from a
          // run's summary line.
          EXPECT_EQ(filtered_out(shard.out), std::to_string(23 - static_cast<int>(ran.size())));
        }
        // Of the selection in name order, every total-th from the index.
        std::vector<std::string> want;
        // For index 1 of 3 over the 23 names this takes positions 1, 4, 7, 10, 13, 16, 19 and 22.
        // An index at or past the end of the selection takes nothing, which is the expected result
        // for an empty shard.
        for (std::size_t i = static_cast<std::size_t>(index); i < selected.size();
             i += static_cast<std::size_t>(total)) {
          want.push_back(selected[i]);
        }
        std::vector<std::string> got = ran;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        for (const std::string& name : ran) ++runs[name];
      }
      // The two checks belong together: a test that no shard ran makes the map smaller than the
      // selection, and a test that two shards ran has a count of 2.
      EXPECT_EQ(runs.size(), selected.size());
      for (const auto& [name, count] : runs) EXPECT_EQ(count, 1) << name;
    }
  }
}

// Uses shard 1 of 3, which holds 8 of the 23 tests. One test thread makes the result lines follow
// the order in which the tests ran, so the order can be read from the output.
TEST(EngineShards, AShuffleOrdersOnlyTheShardsOwnTestsAndAListingListsTheShard) {
  const auto plain =
      e2e::run_exe(synthetic_suite(), {.args = {"--test-threads", "1"}, .env = shard_env(3, 1)});
  const auto shuffled = e2e::run_exe(
      synthetic_suite(),
      {.args = {"--test-threads", "1", "-Z", "unstable-options", "--shuffle-seed", "11"},
       .env = shard_env(3, 1, {"NAVO_BOOTSTRAP=1"})});
  std::vector<std::string> in_order = names_in(plain.out);
  std::vector<std::string> shuffled_names = names_in(shuffled.out);
  // Must come before the sorts below, which destroy the order being compared. The seed is fixed so
  // that the outcome does not hang on chance; another seed could in principle leave the 8 tests in
  // their plain order.
  EXPECT_NE(in_order, shuffled_names);
  std::sort(shuffled_names.begin(), shuffled_names.end());
  std::sort(in_order.begin(), in_order.end());
  EXPECT_EQ(in_order, shuffled_names);
  const auto listed = e2e::run_exe(synthetic_suite(), {.args = {"--list"}, .env = shard_env(3, 1)});
  // Reads the plain run's names again because in_order is sorted by now; this comparison is of the
  // order as well as of the names.
  EXPECT_EQ(names_in(listed.out), names_in(plain.out));
  EXPECT_NE(listed.out.find("\n8 tests, 0 benchmarks\n"), std::string::npos) << listed.out;
}

// The filter selects a single test, which falls to shard 0, so shard 3 of 5 is left with none. All
// 23 tests count as filtered out: 22 by the filter and one by the split. The status file must
// exist even so, as it is how the engine learns that the executable honours sharding.
TEST(EngineShards, AnEmptyShardRunsNothingAndPassesAndTouchesTheStatusFile) {
  const ScratchDir dir("engine_shard");
  const std::string status = dir / "test.shard";
  const auto result = e2e::run_exe(
      synthetic_suite(),
      {.args = {"pass_00000"}, .env = shard_env(5, 3, {"TEST_SHARD_STATUS_FILE=" + status})});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(e2e::mask_variable(result.out),
            "\nrunning 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; "
            "23 filtered out; finished in {T}s\n\n");
  struct stat touched {};
  EXPECT_EQ(::stat(status.c_str(), &touched), 0);
}

TEST(EngineShards, BadShardValuesStopTheRunOrListingBeforeAnythingRuns) {
  struct Row {
    std::vector<std::string> env;
    // The part of the message between "error: " and the fixed rule after it. It tells an unset
    // variable from one set to nothing, which shows as empty backquotes, so the expected text
    // differs between the two.
    std::string named;
  };
  const Row rows[] = {
      {{"TEST_TOTAL_SHARDS=2"}, "TEST_TOTAL_SHARDS is `2` and TEST_SHARD_INDEX is unset"},
      {{"TEST_SHARD_INDEX=0"}, "TEST_TOTAL_SHARDS is unset and TEST_SHARD_INDEX is `0`"},
      {{"TEST_TOTAL_SHARDS=0", "TEST_SHARD_INDEX=0"},
       "TEST_TOTAL_SHARDS is `0` and TEST_SHARD_INDEX is `0`"},
      {{"TEST_TOTAL_SHARDS=3", "TEST_SHARD_INDEX=3"},
       "TEST_TOTAL_SHARDS is `3` and TEST_SHARD_INDEX is `3`"},
      {{"TEST_TOTAL_SHARDS=two", "TEST_SHARD_INDEX=1"},
       "TEST_TOTAL_SHARDS is `two` and TEST_SHARD_INDEX is `1`"},
      {{"TEST_TOTAL_SHARDS=2", "TEST_SHARD_INDEX=-1"},
       "TEST_TOTAL_SHARDS is `2` and TEST_SHARD_INDEX is `-1`"},
      {{"TEST_TOTAL_SHARDS=", "TEST_SHARD_INDEX="},
       "TEST_TOTAL_SHARDS is `` and TEST_SHARD_INDEX is ``"},
  };
  // One folder serves all the rows, since none of them may create the status file. If one did, the
  // file would stay and the absence check would fail for the rows after it too.
  const ScratchDir dir("engine_bad_shard");
  for (const Row& row : rows) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--list"}}) {
      SCOPED_TRACE(row.named + (args.empty() ? "" : " --list"));
      const std::string status = dir / "test.shard";
      const auto result = e2e::run_exe(
          synthetic_suite(),
          {.args = args,
           .env = with(synthetic_env(kTests, row.env), {"TEST_SHARD_STATUS_FILE=" + status})});
      EXPECT_EQ(result.exit_code, 101);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "error: " + row.named +
                                ": a shard needs both, as whole numbers, the total above 0 and "
                                "the index below it\n");
      EXPECT_NE(::access(status.c_str(), F_OK), 0);  // nothing ran: the engine sees no shard
    }
  }
}

// Lists instead of running and compares without sorting, so `want` has to be in listing order. The
// "pass_0000" row under --exact tells the two ways of matching apart: as a substring it would
// select nine tests, as a whole name it selects none, and an empty listing still exits with 0.
TEST(EngineFilter, NarrowsTheSelectionAsASubstringOrUnderExactTheWholeName) {
  struct Row {
    std::string filter;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"fail_", {}, {"fail_00000", "fail_00001", "fail_00002", "fail_00003", "fail_00004"}},
      {"fail_", {"00003"}, {"fail_00003"}},  // both the command line's filter and the engine's
      {"fail_0000",
       {"--skip", "fail_00001"},
       {"fail_00000", "fail_00002", "fail_00003", "fail_00004"}},
      {"pass_00004", {"--exact"}, {"pass_00004"}},
      {"pass_0000", {"--exact"}, {}},
      {"",
       {"print_0000"},
       {"print_00000", "print_00001", "print_00002", "print_00003", "print_00004", "print_00005",
        "print_00006", "print_00007", "print_00008"}},  // empty: no filter
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filter);
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), "--list");
    const auto listed = e2e::run_exe(
        synthetic_suite(),
        {.args = args, .env = synthetic_env(kTests, {"TESTBRIDGE_TEST_ONLY=" + row.filter})});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(names_in(listed.out), row.want);
  }
}

// The engine's result files: the JUnit document where XML_OUTPUT_FILE says and the JSON event
// stream in TEST_UNDECLARED_OUTPUTS_DIR, each exactly what the format writes on standard output,
// unless the suite's own variables name other files.
TEST(EngineResultFiles, AreTheReportsOfTheirFormatsAndGiveWayToTheSuitesOwnVariables) {
  const ScratchDir dir("engine_results");
  // One thread keeps the order of results the same in each run, so that documents from separate
  // runs can be compared once the variable parts are masked. The filters leave 14 tests, five of
  // them failing, hence the exit status 101 below.
  const std::vector<std::string> args = {"--test-threads", "1", "pass_0000", "fail_0000"};
  const auto with_format = [&](const char* format) {
    std::vector<std::string> formatted = args;
    formatted.insert(formatted.end(), {"-Z", "unstable-options", "--format", format});
    return e2e::mask_variable(
        e2e::run_exe(synthetic_suite(),
                     {.args = formatted, .env = synthetic_env(kTests, {"NAVO_BOOTSTRAP=1"})})
            .out);
  };
  const std::string junit = with_format("junit");
  const std::string json = with_format("json");
  // A single run writes both files while its standard output keeps the default format. Neither -Z
  // unstable-options nor NAVO_BOOTSTRAP is given here, unlike in the runs that produce the
  // expected documents.
  const auto run =
      e2e::run_exe(synthetic_suite(),
                   {.args = args,
                    .env = synthetic_env(kTests, {"XML_OUTPUT_FILE=" + (dir / "test.xml"),
                                                  "TEST_UNDECLARED_OUTPUTS_DIR=" + dir.path()})});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(e2e::mask_variable(e2e::read_text(dir / "test.xml")), junit);
  EXPECT_EQ(e2e::mask_variable(e2e::read_text(dir / "hardware_e2e.jsonl")), json);

  // The suite's own variables win; the engine's files are then left alone.
  const auto own =
      e2e::run_exe(synthetic_suite(),
                   {.args = args,
                    .env = synthetic_env(kTests, {"XML_OUTPUT_FILE=" + (dir / "engine.xml"),
                                                  "TEST_UNDECLARED_OUTPUTS_DIR=" + (dir / "none"),
                                                  "NAVO_REPORT_JUNIT=" + (dir / "own.xml"),
                                                  "NAVO_REPORT_JSON=" + (dir / "own.jsonl")})});
  // This status does not show by itself that the tests ran, as an output file that cannot be
  // created also ends with 101. The contents of the two files below show it. The folder "none"
  // does not exist, so using the engine's variable for the JSON stream would have stopped this
  // run.
  EXPECT_EQ(own.exit_code, 101);
  EXPECT_EQ(e2e::mask_variable(e2e::read_text(dir / "own.xml")), junit);
  EXPECT_EQ(e2e::mask_variable(e2e::read_text(dir / "own.jsonl")), json);
  EXPECT_NE(::access((dir / "engine.xml").c_str(), F_OK), 0);

  // A folder that is not there: an error naming the variable, nothing run.
  const auto missing = e2e::run_exe(
      synthetic_suite(),
      {.args = args,
       .env = synthetic_env(kTests, {"TEST_UNDECLARED_OUTPUTS_DIR=" + (dir / "none")})});
  EXPECT_EQ(missing.exit_code, 101);
  // Failing tests would give the same exit status, so it is the empty output that shows the run
  // stopped before its first line.
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: TEST_UNDECLARED_OUTPUTS_DIR's hardware_e2e.jsonl is `" +
                             (dir / "none/hardware_e2e.jsonl") +
                             "`, which cannot be created: No such file or directory (os error "
                             "2)\n");
}

TEST(EngineFiles, AFileThatCannotBeMadeStopsTheRunNamingItsVariable) {
  const ScratchDir dir("engine_unmade");
  // The scratch folder exists but "missing" inside it does not, so creating the file fails with
  // error 2, the number in the expected message.
  const std::string path = dir / "missing/file";
  for (const std::string variable :
       {"XML_OUTPUT_FILE", "TEST_SHARD_STATUS_FILE", "TEST_PREMATURE_EXIT_FILE"}) {
    SCOPED_TRACE(variable);
    const auto result = e2e::run_exe(
        synthetic_suite(), {.args = {}, .env = synthetic_env(kTests, {variable + "=" + path})});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "error: " + variable + " is `" + path +
                              "`, which cannot be created: No such file or directory (os error "
                              "2)\n");
  }
}

TEST(EnginePrematureExit, TheFileIsThereWhileTheRunGoesAndOnlyASignalLeavesIt) {
  const ScratchDir dir("engine_premature");
  const std::string file = dir / "test.exited_prematurely";
  // Ended by its exit status, passing or failing: the file is gone.
  for (const char* tests : {"pass:2", "fail:2"}) {
    SCOPED_TRACE(tests);
    const auto run = e2e::run_exe(
        synthetic_suite(),
        {.args = {}, .env = synthetic_env(tests, {"TEST_PREMATURE_EXIT_FILE=" + file})});
    // The passing and the failing suite end with different statuses, so no particular one is
    // expected. Both use the same path, and each must leave it free again.
    EXPECT_NE(run.exit_code, -1);
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
  }
  // Blocked in a test when SIGTERM comes: it was there during the run, and stays.
  Spawned run(synthetic_suite(),
              {.args = {"--test-threads", "2"},
               .env = synthetic_env("block:1,pass:1", {"TEST_PREMATURE_EXIT_FILE=" + file}),
               .stdin_pipe = true,  // block_00000 reads it until it is closed
               .timeout = std::chrono::seconds(60)});
  // Waiting for this line fixes the moment: pass_00000 has finished on one thread while
  // block_00000 still holds the other, as its input has not been closed. The run is therefore
  // under way when the file is looked for and when the signal is sent.
  ASSERT_TRUE(run.read_until("test pass_00000 ... ok\n")) << run.out();
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  // The last look at the file comes after the process has ended, so a removal on the way out would
  // be noticed.
  EXPECT_EQ(run.wait().signal, SIGTERM);
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace synthetic_test
