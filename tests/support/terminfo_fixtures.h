// Test helpers for the terminal lookup: a temporary directory removed at the end of the test,
// compiling terminfo sources with the system's tic into it, and reading files as bytes. Unit
// tests only; one thread.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace test_runner::testing_support {

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = base / ("navo-terminfo-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) return;
    }
    ADD_FAILURE() << "cannot create a temporary directory in " << base;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view relative) const { return (path_ / relative).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Compiles the terminfo source `source` (a file) with `tic -x` into the database directory
// `database`; fails the test with tic's messages when tic fails or is missing.
inline void compile_terminfo(const std::string& source, const std::string& database) {
  const std::string messages = database + ".tic-messages";
  const std::string command =
      "tic -x -o '" + database + "' '" + source + "' >'" + messages + "' 2>&1";
  const int status = std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe): one thread
  ASSERT_EQ(status, 0) << command << " failed (tic is in the ncurses-bin package):\n"
                       << read_bytes(messages);
}

// The path of a fixture source under tests/fixtures/terminfo/.
inline std::string terminfo_fixture(std::string_view name) {
  return std::string(NAVO_SOURCE_DIR) + "/tests/fixtures/terminfo/" + std::string(name);
}

}  // namespace test_runner::testing_support
