/*
 * Checks the quota parsers on literal strings, then the whole cgroup lookup on directory trees
 * built for the purpose. The tree test is a table: a row gives the files to create, the membership
 * text to pass in and the quota expected back. Because the lookup takes the mount root as a
 * parameter, the machine's own cgroups have no influence on the result.
 */
#include "test_runner/platform/cpu.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace test_runner {
namespace {

// Division truncates, so 150000 / 100000 gives 1, while 50000 / 100000 gives 0 and is raised to 1.
// The text "garbage" fails for want of a space between quota and period, and a zero period is
// rejected before the division.
TEST(CgroupFiles, QuotaIsWholeProcessorsAtLeastOne) {
  EXPECT_EQ(parse_cgroup_v2_cpu_max("max 100000\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_v2_cpu_max("150000 100000\n"), 1u);
  EXPECT_EQ(parse_cgroup_v2_cpu_max("400000 100000\n"), 4u);
  EXPECT_EQ(parse_cgroup_v2_cpu_max("50000 100000\n"), 1u);
  EXPECT_EQ(parse_cgroup_v2_cpu_max("garbage"), std::nullopt);
  EXPECT_EQ(parse_cgroup_v1_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_v1_quota("200000\n", "100000\n"), 2u);
  EXPECT_EQ(parse_cgroup_v1_quota("200000\n", "0\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_v1_quota("x", "100000"), std::nullopt);
}

// Writes `text` to `path`, making the directories above it.
void write(const std::filesystem::path& path, const std::string& text) {
  // An ofstream does not create missing directories, and its failure would go unnoticed here. For
  // a file directly under the root the parent already exists, which create_directories accepts.
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the lookup opens it.
  std::ofstream(path) << text;
}

// Each case lays out a mount root like /sys/fs/cgroup with the files it names.
TEST(CgroupTree, TakesTheSmallestQuotaAlongTheGroupsAncestry) {
  struct Row {
    const char* name;
    // Paths relative to the mount root, each with its content. In the first row the lookup visits
    // a/b, a and the root, finding no quota, 3 and no quota, so the smallest is 3.
    std::vector<std::pair<std::string, std::string>> files;
    std::string membership;
    std::optional<std::size_t> want;
  };
  // The memory line must not be chosen, "cpu" must be found within the comma-separated list, and
  // the "0::" line must lose to the v1 group.
  const std::string v1_membership = "4:memory:/a\n3:cpu,cpuacct:/a/b\n0::/a/b\n";
  const Row rows[] = {
      {"v2, quota on the parent",
       {{"cpu.max", "max 100000\n"},
        {"a/cpu.max", "300000 100000\n"},
        {"a/b/cpu.max", "max 100000\n"}},
       "0::/a/b\n",
       3},
      {"v2, smaller quota on the group itself",
       {{"a/cpu.max", "300000 100000\n"}, {"a/b/cpu.max", "150000 100000\n"}},
       "0::/a/b\n",
       1},
      {"v2, no quota anywhere", {{"a/b/cpu.max", "max 100000\n"}}, "0::/a/b\n", std::nullopt},
      {"v1 mounted as cpu",
       {{"cpu/cpu.cfs_quota_us", "-1\n"},
        {"cpu/cpu.cfs_period_us", "100000\n"},
        {"cpu/a/b/cpu.cfs_quota_us", "200000\n"},
        {"cpu/a/b/cpu.cfs_period_us", "100000\n"}},
       v1_membership,
       2},
      {"v1 mounted as cpu,cpuacct only",
       {{"cpu,cpuacct/a/cpu.cfs_quota_us", "100000\n"},
        {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
        {"cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1\n"}},
       v1_membership,
       1},
      {"v1 without a quota, unified hierarchy not read",
       {{"cpu/a/b/cpu.cfs_quota_us", "-1\n"}, {"a/b/cpu.max", "100000 100000\n"}},
       v1_membership,
       std::nullopt},
      {"v1 quota without a period",
       {{"cpu/a/b/cpu.cfs_quota_us", "200000\n"}},
       v1_membership,
       std::nullopt},
      {"membership without the cpu controller",
       {{"cpu/a/b/cpu.cfs_quota_us", "200000\n"}, {"cpu/a/b/cpu.cfs_period_us", "100000\n"}},
       "4:memory:/a/b\nnot a line\n",
       std::nullopt},
  };
  for (const Row& row : rows) {
    // All rows share one expectation, so the trace tells which row failed.
    SCOPED_TRACE(row.name);
    // Made anew for each row, since a quota file from another layout could change the minimum.
    const testing_support::ScratchDir root("cgroup");
    for (const auto& [path, text] : row.files) write(root / path, text);
    EXPECT_EQ(cgroup_processor_quota(row.membership, root.path()), row.want);
  }
}

}  // namespace
}  // namespace test_runner
