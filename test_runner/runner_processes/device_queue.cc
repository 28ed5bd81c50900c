#include "test_runner/runner_processes/device_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace test_runner {

namespace {

std::atomic<std::uint64_t> g_ticket_count{0};

// Whether `name` is a ticket's (not a ticket being made, whose name starts with a dot).
bool is_ticket_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.size() < 96;
}

// The ids a ticket file lists ("0,1\n"), read without blocking.
std::vector<std::string> ticket_ids(int fd) {
  char text[4096];
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  std::vector<std::string> ids;
  std::string id;
  for (ssize_t i = 0; i < got; ++i) {
    if (text[i] == ',' || text[i] == '\n') {
      if (!id.empty()) ids.push_back(std::move(id));
      id.clear();
    } else {
      id += text[i];
    }
  }
  if (!id.empty()) ids.push_back(std::move(id));
  return ids;
}

// Whether the process named in ticket `name` ("{time}-{pid}-{count}") is stopped (Ctrl-Z): its
// waiter cannot take a device now, and the waiters behind it go first meanwhile. A process that
// cannot be looked at (another pid namespace's) counts as running.
bool waiter_stopped(std::string_view name) {
  const std::size_t dash = name.find('-');
  const std::size_t end = dash == std::string_view::npos ? dash : name.find('-', dash + 1);
  if (end == std::string_view::npos) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%.*s/stat", static_cast<int>(end - dash - 1),
                name.data() + dash + 1);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return false;
  const std::string_view text(stat, static_cast<std::size_t>(got));
  const std::size_t close = text.rfind(')');
  return close != std::string_view::npos && close + 2 < text.size() &&
         (text[close + 2] == 'T' || text[close + 2] == 't');
}

}  // namespace

std::string device_queue_dir(const std::string& lock_dir) { return lock_dir + "/v410-queue"; }

Ticket::Ticket(const std::string& queue_dir, MonotonicClock::time_point asked,
               const std::vector<std::string>& ids) {
  // Any user's run may queue there: the folder is shared like /tmp.
  if (::mkdir(queue_dir.c_str(), 01777) == 0) (void)::chmod(queue_dir.c_str(), 01777);
  char name[96];
  std::snprintf(name, sizeof name, "%020lld-%d-%llu",
                static_cast<long long>(std::chrono::nanoseconds(asked.time_since_epoch()).count()),
                static_cast<int>(::getpid()),
                static_cast<unsigned long long>(g_ticket_count.fetch_add(1)));
  const std::string part = queue_dir + "/." + name;
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::string list;
  for (const std::string& id : ids) list += id + ",";
  list += "\n";
  // Locked and written before it shows under its name: a ticket seen unlocked is a dead one.
  const bool ready = ::flock(fd, LOCK_EX) == 0 &&
                     ::pwrite(fd, list.data(), list.size(), 0) == static_cast<ssize_t>(list.size());
  path_ = queue_dir + "/" + name;
  if (!ready || ::rename(part.c_str(), path_.c_str()) != 0) {
    (void)::unlink(part.c_str());
    ::close(fd);
    path_.clear();
    return;
  }
  fd_ = fd;
  name_ = name;
}

Ticket::~Ticket() {
  if (fd_ < 0) return;
  // The file goes before its lock, so that nobody takes it for a dead waiter's.
  (void)::unlink(path_.c_str());
  ::close(fd_);
}

std::vector<bool> wanted_ahead(const std::string& queue_dir, const std::vector<std::string>& ids,
                               std::string_view before) {
  std::vector<bool> wanted(ids.size(), false);
  const int dir_fd = ::open(queue_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd < 0) return wanted;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return wanted;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_ticket_name(name) || (!before.empty() && name >= before)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
      ::close(fd);
      continue;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      // Nobody holds it: its waiter died (a live waiter locks it before it shows).
      (void)::unlinkat(dir_fd, entry->d_name, 0);
      ::close(fd);
      continue;
    }
    if (waiter_stopped(name)) {
      ::close(fd);
      continue;
    }
    for (const std::string& id : ticket_ids(fd)) {
      const auto at = std::find(ids.begin(), ids.end(), id);
      if (at != ids.end()) wanted[static_cast<std::size_t>(at - ids.begin())] = true;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return wanted;
}

namespace {

// Watch descriptors no waiter uses, kept for the next: closing one costs the kernel a grace
// period of its own (milliseconds), which a waiter that just took a device must not pay. All
// watch the same two folders, since a process has one pool.
std::mutex g_spare_lock;
std::vector<int>& spare_watches() {
  static auto* const spares = new std::vector<int>;  // for the whole process
  return *spares;
}

}  // namespace

QueueWatch::QueueWatch(const std::string& lock_dir, const std::string& queue_dir) {
  {
    const std::lock_guard lock(g_spare_lock);
    if (!spare_watches().empty()) {
      fd_ = spare_watches().back();
      spare_watches().pop_back();
    }
  }
  if (fd_ < 0) fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return;
  // A lock file's last close (a device let go); a ticket that goes, or whose waiter died (a
  // queue folder that could not be made is not watched: then there is no ticket to watch).
  if (::inotify_add_watch(fd_, lock_dir.c_str(), IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  (void)::inotify_add_watch(fd_, queue_dir.c_str(), IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR);
}

QueueWatch::~QueueWatch() {
  if (fd_ < 0) return;
  char events[4096];
  while (::read(fd_, events, sizeof events) > 0) {
  }
  const std::lock_guard lock(g_spare_lock);
  spare_watches().push_back(fd_);
}

bool QueueWatch::wait(MonotonicClock::time_point deadline, int readable) {
  const auto longest = fd_ >= 0 ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(20);
  const auto left = deadline - MonotonicClock::now();
  const long long millis = std::clamp<long long>(
      std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, longest.count());
  pollfd watched[2];
  nfds_t count = 0;
  if (fd_ >= 0) watched[count++] = pollfd{fd_, POLLIN, 0};
  if (readable >= 0) watched[count++] = pollfd{readable, POLLIN, 0};
  (void)::poll(watched, count, static_cast<int>(millis));
  if (fd_ < 0) return false;
  bool changed = false;
  char events[4096];
  while (::read(fd_, events, sizeof events) > 0) changed = true;
  return changed;
}

}  // namespace test_runner
