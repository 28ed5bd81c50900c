// The V410 devices a run's tests hold, each exclusively while its runner executable runs, across
// every process on the machine: a test takes a free device just before it starts its runner, by
// an exclusive flock on "{lock folder}/v410-{id}.lock", and the kernel decides who holds a
// device. The lock file's content names the holder (pid, test, start time) for those who wait;
// it decides nothing.
//
// The lock's descriptor is close-on-exec, so no other test's runner inherits it; the runner of
// the test that holds the device does (spawn_process), so the lock lives until this process has
// let the device go and every process of the runner's that kept the descriptor has ended. When
// this process dies, its runners (SIGTERM as their parent-death signal) end with it or keep the
// device locked until they end.
//
// The tests of a run draw on one pool; the tests that wait, of every process on the machine,
// wait in one queue, in the order they began to wait (device_queue.h). The pool is set once, on the
// main thread, before any test starts; take and release are safe on any thread. A process forked
// from this one (without exec) inherits the descriptors of held devices, and with them the locks,
// until it ends or closes them.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/result.h"

namespace test_runner {

// A device the calling test holds: the lock on its file and, where the system has one, its claim
// (a name of the kernel's abstract socket namespace, derived from the lock folder's path and the
// id, which no removal or replacement of the lock file undoes). Letting it go (destruction)
// closes this process's descriptors of both and frees the device for the other tests.
class HeldDevice {
 public:
  HeldDevice(std::size_t index, int fd, int claim_fd)
      : index_(index), fds_{fd, claim_fd}, count_(claim_fd >= 0 ? 2 : 1) {}
  HeldDevice(HeldDevice&& other) noexcept
      : index_(other.index_), fds_{other.fds_[0], other.fds_[1]}, count_(other.count_) {
    other.fds_[0] = other.fds_[1] = -1;
  }
  HeldDevice& operator=(HeldDevice&&) = delete;
  HeldDevice(const HeldDevice&) = delete;
  HeldDevice& operator=(const HeldDevice&) = delete;
  ~HeldDevice();

  // The device's id, as the pool's settings name it.
  const std::string& id() const;
  // The descriptors that hold the lock and the claim (close-on-exec), for the runner to inherit.
  std::span<const int> fds() const { return {fds_, count_}; }

 private:
  std::size_t index_;
  int fds_[2];
  std::size_t count_;
};

// Sets the run's pool: the devices `ids` (distinct, each fit for a file name), their locks in
// `lock_dir`, and the longest a test waits for one (none: no bound), which `wait_origin` names
// for the failure message of a wait past it ("NAVO_DEVICE_WAIT=60"). An Error holding the
// failure message to raise, naming the lock-folder setting, when `lock_dir` is not a folder this
// process may create files in. Without a call, no test takes a device.
Result<void> set_device_pool(std::vector<std::string> ids, const std::string& lock_dir,
                             std::optional<std::chrono::seconds> wait, std::string wait_origin);

// Takes a free device of the pool for the test named `test`, waiting as long as every device
// is held (by this or another process) or waited for by a test that began to wait earlier. Nothing
// without a pool. While it waits, standard error names the devices and their holders once a minute.
// An Error holding the rest of the test's failure message (after "{launch message}: ") when the
// wait's bound passed (naming every device and its holder) or a lock file cannot be opened. A
// cancellation ends the wait at once: the calling thread then parks (park_for_cancellation),
// unless it writes the run's report, which gets an Error.
Result<std::optional<HeldDevice>> take_device(std::string_view test);

}  // namespace test_runner
