// ScratchDir: a fresh directory under the test framework's temporary directory, removed with
// everything in it when the object goes. For tests that need real files.
#pragma once

#include <filesystem>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace testing_support {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix) {
    std::string pattern = ::testing::TempDir() + std::string(prefix) + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  // `name` below the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace testing_support
