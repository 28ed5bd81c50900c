#include "test_runner/runner_processes/device_pool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "test_runner/platform/clock.h"
#include "test_runner/platform/fd_output.h"
#include "test_runner/platform/os_error.h"
#include "test_runner/runner_processes/cancellation.h"
#include "test_runner/runner_processes/device_queue.h"
#include "test_runner/runner_processes/process.h"

namespace test_runner {

namespace {

// How often a waiting test says that it waits, and how soon it looks again when the kernel's
// word came a moment before the lock or claim it was about was gone (a file's close is told
// before its lock ends, and a claim's end is not told at all).
constexpr std::chrono::minutes kWaitNotice{1};
constexpr std::chrono::milliseconds kLookAgainSoon{1};

// Everything but `held` is set once, before any test starts, and only read afterwards, without
// the lock, which guards `held`.
struct Pool {
  std::mutex lock;
  bool active = false;
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  std::string lock_dir;
  std::string queue_dir;
  std::vector<std::string> claims;  // the devices' claim names
  std::vector<bool> held;           // by a test of this process
  std::optional<std::chrono::seconds> wait;
  std::string wait_origin;
};

Pool& pool() {
  static Pool* const instance = new Pool;  // used by test threads until the process ends
  return *instance;
}

// The lock file's descriptor, opened for writing; -1 on an error. The file is never followed
// through a symbolic link, and its open never waits (a FIFO or a device put at the path is
// refused, not waited for).
int open_lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// A test's tries at the devices' locks. A lock file stays open from one try to the next, so that
// a try that finds the device held closes nothing (the last close of a lock file is what wakes
// the waiters: a closing try would wake them all, over and over).
class LockTries {
 public:
  explicit LockTries(std::size_t devices) : fds_(devices, -1) {}
  LockTries(const LockTries&) = delete;
  LockTries& operator=(const LockTries&) = delete;
  ~LockTries() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The descriptor of `path` (device `index`), locked by the caller and given over to it; -1
  // when another open file holds the lock (errno EWOULDBLOCK), or on an error. `one_name` says
  // whether the file has a single name (no hard link to it elsewhere).
  int take(std::size_t index, const std::string& path, bool& one_name) {
    for (int round = 0; round < 2; ++round) {
      int& fd = fds_[index];
      if (fd < 0) fd = open_lock_file(path);
      if (fd < 0) return -1;
      int locked = 0;
      do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (locked != 0 && errno == EINTR);
      if (locked != 0) return -1;
      struct stat file {};
      if (::fstat(fd, &file) == 0 && file.st_nlink == 0) {
        ::close(std::exchange(fd, -1));  // removed since it was opened: the path's file decides
        continue;
      }
      one_name = file.st_nlink == 1;
      return std::exchange(fd, -1);
    }
    errno = EWOULDBLOCK;
    return -1;
  }

  // Gives back the lock of device `index` that take returned, and keeps its file open for the
  // next try.
  void put_back(std::size_t index, int fd) {
    (void)::flock(fd, LOCK_UN);
    if (fds_[index] >= 0) ::close(fds_[index]);
    fds_[index] = fd;
  }

 private:
  std::vector<int> fds_;
};

// "2027-01-03T11:07:57Z", the current time in UTC.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts));
}

// Names the holder in the lock file: its pid, the test and the time, written over the previous
// holder's record in one write and then cut to its length, so that a reader never finds the file
// empty in between. The caller rewrites only a file of one name (a hard link planted in a shared
// lock folder is left alone); a failure changes nothing about who holds the device.
void record_holder(int fd, std::string_view test) {
  std::string record = "pid " + std::to_string(::getpid()) + ", test ";
  record += test;
  record += ", since " + utc_now() + "\n";
  if (::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size())) {
    (void)::ftruncate(fd, static_cast<off_t>(record.size()));
  }
  (void)::fchmod(fd, 0666);  // any user's run may name itself there next
}

// What the lock file of a held device says of its holder. Reads only a regular file, and never
// waits for one to open.
std::string holder_of(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat file {};
  if (fd >= 0 && (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  char text[512];
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, text, sizeof text, 0);
  if (fd >= 0) ::close(fd);
  std::string holder = got > 0 ? std::string(text, static_cast<std::size_t>(got)) : "";
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r')) holder.pop_back();
  // Anyone may write in a shared lock folder: what is not printable text never reaches a
  // terminal or a report as it is.
  for (char& c : holder) {
    if (c < ' ' || c > '~') c = '?';
  }
  if (!holder.empty()) return holder;
  // A lock file made a moment ago (a few seconds) is empty until its holder has named itself.
  const bool fresh = got == 0 && file.st_size == 0 && std::time(nullptr) - file.st_mtime <= 5;
  return fresh ? "a holder that took it a moment ago" : "a holder that has not named itself";
}

// "V410 0 is held by pid 4242, test ..., since ...; V410 1 is held by ...".
std::string holders(const Pool& devices) {
  std::string text;
  for (std::size_t i = 0; i < devices.ids.size(); ++i) {
    if (i > 0) text += "; ";
    text += "V410 " + devices.ids[i] + " is held by " + holder_of(devices.paths[i]);
  }
  return text;
}

std::string seconds_text(std::chrono::seconds seconds) {
  return std::to_string(seconds.count()) + (seconds.count() == 1 ? " second" : " seconds");
}

// A device just locked: its index in the pool, the lock's descriptor and the claim's (-1
// where the system has no abstract sockets).
struct Locked {
  std::size_t index;
  int fd;
  int claim_fd;
};

// 64-bit FNV-1a of `text`.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// `fd` moved above `claim_fd` (when it is below it): descriptors are closed in their order when a
// process ends or execs, so the claim is free before the lock's last close wakes the waiters.
int above(int fd, int claim_fd) {
  if (claim_fd < 0 || fd > claim_fd) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, claim_fd + 1);
  if (moved < 0) return fd;
  ::close(fd);  // not the lock's last descriptor: the copy holds it
  return moved;
}

// The device's claim: a socket bound to an abstract name made of the lock folder's real path and
// the id, which stays taken while a descriptor of the socket is open, whatever happens to the
// files. -1 with errno EWOULDBLOCK when another holds it; -1 with another errno when the system
// offers no such name (the lock file then decides alone).
int claim_device(const std::string& claim) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(claim.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, claim.data(), length);  // sun_path[0] stays 0: abstract
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) return fd;
  const int error = errno == EADDRINUSE ? EWOULDBLOCK : errno;
  ::close(fd);
  errno = error;
  return -1;
}

// Locks the first device that no test of this process holds, that no earlier waiter of the
// machine waits for (`ahead`) and that nobody else holds, for the test `test`; nothing when
// there is none. An Error when a lock file cannot be opened. `claim_taken` says whether a lock
// was had but not the device's claim. The files are opened, locked and written without the
// pool's lock.
Result<std::optional<Locked>, std::string> lock_free_device(Pool& devices, LockTries& tries,
                                                            const std::vector<bool>& ahead,
                                                            std::string_view test,
                                                            bool& claim_taken) {
  claim_taken = false;
  std::vector<std::size_t> free;
  {
    const std::lock_guard lock(devices.lock);
    for (std::size_t i = 0; i < devices.held.size(); ++i) {
      if (!devices.held[i] && !ahead[i]) free.push_back(i);
    }
  }
  for (const std::size_t i : free) {
    bool one_name = false;
    const int fd = tries.take(i, devices.paths[i], one_name);
    if (fd >= 0) {
      const int claim_fd = claim_device(devices.claims[i]);
      if (claim_fd < 0 && errno == EWOULDBLOCK) {
        // The lock file was removed or replaced under a holder, which still has the claim; or
        // the holder's last descriptors are being closed (by an exec that had copies of them),
        // the lock's first.
        tries.put_back(i, fd);
        claim_taken = true;
        continue;
      }
      {
        const std::lock_guard lock(devices.lock);
        devices.held[i] = true;
      }
      if (one_name) record_holder(fd, test);
      return std::optional<Locked>(Locked{i, above(fd, claim_fd), claim_fd});
    }
    if (errno != EWOULDBLOCK) {
      return Unexpected{"cannot lock V410 " + devices.ids[i] + " with `" + devices.paths[i] +
                        "`: " + os_error_text(OsError{errno})};
    }
  }
  return std::optional<Locked>();
}

// Whether a file can be made and locked in `lock_dir` (some folders pass the access check and
// take no file, /proc among them): 0, or the errno of what failed. The probe file goes again.
// Its name is made unique by the C library, not by the pid: processes of other pid namespaces
// (sandboxes, containers) share the folder, and a pid there may be this process's too.
int probe_lock_folder(const std::string& lock_dir) {
  std::string probe = lock_dir + "/.v410-probe-XXXXXX";
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    error = errno;
    break;
  }
  ::close(fd);
  (void)::unlink(probe.c_str());
  return error;
}

}  // namespace

HeldDevice::~HeldDevice() {
  if (fds_[0] < 0) return;
  Pool& devices = pool();
  {
    // Marked free before the lock goes: a waiter that the last close wakes finds it so.
    const std::lock_guard lock(devices.lock);
    devices.held[index_] = false;
  }
  if (fds_[1] >= 0) ::close(fds_[1]);  // the claim first: the lock's last close wakes waiters
  ::close(fds_[0]);
}

const std::string& HeldDevice::id() const { return pool().ids[index_]; }

Result<void> set_device_pool(std::vector<std::string> ids, const std::string& lock_dir,
                             std::optional<std::chrono::seconds> wait, std::string wait_origin) {
  struct stat folder {};
  int error = ::stat(lock_dir.c_str(), &folder) != 0 ? errno : 0;
  if (error == 0 && !S_ISDIR(folder.st_mode)) error = ENOTDIR;
  if (error == 0 && ::access(lock_dir.c_str(), W_OK | X_OK) != 0) error = errno;
  if (error == 0) error = probe_lock_folder(lock_dir);
  if (error != 0) {
    return Unexpected{Error{"the device lock folder `" + lock_dir + "` (NAVO_DEVICE_LOCK_DIR) " +
                            "cannot hold the devices' locks: " + os_error_text(OsError{error})}};
  }
  Pool& devices = pool();
  const std::lock_guard lock(devices.lock);
  for (const std::string& id : ids) {
    std::string path = lock_dir;
    path += "/v410-";
    path += id;
    path += ".lock";
    devices.paths.push_back(std::move(path));
  }
  devices.held.assign(ids.size(), false);
  devices.lock_dir = lock_dir;
  devices.queue_dir = device_queue_dir(lock_dir);
  // One folder has one claim per device, however its path is written.
  char* real = ::realpath(lock_dir.c_str(), nullptr);
  const std::string real_dir = real != nullptr ? real : lock_dir;
  std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
  for (const std::string& id : ids) {
    std::string named = real_dir;
    named += '\0';
    named += id;
    char claim[64];
    std::snprintf(claim, sizeof claim, "navo-v410-claim:%016llx",
                  static_cast<unsigned long long>(fnv1a(named)));
    devices.claims.emplace_back(claim);
  }
  devices.ids = std::move(ids);
  devices.wait = wait;
  devices.wait_origin = std::move(wait_origin);
  devices.active = true;
  return {};
}

namespace {

// While it lives, the calling thread's watch says that it waits for a device of `devices`, so
// that a cancelled run can say what the test was doing.
class DeviceWaitNote {
 public:
  explicit DeviceWaitNote(const std::vector<std::string>& devices) {
    std::string list;
    for (const std::string& id : devices) {
      if (!list.empty()) list += ", ";
      list += id;
    }
    watch_device_wait(list);
  }
  DeviceWaitNote(const DeviceWaitNote&) = delete;
  DeviceWaitNote& operator=(const DeviceWaitNote&) = delete;
  ~DeviceWaitNote() { watch_device_wait(""); }
};

}  // namespace

Result<std::optional<HeldDevice>> take_device(std::string_view test) {
  Pool& devices = pool();
  if (!devices.active) return std::optional<HeldDevice>();
  const auto start = MonotonicClock::now();
  const auto deadline = devices.wait ? start + *devices.wait : MonotonicClock::time_point::max();
  auto notice = start + kWaitNotice;
  LockTries tries(devices.ids.size());
  // Once the test has to wait: its place in the machine's queue, the kernel's word on changes,
  // and the note that says so.
  std::optional<Ticket> ticket;
  std::optional<QueueWatch> watch;
  std::optional<DeviceWaitNote> waiting;
  bool told = false;  // the last wait ended at the kernel's word
  for (;;) {
    const std::vector<bool> ahead =
        wanted_ahead(devices.queue_dir, devices.ids, ticket ? ticket->name() : "");
    bool claim_taken = false;
    auto taken = lock_free_device(devices, tries, ahead, test, claim_taken);
    if (!taken) return Unexpected{Error{std::move(taken).error()}};
    if (*taken) {
      return std::optional<HeldDevice>(std::in_place, (*taken)->index, (*taken)->fd,
                                       (*taken)->claim_fd);
    }
    if (cancellation_signal() != 0) {
      if (!is_report_thread()) park_for_cancellation();
      return Unexpected{Error{"cancelled while waiting for a V410"}};
    }
    const auto now = MonotonicClock::now();
    if (now >= deadline) {
      return Unexpected{Error{"no V410 was free within " + seconds_text(*devices.wait) + " (" +
                              devices.wait_origin + "): " + holders(devices)}};
    }
    if (now >= notice) {
      notice += kWaitNotice;
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - start).count();
      const std::string line = "test " + std::string(test) + " has waited " +
                               std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") +
                               " for a V410: " + holders(devices) + "\n";
      (void)write_all(2, line);
      continue;
    }
    if (!ticket) {
      // In line from the moment it asked; what changed while the place was made is looked at
      // again at once.
      ticket.emplace(devices.queue_dir, start, devices.ids);
      watch.emplace(devices.lock_dir, devices.queue_dir);
      waiting.emplace(devices.ids);
      continue;
    }
    const auto until = std::min(deadline, notice);
    const bool soon = claim_taken || told;
    told =
        watch->wait(soon ? std::min(until, now + kLookAgainSoon) : until, cancellation_event_fd());
  }
}

}  // namespace test_runner
