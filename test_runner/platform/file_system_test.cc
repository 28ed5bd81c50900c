/*
 * Exercises the file helpers against real entries in a scratch directory, and the password parser
 * against fixed text. The fixture's write creates the input files that the path and read tests
 * use. The last test ties the pieces together on the machine's own /etc/passwd and skips itself
 * when that file cannot be read.
 */
#include "test_runner/platform/file_system.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace test_runner {
namespace {

class FileSystem : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  testing_support::ScratchDir scratch{"file_system"};
  // Initialized from scratch, so it must stay declared after it: members are initialized in
  // declaration order.
  const std::string& dir = scratch.path();
};

TEST_F(FileSystem, TellsFilesFromDirectories) {
  const std::string file = write("file", "x");
  EXPECT_TRUE(path_exists(file));
  EXPECT_FALSE(is_directory(file));
  EXPECT_TRUE(path_exists(dir));
  EXPECT_TRUE(is_directory(dir));
  EXPECT_FALSE(path_exists(dir + "/missing"));
  EXPECT_FALSE(is_directory(dir + "/missing"));
  // A path that goes through a regular file makes stat fail too, so it counts as not existing.
  EXPECT_FALSE(path_exists(file + "/below"));
}

TEST_F(FileSystem, ReadsRegularFilesUpToTheLimit) {
  // 20000 bytes need three reads of the 8192-byte buffer (8192 + 8192 + 3616). Since 7 and 256
  // share no factor, the pattern runs through all 256 byte values, zero included, so text handling
  // or lost pieces would show.
  std::string bytes(20000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string file = write("entry", bytes);
  const auto whole = read_regular_file(file, bytes.size());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, bytes);
  // The same file with a limit of 19999 is one byte too large, which pins the limit as inclusive.
  const auto too_big = read_regular_file(file, bytes.size() - 1);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().code, EFBIG);
}

TEST_F(FileSystem, RefusesWhatIsNotARegularFile) {
  const std::string fifo = dir + "/fifo";
  // Nothing opens this FIFO for writing, so a blocking open in read_regular_file would hang the
  // test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::string path;
    int code;
  };
  const Row rows[] = {
      {"FIFO without a writer (must not block)", fifo, EINVAL},
      {"directory", dir, EINVAL},
      {"missing", dir + "/missing", ENOENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = read_regular_file(row.path, 1 << 20);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, row.code);
  }
}

TEST(PasswordFile, GivesTheHomeOfTheFirstLineWithTheUserId) {
  const std::string_view file =
      "root:x:0:0:root:/root:/bin/bash\n"
      "# a comment line\n"
      "short:x:7\n"
      "bad:x:1x2:0::/nowhere:/bin/sh\n"
      "nohome:x:5:5:No Home::/bin/sh\n"
      "ada:x:1000:1000:Ada,,,:/home/ada:/bin/bash\n"
      "again:x:1000:1000::/home/again:/bin/sh\n"
      "last:x:4294967295:0::/home/last";
  struct Row {
    unsigned uid;
    std::optional<std::string> want;
  };
  // User 1000 has two lines and the first wins; 5 is found but has an empty home; 7 has too few
  // fields. Looking up 12 would catch a parser that drops the "x" from "1x2". The last line has
  // neither shell nor newline and holds the largest 32-bit id.
  const Row rows[] = {{0, "/root"},      {1000, "/home/ada"}, {5, std::nullopt},
                      {7, std::nullopt}, {12, std::nullopt},  {4294967295U, "/home/last"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uid);
    EXPECT_EQ(home_in_password_file(file, row.uid), row.want);
  }
}

TEST(PasswordDatabaseHome, IsTheRealUsersHomeInThePasswordFile) {
  // The limit equals the one in password_database_home, so both reads accept the same file sizes.
  const auto file = read_regular_file("/etc/passwd", std::size_t{16} << 20);
  if (!file) GTEST_SKIP() << "/etc/passwd cannot be read here";
  EXPECT_EQ(password_database_home(), home_in_password_file(*file, ::getuid()));
  // The system's own lookup agrees for users that the file holds.
  passwd* entry = ::getpwuid(::getuid());  // NOLINT(concurrency-mt-unsafe): test thread only
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0') {
    EXPECT_EQ(password_database_home(), std::string(entry->pw_dir));
  }
}

}  // namespace
}  // namespace test_runner
