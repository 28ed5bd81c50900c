#include "test_runner/platform/cpu.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "test_runner/platform/fd_output.h"

namespace test_runner {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

std::optional<long long> parse_integer(std::string_view text) {
  text = trim(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::size_t> quota_over_period(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(quota / period));
}

std::optional<std::size_t> smaller(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The directories from `root + path` up to `root`, the group's own first.
std::vector<std::string> ancestry(const std::string& root, std::string path) {
  std::vector<std::string> dirs;
  for (;;) {
    dirs.push_back(path == "/" ? root : root + path);
    if (path.empty() || path == "/") return dirs;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

// The quota set in one cgroup v2 directory.
std::optional<std::size_t> v2_quota_at(const std::string& dir) {
  const auto text = read_file(dir + "/cpu.max");
  return text ? parse_cgroup_v2_cpu_max(*text) : std::nullopt;
}

// The quota set in one cgroup v1 directory; `found` tells whether the directory has the quota
// file at all. The period is read only for a quota that is set (-1 is none).
std::optional<std::size_t> v1_quota_at(const std::string& dir, bool& found) {
  const auto quota = read_file(dir + "/cpu.cfs_quota_us");
  if (!quota) return std::nullopt;
  found = true;
  const auto value = parse_integer(*quota);
  if (!value || *value <= 0) return std::nullopt;
  const auto period = read_file(dir + "/cpu.cfs_period_us");
  return period ? parse_cgroup_v1_quota(*quota, *period) : std::nullopt;
}

}  // namespace

std::optional<std::size_t> parse_cgroup_v2_cpu_max(std::string_view text) {
  text = trim(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = text.substr(0, space);
  if (quota == "max") return std::nullopt;
  const auto q = parse_integer(quota);
  const auto p = parse_integer(text.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return quota_over_period(*q, *p);
}

std::optional<std::size_t> parse_cgroup_v1_quota(std::string_view quota, std::string_view period) {
  const auto q = parse_integer(quota);
  const auto p = parse_integer(period);
  if (!q || !p) return std::nullopt;
  return quota_over_period(*q, *p);
}

std::optional<std::size_t> affinity_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

std::optional<std::size_t> online_processor_count() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

std::optional<std::size_t> cgroup_processor_quota(std::string_view membership,
                                                  const std::string& mount_root) {
  std::optional<std::string> v1_path;  // the group in the v1 hierarchy with the cpu controller
  std::optional<std::string> v2_path;  // the group in the unified hierarchy
  while (!membership.empty()) {
    const std::size_t end = std::min(membership.find('\n'), membership.size());
    const std::string_view line = membership.substr(0, end);
    membership.remove_prefix(std::min(end + 1, membership.size()));
    // "hierarchy-id:controllers:path"
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      v2_path = path;
      continue;
    }
    while (!controllers.empty()) {
      const std::size_t comma = std::min(controllers.find(','), controllers.size());
      if (controllers.substr(0, comma) == "cpu") v1_path = path;
      controllers.remove_prefix(std::min(comma + 1, controllers.size()));
    }
  }

  std::optional<std::size_t> quota;
  if (v1_path) {
    // The cpu hierarchy is mounted as "cpu" or as "cpu,cpuacct", often one a link to the other:
    // the first under which the group has a quota file is the one.
    for (const char* mount : {"/cpu", "/cpu,cpuacct"}) {
      bool found = false;
      for (const std::string& dir : ancestry(mount_root + mount, *v1_path)) {
        quota = smaller(quota, v1_quota_at(dir, found));
      }
      if (found) break;
    }
    // A controller belongs to one hierarchy only: with cpu on a v1 hierarchy, the unified one
    // has no cpu.max files.
    return quota;
  }
  if (v2_path) {
    for (const std::string& dir : ancestry(mount_root, *v2_path)) {
      quota = smaller(quota, v2_quota_at(dir));
    }
  }
  return quota;
}

std::optional<std::size_t> cgroup_processor_quota() {
  const auto membership = read_file("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  return cgroup_processor_quota(*membership, "/sys/fs/cgroup");
}

}  // namespace test_runner
