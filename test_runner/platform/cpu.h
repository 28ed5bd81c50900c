// How many processors the process may use: its affinity set, the online processors, and the
// control group's processor quota. The readers of cgroup files are pure and table-tested.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace test_runner {

// The number of processors in the calling thread's affinity set.
std::optional<std::size_t> affinity_processor_count();

// The number of online processors.
std::optional<std::size_t> online_processor_count();

// The control group's quota in whole processors (quota / period, at least 1), from cgroup v2
// cpu.max or cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us, the smallest along the group's
// ancestry; nothing when no quota is set.
std::optional<std::size_t> cgroup_processor_quota();

// The same from `membership`, the text of /proc/self/cgroup, with the hierarchies mounted under
// `mount_root` (/sys/fs/cgroup): v1 as "cpu" or "cpu,cpuacct", v2 at the root itself. With the
// cpu controller on a v1 hierarchy the unified hierarchy is not read.
std::optional<std::size_t> cgroup_processor_quota(std::string_view membership,
                                                  const std::string& mount_root);

// "max 100000" → nothing, "150000 100000" → 1; malformed → nothing.
std::optional<std::size_t> parse_cgroup_v2_cpu_max(std::string_view text);
// cfs_quota_us "-1" → nothing; "200000" with period "100000" → 2.
std::optional<std::size_t> parse_cgroup_v1_quota(std::string_view quota, std::string_view period);

}  // namespace test_runner
