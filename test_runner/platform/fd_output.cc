#include "test_runner/platform/fd_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace test_runner {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Waits until `fd` takes more bytes. A descriptor that reports an error or a hang-up counts as
// ready too: the next write then fails with the reason.
Result<void, OsError> wait_writable(int fd, bool (*give_up)()) {
  pollfd waiting = {fd, POLLOUT, 0};
  while (::poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return Unexpected{OsError{errno}};
    if (give_up != nullptr && give_up()) return Unexpected{OsError{ECANCELED}};
  }
  return {};
}

}  // namespace

Result<void, OsError> write_all(int fd, std::string_view bytes, bool (*give_up)()) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        if (give_up != nullptr && give_up()) return Unexpected{OsError{ECANCELED}};
        continue;
      }
      // A descriptor shared with a parent that made it non-blocking: its flags are not ours to
      // change, so a full pipe is waited out here.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto waited = wait_writable(fd, give_up); !waited) return waited;
        continue;
      }
      return Unexpected{OsError{errno}};
    }
    if (n == 0) return Unexpected{OsError{EIO}};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

Result<UniqueFd, OsError> open_for_writing(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected{OsError{errno}};
  return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd, OsError> create_file(const std::string& path) {
  return open_for_writing(path, O_TRUNC);
}

Result<KeptFile, OsError> open_file_kept(const std::string& path) {
  // An existing file is opened as it is; a missing one is created by this call alone (O_EXCL),
  // so that `created` is true only for a file nobody else made. A path that names a dangling
  // link fails O_EXCL: it is opened as create_file would, and counts as not created.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return KeptFile{UniqueFd(fd), false};
  if (errno != ENOENT) return Unexpected{OsError{errno}};
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return KeptFile{UniqueFd(fd), true};
  if (errno != EEXIST) return Unexpected{OsError{errno}};
  auto opened = open_for_writing(path, 0);
  if (!opened) return Unexpected{opened.error()};
  return KeptFile{std::move(*opened), false};
}

void remove_created_file(const std::string& path, const KeptFile& file) {
  if (!file.created) return;
  struct stat named {};
  struct stat opened {};
  if (::stat(path.c_str(), &named) != 0 || ::fstat(file.fd.get(), &opened) != 0) return;
  if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) ::unlink(path.c_str());
}

Result<void, OsError> empty_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Unexpected{OsError{errno}};
  // Success without any change, because ftruncate would fail on a pipe or terminal that is a valid
  // output.
  if (!S_ISREG(info.st_mode)) return {};
  int result;
  do {
    // The file offset does not move, so a descriptor already written through would leave a gap of
    // zeros at its next write.
    result = ::ftruncate(fd, 0);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return Unexpected{OsError{errno}};
  return {};
}

Result<std::string, OsError> read_file(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Unexpected{OsError{errno}};
  // Owned from here on, so the failure return inside the loop closes it too.
  const UniqueFd fd(raw);
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{OsError{errno}};
    }
    // Only a read of zero bytes ends the loop. The size from fstat would not do, as files under
    // /proc report 0 there.
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

Result<FileIdentity, OsError> file_identity(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Unexpected{OsError{errno}};
  return FileIdentity{
      .device = info.st_dev, .inode = info.st_ino, .character_device = S_ISCHR(info.st_mode)};
}

IoResult FdSink::write(std::string_view bytes) {
  if (auto written = write_all(fd_, bytes, give_up_); !written) {
    return Unexpected{IoError::from_os(written.error())};
  }
  return {};
}

}  // namespace test_runner
