#include "test_runner/platform/cpu.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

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

// Walks from the group's own directory up to the hierarchy's root, keeping the smallest quota.
template <class ReadQuota>
std::optional<std::size_t> smallest_along(std::string root, std::string path, ReadQuota read) {
  std::optional<std::size_t> best;
  for (;;) {
    best = smaller(best, read(root + path));
    if (path.empty() || path == "/") return best;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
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

std::optional<std::size_t> cgroup_processor_quota() {
  const auto groups = read_file("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<std::size_t> quota;
  std::string_view rest = *groups;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // "hierarchy-id:controllers:path"
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      quota = smaller(quota, smallest_along("/sys/fs/cgroup", path, [](const std::string& dir) {
                        const auto text = read_file(dir + "/cpu.max");
                        return text ? parse_cgroup_v2_cpu_max(*text) : std::nullopt;
                      }));
      continue;
    }
    std::string_view list = controllers;
    bool has_cpu = false;
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      has_cpu = has_cpu || list.substr(0, comma) == "cpu";
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
    if (!has_cpu) continue;
    for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      quota = smaller(quota, smallest_along(mount, path, [](const std::string& dir) {
                        const auto q = read_file(dir + "/cpu.cfs_quota_us");
                        const auto p = read_file(dir + "/cpu.cfs_period_us");
                        return q && p ? parse_cgroup_v1_quota(*q, *p) : std::nullopt;
                      }));
    }
  }
  return quota;
}

}  // namespace test_runner
