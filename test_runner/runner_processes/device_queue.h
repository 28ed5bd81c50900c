// The machine's queue of tests waiting for a V410, shared by every process that uses one lock
// folder, without a server: each waiting test keeps a ticket file in "{lock folder}/v410-queue/"
// whose name orders it by the moment it began to wait (the system's monotonic clock, which every
// process shares) and whose content lists the devices it waits for. The ticket is locked
// (flock) while its test waits: a waiter that dies leaves the queue at once, since the kernel
// frees its lock, and the next look removes the file. A test may take a device only when no
// earlier live ticket waits for that device. A waiter whose process is stopped (Ctrl-Z) lets the
// waiters behind it go first until it runs again.
//
// A waiter learns of changes from the kernel (inotify): the last close of a lock file opened for
// writing (a device let go), and a ticket that goes or whose waiter died. No timer decides a
// hand-over.
//
// Everything here is safe on any thread; each Ticket and QueueWatch is used by one thread. A
// process forked from this one (without exec) inherits copies of the descriptors of tickets
// and watches: its copies keep a ticket's lock until it ends or closes them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/platform/clock.h"

namespace test_runner {

// The queue folder of `lock_dir`.
std::string device_queue_dir(const std::string& lock_dir);

// A test's place in the queue, held from its creation until it is destroyed (the file goes, then
// its lock). Creation never fails: a queue folder that cannot be made or written leaves the test
// without a place (`name()` empty), and it then takes what is free as before.
class Ticket {
 public:
  // `asked` is when the test began to ask for a device: the monotonic clock, which every process
  // of the machine shares, orders the tickets.
  Ticket(const std::string& queue_dir, MonotonicClock::time_point asked,
         const std::vector<std::string>& ids);
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket();

  // The ticket file's name in the queue folder (empty without a place).
  const std::string& name() const { return name_; }

 private:
  std::string path_;
  std::string name_;
  int fd_ = -1;
};

// Which of `ids` a live ticket ahead of `before` (a ticket name; empty: every live ticket) waits
// for: true at the index of each such id. Tickets of waiters that died are removed on the way.
// Never blocks and never follows a link; a queue folder that cannot be read holds no ticket.
std::vector<bool> wanted_ahead(const std::string& queue_dir, const std::vector<std::string>& ids,
                               std::string_view before);

// The kernel's word on the lock folder and the queue: a waiter waits on it between looks. Its
// descriptor is kept for the next waiter when it goes, never closed (a close costs a kernel grace
// period, milliseconds that would delay the test that just took a device).
class QueueWatch {
 public:
  QueueWatch(const std::string& lock_dir, const std::string& queue_dir);
  QueueWatch(const QueueWatch&) = delete;
  QueueWatch& operator=(const QueueWatch&) = delete;
  ~QueueWatch();

  // Waits until something changed in the lock folder or the queue, `readable` (-1: none) can be
  // read, or `deadline` came; looks again after a second at the latest (and every 20
  // milliseconds where the system offers no watch). Whether the kernel said that something
  // changed. The kernel says that a file was closed a moment before the lock it held is gone: a
  // waiter that finds a lock still held right after such word looks again a moment later.
  bool wait(MonotonicClock::time_point deadline, int readable);

 private:
  int fd_ = -1;
};

}  // namespace test_runner
