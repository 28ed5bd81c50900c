/*
 * Runs one child process against a deadline fixed at construction. The test's thread pulls
 * standard output through read_some, which read_until, read_lines and wait() share, while a second
 * thread gathers standard error into err_ under err_mutex_. Both reading loops poll in short
 * slices so that silence cannot hide the deadline, and expired() is where a passed deadline
 * becomes a kill. wait() drains output, reaps the process, joins the reader and only then hands
 * err_ over.
 */
#include "tests/synthetic/spawned.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/piped_child.h"

namespace synthetic_test {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Spawned::Spawned(const std::string& path, SpawnOptions options)
    : deadline_(std::chrono::steady_clock::now() + options.timeout) {
  const testing_support::PipedChild child = testing_support::spawn_piped(
      path, options.args, options.env, options.stdin_pipe, options.stdout_fd);
  pid_ = child.pid;
  stdout_read_ = child.stdout_read;
  stderr_read_ = child.stderr_read;
  stdin_write_ = child.stdin_write;
  if (pid_ < 0) {
    // Nothing was started. Counting it as waited for keeps the destructor and expired() from
    // calling kill with -1, which would signal every process the caller may signal.
    waited_ = true;
    return;
  }
  // Reads until end of file, or until shortly after the deadline: a runner executable the
  // process left behind may hold standard error open for much longer.
  stderr_reader_ = std::thread([this] {
    char buffer[65536];
    const auto give_up = deadline_ + std::chrono::seconds(5);
    for (;;) {
      pollfd ready{stderr_read_, POLLIN, 0};
      if (::poll(&ready, 1, 200) <= 0) {
        if (std::chrono::steady_clock::now() > give_up) return;
        continue;
      }
      const ssize_t n = ::read(stderr_read_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Held only for the append, so wait_for_err can search while this thread sits in poll.
      const std::lock_guard lock(err_mutex_);
      err_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

Spawned::~Spawned() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  if (stderr_reader_.joinable()) stderr_reader_.join();
  // The descriptors are closed after the join because the reader thread polls and reads
  // stderr_read_.
  close_fd(stdout_read_);
  close_fd(stdin_write_);
  close_fd(stderr_read_);
}

bool Spawned::expired() {
  if (std::chrono::steady_clock::now() < deadline_) return false;
  // killed_ limits the failure and the signal to one time, and waited_ protects a reaped id that
  // the system may have reused.
  if (!killed_ && !waited_) {
    ADD_FAILURE() << "the process did not end in time; killing it";
    ::kill(pid_, SIGKILL);
    killed_ = true;
  }
  return true;
}

bool Spawned::read_some() {
  if (stdout_read_ < 0) return false;
  while (!expired()) {
    pollfd ready{stdout_read_, POLLIN, 0};
    if (::poll(&ready, 1, 200) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(stdout_read_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    out_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

bool Spawned::read_until(std::string_view marker) {
  // Searches all of out_ again after each read, so a marker split across two reads is found.
  while (out_.find(marker) == std::string::npos) {
    if (!read_some()) return false;
  }
  return true;
}

bool Spawned::read_lines(const std::function<void(std::string_view line)>& take) {
  std::size_t scanned = 0;
  for (;;) {
    std::size_t start = 0;
    for (std::size_t end; (end = out_.find('\n', scanned)) != std::string::npos;) {
      take(std::string_view(out_).substr(start, end + 1 - start));
      start = scanned = end + 1;
    }
    out_.erase(0, start);
    // With "ab\ncd" read, "ab\n" is handed over, "cd" stays and scanned becomes 2, so the next
    // search covers new bytes only.
    scanned = out_.size();
    if (!read_some()) break;
  }
  if (!out_.empty()) take(out_);
  out_.clear();
  return !expired();
}

long Spawned::peak_memory_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

bool Spawned::wait_for_err(std::string_view marker) {
  while (!expired()) {
    {
      const std::lock_guard lock(err_mutex_);
      if (err_.find(marker) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Spawned::close_stdout() { close_fd(stdout_read_); }

void Spawned::close_stdin() { close_fd(stdin_write_); }

Ended Spawned::wait() {
  Ended ended;
  // Drained first, since a process blocked on a full pipe could not exit.
  while (read_some()) {
  }
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (expired()) {
      ::wait4(pid_, &status, 0, &usage);
      break;
    }
    ::usleep(10000);
  }
  waited_ = true;
  // After this join no other thread touches err_, so it can be moved without the lock.
  if (stderr_reader_.joinable()) stderr_reader_.join();
  ended.timed_out = killed_;
  if (WIFEXITED(status)) ended.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  ended.peak_rss_kib = usage.ru_maxrss;
  ended.err = std::move(err_);
  return ended;
}

}  // namespace synthetic_test
