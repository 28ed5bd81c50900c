/*
 * Runs a scenario on a simulated device while holding that device against other processes. The
 * environment names the device, whose id picks a lock file in a shared folder; an exclusive flock
 * on that file is the hold, and its content names the holder for whoever finds it busy. The hold
 * outlasts the scenario and the added latency, and its end appends a line to a common log.
 * Failures travel as exceptions up to run_on_device, which turns each into a message on standard
 * error and an exit status.
 */
#include "stand_in_runners/device_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "stand_in_runners/settings.h"

namespace stand_in {

namespace {

// Another runner holds the device: `message` names it and the holder.
struct DeviceBusy {
  std::string message;
};

// On Linux the steady clock is shared by all processes of one boot, so times logged by different
// runners can be compared.
std::int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// `id`, the device that the variable `name` (whose value is `value`) names. The id becomes part
// of a file name, so only letters, digits, '.', '_', '-' and ':' are accepted, and not "." or "..".
std::string device_id(const char* name, std::string_view value, std::string_view id) {
  // Without '/' and the two dot names, the id cannot lead the lock file's path out of the device
  // folder.
  const bool allowed =
      !id.empty() && id != "." && id != ".." && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == ':';
      });
  if (!allowed) {
    throw BadValue{std::string(name) + " is `" + std::string(value) + "`, should name a device " +
                   "of letters, digits, ., _, - and :"};
  }
  return std::string(id);
}

// The device id of CTest's assignment "id:ID,slots:N".
std::string assigned_id(std::string_view assignment) {
  constexpr const char* kName = "CTEST_RESOURCE_GROUP_0_V410";
  const std::size_t comma = assignment.find(',');
  if (!assignment.starts_with("id:") || comma == std::string_view::npos ||
      !assignment.substr(comma + 1).starts_with("slots:")) {
    throw BadValue{std::string(kName) + " is `" + std::string(assignment) +
                   "`, should be id:ID,slots:N"};
  }
  // For "id:3,slots:1" the comma is at 4, so one character from position 3 is taken: "3".
  return device_id(kName, assignment, assignment.substr(3, comma - 3));
}

std::string device_folder() {
  if (const auto folder = variable("NAVO_SIMULATED_V410_DIR")) return std::string(*folder);
  return NAVO_SIMULATED_V410_DEFAULT_DIR;
}

[[noreturn]] void throw_os_error(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
}

// The exclusive hold of one simulated V410 for the life of this process.
class DeviceHold {
 public:
  DeviceHold(std::string_view program, std::string id)
      : id_(std::move(id)), folder_(device_folder()) {
    // Runners share the folder, so finding it already there is normal.
    if (::mkdir(folder_.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(folder_);
    const std::string path = folder_ + "/device-" + id_ + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_os_error(path);
    // LOCK_NB makes a held device fail at once with EWOULDBLOCK instead of waiting for it.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      // Reading the holder and closing the file can both change errno, so it is kept first. The
      // destructor does not run when a constructor throws, so each failure path closes the
      // descriptor itself.
      const int error = errno;
      const std::string holder = read_holder();
      ::close(fd_);
      if (error != EWOULDBLOCK) {
        errno = error;
        throw_os_error(path);
      }
      throw DeviceBusy{"simulated V410 " + id_ + " is busy: held by " +
                       (holder.empty() ? "a runner that has not named itself yet" : holder)};
    }
    const std::string record = std::string(program) + " (pid " + std::to_string(::getpid()) + ")";
    // Emptying the file first keeps the tail of a longer earlier record from showing after a
    // shorter one. Another runner that looks between the two calls reads nothing and reports a
    // holder not yet named.
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, record.data(), record.size(), 0) < 0) {
      const int error = errno;
      ::close(fd_);
      errno = error;
      throw_os_error(path);
    }
    program_ = program;
    // Taken once the lock is held, as the end time is taken before it is released, so the logged
    // spans of one device do not overlap.
    start_ = steady_nanoseconds();
  }
  DeviceHold(const DeviceHold&) = delete;
  DeviceHold& operator=(const DeviceHold&) = delete;

  // Appends the hold's line to the device log while the device is still held, then lets it go.
  ~DeviceHold() {
    // Fields in order: device id, process id, program, start, end, parent process id.
    const std::string line = id_ + " " + std::to_string(::getpid()) + " " + program_ + " " +
                             std::to_string(start_) + " " + std::to_string(steady_nanoseconds()) +
                             " " + std::to_string(::getppid()) + "\n";
    const std::string log = folder_ + "/holds.log";
    // O_APPEND puts each line at the current end of the log, which runners holding other devices
    // write too.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (::write(fd, line.data(), line.size()) < 0) std::perror(log.c_str());
      ::close(fd);
    }
    ::close(fd_);
  }

 private:
  std::string read_holder() const {
    char text[256];
    const ssize_t got = ::pread(fd_, text, sizeof text, 0);
    return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
  }

  std::string id_;
  std::string folder_;
  std::string program_;
  int fd_ = -1;
  std::int64_t start_ = 0;
};

int run_held(std::string_view program,
             const std::function<ScenarioResult(SimulatedV410&)>& scenario) {
  // Declared before the device and the result, so it is destroyed last: the lock covers the
  // scenario, the sleep and finish(). It stays empty when neither variable is set, and then
  // nothing is locked or logged.
  std::optional<DeviceHold> hold;
  if (const auto id = variable("NAVO_V410_DEVICE")) {
    hold.emplace(program, device_id("NAVO_V410_DEVICE", *id, *id));
  } else if (const auto assignment = variable("CTEST_RESOURCE_GROUP_0_V410")) {
    hold.emplace(program, assigned_id(*assignment));
  }
  constexpr std::uint64_t kDayMs = std::uint64_t{24} * 60 * 60 * 1000;
  const std::uint64_t latency_ms = number_value("NAVO_SIMULATED_V410_LATENCY_MS", {0, kDayMs}, 0);
  SimulatedV410 device;
  const ScenarioResult result = scenario(device);
  std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms));
  return finish(program, result);
}

}  // namespace

int run_on_device(std::string_view program,
                  const std::function<ScenarioResult(SimulatedV410&)>& scenario) {
  const auto fail = [program](const std::string& message, int status) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
                 message.c_str());
    return status;
  };
  // A hold taken in run_held is already released by unwinding when a handler prints its message.
  try {
    return run_held(program, scenario);
  } catch (const BadValue& bad) {
    return fail(bad.message, kUsageError);
  } catch (const DeviceBusy& busy) {
    return fail(busy.message, kDeviceBusy);
  } catch (const std::exception& error) {
    return fail(error.what(), 1);
  }
}

}  // namespace stand_in
