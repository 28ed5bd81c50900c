#include "test_runner/runner_processes/device_pool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>

#include "test_runner/platform/clock.h"
#include "test_runner/platform/fd_output.h"
#include "test_runner/platform/os_error.h"
#include "test_runner/runner_processes/cancellation.h"
#include "test_runner/runner_processes/process.h"

namespace test_runner {

namespace {

// How often a waiting test looks again at devices that another process holds (the kernel does
// not say when a lock ends), and how often it says that it waits.
constexpr std::chrono::milliseconds kLookAgain{20};
constexpr std::chrono::minutes kWaitNotice{1};

// The ids and paths are set once, before any test starts, and only read afterwards: they are
// read without the lock, which guards the rest.
struct Pool {
  std::mutex lock;
  std::condition_variable changed;  // a device was let go, or the first waiter changed
  bool active = false;
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  std::vector<bool> held;  // by a test of this process
  std::optional<std::chrono::seconds> wait;
  std::deque<std::uint64_t> waiting;  // the tickets of the tests waiting, in the order they came
  std::uint64_t next_ticket = 0;
};

Pool& pool() {
  static Pool* const instance = new Pool;  // used by test threads until the process ends
  return *instance;
}

// The lock file's descriptor, holding the lock; -1 when another open file holds it (errno
// EWOULDBLOCK), or on an error. The file is never followed through a symbolic link, and its open
// never waits (a FIFO or a device put at the path is refused, not waited for).
// `one_name` says whether the file has a single name (no hard link to it elsewhere).
int take_lock_file(const std::string& path, bool& one_name) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  one_name = file.st_nlink == 1;
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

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
  return holder.empty() ? "a holder that has not named itself" : holder;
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

void stop_waiting(Pool& devices, std::uint64_t ticket) {
  devices.waiting.erase(std::find(devices.waiting.begin(), devices.waiting.end(), ticket));
  devices.changed.notify_all();
}

std::string seconds_text(std::chrono::seconds seconds) {
  return std::to_string(seconds.count()) + (seconds.count() == 1 ? " second" : " seconds");
}

// A device just locked: its index in the pool and the lock's descriptor.
struct Locked {
  std::size_t index;
  int fd;
};

// Locks the first of the devices `free` (which no test of this process holds) that nobody else
// holds either, for the first test in line; nothing when every one is held. An Error when a lock
// file cannot be opened. Called without the pool's lock: only the first test in line takes, and
// a release touches only devices a test holds.
Result<std::optional<Locked>, std::string> lock_free_device(const Pool& devices,
                                                            const std::vector<std::size_t>& free,
                                                            std::string_view test) {
  for (const std::size_t i : free) {
    bool one_name = false;
    const int fd = take_lock_file(devices.paths[i], one_name);
    if (fd >= 0) {
      if (one_name) record_holder(fd, test);
      return std::optional<Locked>(Locked{i, fd});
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
int probe_lock_folder(const std::string& lock_dir) {
  const std::string probe = lock_dir + "/.v410-probe-" + std::to_string(::getpid());
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(probe.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(probe.c_str()) == 0) {
    fd = ::open(probe.c_str(), kFlags, 0600);  // left by a process of the same pid that died
  }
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
  if (fd_ < 0) return;
  ::close(fd_);
  Pool& devices = pool();
  const std::lock_guard lock(devices.lock);
  devices.held[index_] = false;
  devices.changed.notify_all();
}

const std::string& HeldDevice::id() const { return pool().ids[index_]; }

Result<void> set_device_pool(std::vector<std::string> ids, const std::string& lock_dir,
                             std::optional<std::chrono::seconds> wait) {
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
  devices.ids = std::move(ids);
  devices.wait = wait;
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
  std::unique_lock lock(devices.lock);
  if (!devices.active) return std::optional<HeldDevice>();
  std::optional<DeviceWaitNote> waiting;  // once the test has to wait
  const std::uint64_t ticket = devices.next_ticket++;
  devices.waiting.push_back(ticket);
  const auto start = MonotonicClock::now();
  const auto deadline = devices.wait ? start + *devices.wait : MonotonicClock::time_point::max();
  auto notice = start + kWaitNotice;
  std::vector<std::size_t> free;
  for (;;) {
    if (devices.waiting.front() == ticket) {
      free.clear();
      for (std::size_t i = 0; i < devices.held.size(); ++i) {
        if (!devices.held[i]) free.push_back(i);
      }
      // The files are opened, locked and written without the pool's lock.
      lock.unlock();
      auto taken = lock_free_device(devices, free, test);
      lock.lock();
      if (taken && *taken) devices.held[(*taken)->index] = true;
      if (!taken || *taken) stop_waiting(devices, ticket);
      if (!taken) return Unexpected{Error{std::move(taken).error()}};
      if (*taken) {
        return std::optional<HeldDevice>(std::in_place, (*taken)->index, (*taken)->fd);
      }
    }
    if (cancellation_signal() != 0) {
      stop_waiting(devices, ticket);
      lock.unlock();
      if (!is_report_thread()) park_for_cancellation();
      return Unexpected{Error{"cancelled while waiting for a V410"}};
    }
    const auto now = MonotonicClock::now();
    if (now >= deadline) {
      stop_waiting(devices, ticket);
      lock.unlock();
      return Unexpected{Error{"no V410 was free within " + seconds_text(*devices.wait) + " (" +
                              "NAVO_DEVICE_WAIT=" + std::to_string(devices.wait->count()) +
                              "): " + holders(devices)}};
    }
    if (now >= notice) {
      notice += kWaitNotice;
      lock.unlock();
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - start).count();
      const std::string line = "test " + std::string(test) + " has waited " +
                               std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") +
                               " for a V410: " + holders(devices) + "\n";
      (void)write_all(2, line);
      lock.lock();
      continue;
    }
    if (!waiting) waiting.emplace(devices.ids);
    devices.changed.wait_until(lock, std::min(now + kLookAgain, deadline));
  }
}

}  // namespace test_runner
