/*
 * Answers questions about paths and reads or changes single files by direct system calls,
 * returning errno where the caller needs the reason. The home lookup is built on this:
 * password_database_home reads the password file through the bounded reader and passes the text to
 * a parser that works on text alone. UniqueFd closes the descriptors on every return.
 */
#include "test_runner/platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "test_runner/platform/fd_output.h"

namespace test_runner {

bool path_exists(const std::string& path) {
  struct stat status {};
  // Any failure of stat counts as absent, a directory that may not be searched as well.
  return ::stat(path.c_str(), &status) == 0;
}

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

Result<void, OsError> touch_file(const std::string& path) {
  // With O_NONBLOCK a FIFO without a reader fails with ENXIO instead of blocking; O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (fd.get() < 0) return Unexpected{OsError{errno}};
  // Opening an existing file leaves its times alone; the null argument sets both to now.
  if (::futimens(fd.get(), nullptr) != 0) return Unexpected{OsError{errno}};
  return {};
}

Result<void, OsError> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Unexpected{OsError{errno}};
  return {};
}

Result<std::string, OsError> read_regular_file(const std::string& path, std::size_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Unexpected{OsError{errno}};
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return Unexpected{OsError{errno}};
  // Asked of the open descriptor, not the path, so the answer holds for the very file that is
  // read.
  if (!S_ISREG(status.st_mode)) return Unexpected{OsError{EINVAL}};
  std::string contents;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected{OsError{errno}};
    if (n == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(n));
    // Checked after each piece, so a file that grows while it is read still stops here, at most
    // one buffer past the limit.
    if (contents.size() > limit) return Unexpected{OsError{EFBIG}};
  }
}

std::optional<std::string> home_in_password_file(std::string_view text, unsigned uid) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // name:password:uid:gid:gecos:home:shell
    std::string_view fields[7];
    std::size_t count = 0;
    while (count < 7) {
      const std::size_t colon = line.find(':');
      fields[count++] = line.substr(0, colon);
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    // Six fields reach the home, so "a:x:7:7::/h" without a shell is accepted. Ten digits hold the
    // largest 32-bit id, 4294967295.
    if (count < 6 || fields[2].empty() || fields[2].size() > 10) continue;
    unsigned long value = 0;
    bool digits = true;
    for (const char c : fields[2]) {
      digits = digits && c >= '0' && c <= '9';
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || value != uid) continue;
    if (fields[5].empty()) return std::nullopt;
    return std::string(fields[5]);
  }
  return std::nullopt;
}

std::optional<std::string> password_database_home() {
  // 16 MiB.
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  const auto text = read_regular_file("/etc/passwd", kLimit);
  if (!text) return std::nullopt;
  return home_in_password_file(*text, ::getuid());
}

}  // namespace test_runner
