// Test helpers for the terminal lookup: compiling terminfo sources with the system's tic into a
// scratch directory (tests/support/scratch_dir.h), and reading files as bytes. Unit tests only;
// one thread.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testing_support {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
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

}  // namespace testing_support
