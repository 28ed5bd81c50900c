// ScratchDir: a fresh directory under the test framework's temporary directory, removed with
// everything in it when the object goes. For tests that need real files. A test that needs one
// directory for a whole suite keeps a ScratchDir in a function-local static: it goes when the
// test program ends. Any thread may read its path; creating files is up to the test.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace testing_support {

class ScratchDir {
 public:
  // `prefix` starts the directory's name, which mkdtemp completes. When the directory cannot be
  // made the test fails, and the path names no directory.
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

  // Writes `bytes` as the whole of the file `name` below the directory, making the directories
  // that `name` passes through, and returns its path. When the file cannot be written the test
  // fails.
  std::string write_file(std::string_view name, std::string_view bytes) const {
    const std::string path = *this / name;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
    return path;
  }

 private:
  std::string path_;
};

}  // namespace testing_support
