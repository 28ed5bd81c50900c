// Descriptors and files: an owning descriptor, complete writes that retry on EINTR, wait out a
// full non-blocking descriptor and report errno, and the sink over a descriptor that the reports
// are written through. Safe on any thread; one FdSink is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "test_runner/output_sink.h"
#include "test_runner/platform/os_error.h"
#include "test_runner/result.h"

namespace test_runner {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Writes every byte of `bytes` to `fd`, retrying after EINTR and short writes. On a non-blocking
// descriptor that is full it waits until the descriptor is writable and goes on; the
// descriptor's flags are left as they are. Fails with the errno of the first write that fails.
// With `give_up`, a write or wait that a signal interrupts asks it first: when it returns true,
// the call fails with ECANCELED (some of the bytes may have been written).
Result<void, OsError> write_all(int fd, std::string_view bytes, bool (*give_up)() = nullptr);

// Creates or truncates `path` for writing, mode 0666 before the umask, close-on-exec.
Result<UniqueFd, OsError> create_file(const std::string& path);

// A file opened by open_file_kept, and whether that call created it.
struct KeptFile {
  UniqueFd fd;
  bool created = false;
};

// Opens `path` for writing like create_file, creating it when missing, but keeps what it holds,
// for a caller that empties it (empty_file) only once it knows the file may be overwritten, and
// that removes it (remove_created_file) when it created it and then did not use it. Fails with
// the errno of the open, as create_file would.
Result<KeptFile, OsError> open_file_kept(const std::string& path);

// Removes the file that open_file_kept created at `path`, while `path` still names the file
// `file.fd` is open on; otherwise (it was not created there, or was replaced) nothing. Never
// fails: a file that cannot be removed stays.
void remove_created_file(const std::string& path, const KeptFile& file);

// Empties the regular file `fd` is open on; any other file (a FIFO, a device) is left as it is.
// Fails with the errno of fstat or ftruncate.
Result<void, OsError> empty_file(int fd);

// Reads a whole file; fails with the errno of open or read.
Result<std::string, OsError> read_file(const std::string& path);

// Whether the descriptor is a terminal.
bool is_terminal(int fd);

// What a descriptor is open on: the file's device and inode, and whether it is a character
// device (a terminal, /dev/null), which several writers may share without harm.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool character_device = false;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file `fd` is open on; fails with the errno of fstat.
Result<FileIdentity, OsError> file_identity(int fd);

class FdSink final : public OutputSink {
 public:
  // `give_up` as for write_all.
  explicit FdSink(int fd, bool (*give_up)() = nullptr) : fd_(fd), give_up_(give_up) {}
  IoResult write(std::string_view bytes) override;

 private:
  int fd_;
  bool (*give_up_)();
};

}  // namespace test_runner
