// What a test reads back from the suite's JUnit documents when an engine gathered them (Bazel's
// test.xml of each shard, a Slurm array's shard-I.xml): the cases and whether the document is
// whole. Any thread.
#pragma once

#include <map>
#include <regex>
#include <string>

namespace e2e {

// The names of the test cases of a JUnit document, and whether each failed.
inline std::map<std::string, bool> junit_cases(const std::string& document) {
  static const std::regex kCase(
      "<testcase classname=\"[^\"]*\" name=\"([^\"]+)\" time=\"[^\"]*\"(/>|>)");
  std::map<std::string, bool> cases;
  for (auto it = std::sregex_iterator(document.begin(), document.end(), kCase);
       it != std::sregex_iterator(); ++it) {
    const std::size_t after = static_cast<std::size_t>(it->position(0) + it->length(0));
    cases[(*it)[1]] = (*it)[2] == ">" && document.compare(after, 9, "<failure ") == 0;
  }
  return cases;
}

// Whether a JUnit document of the suite is whole: not cut short.
inline bool is_whole_junit(const std::string& document) {
  return document.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites>") &&
         document.ends_with("</testsuite></testsuites>\n");
}

}  // namespace e2e
