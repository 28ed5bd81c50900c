// A built executable started for a load or fault test, with its standard output on a pipe that
// the test reads as it goes (to check gigabytes without keeping them, or to close it at a chosen
// moment), standard error collected in the background, and optionally standard input on a pipe
// that the test closes when it wants. The test controls the process by its id; the end gives
// how it ended and its peak resident memory. One test thread uses a Spawned.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace synthetic_test {

struct SpawnOptions {
  std::vector<std::string> args;      // after argument 0, which is the path
  std::vector<std::string> env;       // the whole environment, "NAME=VALUE"
  bool stdin_pipe = false;            // else standard input is /dev/null
  int stdout_fd = -1;                 // when >= 0, standard output goes there instead of the pipe
  std::chrono::seconds timeout{120};  // the process is killed after this
};

struct Ended {
  int exit_code = -1;     // when it exited
  int signal = 0;         // when a signal ended it
  long peak_rss_kib = 0;  // its peak resident set size, at least this process's at the start
  std::string err;        // all of its standard error
  bool timed_out = false;
};

class Spawned {
 public:
  Spawned(const std::string& path, SpawnOptions options);
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  // Kills and reaps the process if the test did not wait for it.
  ~Spawned();

  pid_t pid() const { return pid_; }

  // Reads standard output until `marker` appears in what was read so far; returns false at end
  // of output or after the timeout. Everything read is kept in out().
  bool read_until(std::string_view marker);
  // Reads standard output to its end, handing over each complete line (line feed included) and
  // then any unterminated rest; nothing is kept. Returns false after the timeout.
  bool read_lines(const std::function<void(std::string_view line)>& take);
  const std::string& out() const { return out_; }
  // The process's peak resident memory so far in KiB (VmHWM), while it runs; 0 once it ended.
  long peak_memory_kib() const;
  // Waits until `marker` appears on standard error; false after the timeout.
  bool wait_for_err(std::string_view marker);

  // Closes the reading end of standard output: the process's next write to it fails.
  void close_stdout();
  // Closes standard input: the process reads end of file.
  void close_stdin();

  // Reads the rest of standard output (into out(), unless it was closed), then waits for the
  // process to end, killing it after the timeout.
  Ended wait();

 private:
  bool read_some();  // false at end of output or after the timeout
  bool expired();

  pid_t pid_ = -1;
  int stdout_read_ = -1;
  int stdin_write_ = -1;
  int stderr_read_ = -1;
  std::thread stderr_reader_;
  std::mutex err_mutex_;
  std::string err_;  // guarded by err_mutex_ until the reader has ended
  std::string out_;
  std::chrono::steady_clock::time_point deadline_;
  bool killed_ = false;
  bool waited_ = false;
};

}  // namespace synthetic_test
