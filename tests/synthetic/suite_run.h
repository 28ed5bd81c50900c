// What the load and fault tests share: where the built executables are, the environment a run of
// the synthetic suite gets, the sizes of the load runs, and small text helpers. Test threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/run_exe.h"

namespace synthetic_test {

inline std::string synthetic_suite() { return e2e::build_path("synthetic_suite"); }

// The scrubbed environment with the synthetic registry `tests` and any `extra` entries.
inline std::vector<std::string> synthetic_env(std::string_view tests,
                                              std::vector<std::string> extra = {}) {
  std::vector<std::string> env = e2e::base_env();
  env.push_back("SYNTHETIC_TESTS=" + std::string(tests));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// `base` followed by the `extra` entries.
inline std::vector<std::string> with(std::vector<std::string> base,
                                     std::vector<std::string> extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

// Entries that load the fault-injection library into the process.
inline std::vector<std::string> shim_env() {
  return {"LD_PRELOAD=" + e2e::build_path("libnavo_fault_shim.so"),
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// A load size: `full` when SYNTHETIC_LOAD_SCALE=full, else `ci`, divided in sanitized builds.
inline std::size_t load_size(std::size_t full, std::size_t ci) {
  const char* scale = std::getenv("SYNTHETIC_LOAD_SCALE");  // NOLINT(concurrency-mt-unsafe)
  if (scale != nullptr && std::string_view(scale) == "full") return full;
  const std::size_t size = ci / SYNTHETIC_LOAD_DIVISOR;
  return size == 0 ? 1 : size;
}

using e2e::count_of;

// "{kind}_{index}" as the synthetic registry names it.
inline std::string test_name(std::string_view kind, std::size_t index) {
  std::string digits = std::to_string(index);
  digits.insert(0, 5 - std::min<std::size_t>(5, digits.size()), '0');
  return std::string(kind) + "_" + digits;
}

}  // namespace synthetic_test
