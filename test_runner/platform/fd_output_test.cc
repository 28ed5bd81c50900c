#include "test_runner/platform/fd_output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace test_runner {
namespace {

// A pipe whose write end is non-blocking, as a parent may leave a shared standard output, and
// whose capacity is one page, so that it is full after a few kilobytes.
class NonBlockingPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
    ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
    ASSERT_EQ(::fcntl(ends_[1], F_SETFL, ::fcntl(ends_[1], F_GETFL) | O_NONBLOCK), 0);
  }
  void TearDown() override {
    close_end(ends_[0]);
    close_end(ends_[1]);
  }
  static void close_end(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Everything the read end gives until end of file, read in small pieces after a pause, so
  // that the writer finds the pipe full again and again.
  std::string drain_slowly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string got;
    char piece[1024];
    for (std::size_t reads = 0;; ++reads) {
      const ssize_t n = ::read(ends_[0], piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return got;
      got.append(piece, static_cast<std::size_t>(n));
      if (reads % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int ends_[2] = {-1, -1};
};

// Distinct bytes at every offset, so that a lost or repeated piece shows.
std::string numbered_lines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST_F(NonBlockingPipe, WritesEveryByteWhileTheReaderDrainsSlowly) {
  const std::string text = numbered_lines(40000);  // about 500 KiB
  std::string got;
  std::thread reader([&] { got = drain_slowly(); });
  const auto written = write_all(ends_[1], text);
  close_end(ends_[1]);
  reader.join();
  EXPECT_TRUE(written.has_value()) << (written ? "" : os_error_text(written.error()));
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text) << "the bytes read differ from those written";
}

TEST_F(NonBlockingPipe, LeavesTheDescriptorNonBlocking) {
  std::thread reader([&] { drain_slowly(); });
  FdSink sink(ends_[1]);
  const IoResult written = sink.write(numbered_lines(10000));
  EXPECT_NE(::fcntl(ends_[1], F_GETFL) & O_NONBLOCK, 0);
  close_end(ends_[1]);
  reader.join();
  EXPECT_TRUE(written.has_value());
}

TEST_F(NonBlockingPipe, AWaitingWriteFailsWhenTheReaderGoesAway) {
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close_end(ends_[0]);
  });
  const auto written = write_all(ends_[1], numbered_lines(10000));
  reader.join();
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, EPIPE);
}

// A file opened kept holds its bytes until emptied; the same file opened twice is one identity,
// and a device is left alone by empty_file.
TEST(FilesForWriting, KeptUntilEmptiedAndKnownByIdentity) {
  const testing_support::ScratchDir dir("fd_output_files");
  const std::string path = dir.write_file("f", "kept\n");
  auto kept = open_file_kept(path);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->created);
  EXPECT_EQ(*read_file(path), "kept\n");
  auto again = open_file_kept(dir / "./f");
  ASSERT_TRUE(again);
  EXPECT_EQ(*file_identity(kept->fd.get()), *file_identity(again->fd.get()));
  EXPECT_FALSE(file_identity(kept->fd.get())->character_device);
  ASSERT_TRUE(empty_file(kept->fd.get()));
  EXPECT_EQ(*read_file(path), "");

  auto device = open_file_kept("/dev/null");
  ASSERT_TRUE(device);
  EXPECT_TRUE(file_identity(device->fd.get())->character_device);
  EXPECT_TRUE(empty_file(device->fd.get()));
  EXPECT_FALSE(open_file_kept(dir / "none/f"));
}

// Only a file that open_file_kept created is removed again, and only while its path names it.
TEST(FilesForWriting, RemovesOnlyTheFileItCreated) {
  const testing_support::ScratchDir dir("fd_output_created");
  const std::string existing = dir.write_file("old", "kept\n");
  auto old = open_file_kept(existing);
  ASSERT_TRUE(old);
  remove_created_file(existing, *old);
  EXPECT_EQ(*read_file(existing), "kept\n");

  const std::string fresh = dir / "new";
  auto made = open_file_kept(fresh);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->created);
  remove_created_file(fresh, *made);
  EXPECT_FALSE(std::filesystem::exists(fresh));

  auto replaced = open_file_kept(fresh);
  ASSERT_TRUE(replaced);
  ASSERT_EQ(::unlink(fresh.c_str()), 0);
  dir.write_file("new", "someone else's\n");
  remove_created_file(fresh, *replaced);
  EXPECT_EQ(*read_file(fresh), "someone else's\n");
}

}  // namespace
}  // namespace test_runner
