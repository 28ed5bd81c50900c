/*
 * Runs a program to its end while collecting its two output streams, and prepares and normalises
 * the texts that tests compare. A run spawns the child, feeds its input, drains both pipes under a
 * deadline and only then reaps it, so a child that fills a pipe can't block forever. Problems such
 * as a timeout or an unreadable file are recorded as test failures without throwing, and the
 * caller still gets a value back.
 */
#include "tests/e2e/run_exe.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/piped_child.h"

namespace e2e {

namespace {

// Does one read per call, so the caller polls again for the rest. Zero bytes means end of file and
// clears `open`; EINTR and EAGAIN leave it set, so the next poll retries.
void read_available(int fd, std::string& into, bool& open) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

}  // namespace

ExeResult run_exe(const std::string& path, const ExeOptions& options) {
  const testing_support::PipedChild child = testing_support::spawn_piped(
      path, options.args, options.env, options.stdin_data.has_value(), options.stdout_fd);
  ExeResult result;
  // A failed spawn returns the defaults: exit code -1, signal 0 and empty output.
  if (child.pid < 0) return result;
  if (options.stdin_data) {
    // Small inputs only: the pipe buffer holds them.
    [[maybe_unused]] const ssize_t n =
        ::write(child.stdin_write, options.stdin_data->data(), options.stdin_data->size());
    ::close(child.stdin_write);
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  // A negative `stdout_read` means that standard output isn't captured, so only standard error
  // keeps the loop going.
  bool out_open = child.stdout_read >= 0, err_open = true, killed = false;
  while (out_open || err_open) {
    // poll ignores a negative descriptor and zeroes its `revents`, so a stream that has ended is
    // neither read again nor wakes the loop.
    pollfd fds[2] = {{out_open ? child.stdout_read : -1, POLLIN, 0},
                     {err_open ? child.stderr_read : -1, POLLIN, 0}};
    // The one-second limit lets the deadline be checked even when the child is silent.
    const int ready = ::poll(fds, 2, 1000);
    if (ready > 0) {
      // Any event leads to a read, not just POLLIN: a hang-up alone must reach the read that
      // returns 0 and ends the stream.
      if (fds[0].revents != 0) read_available(child.stdout_read, result.out, out_open);
      if (fds[1].revents != 0) read_available(child.stderr_read, result.err, err_open);
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << path << " did not end within " << options.timeout_seconds << " s";
      ::kill(child.pid, SIGKILL);
      // Reports and kills once; the loop then goes on draining until both streams end.
      killed = true;
    }
  }
  if (child.stdout_read >= 0) ::close(child.stdout_read);
  ::close(child.stderr_read);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Just one of the two fields is set: a child killed at the deadline gives signal 9 and keeps
  // exit code -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string build_path(std::string_view relative) {
  return std::string(NAVO_BUILD_DIR) + "/" + std::string(relative);
}

std::string source_path(std::string_view relative) {
  return std::string(NAVO_SOURCE_DIR) + "/" + std::string(relative);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line feed adds no empty line, but blank lines inside count: "a\n\nb\n" gives "a", ""
  // and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string readme_block(std::string_view name) {
  static const std::string text = read_text(source_path("README.md"));
  const std::string marker = "\n<!-- checked: " + std::string(name) + " -->\n```";
  const std::size_t at = text.find(marker);
  // Skips the rest of the opening fence line, such as a language name. A failed search passes npos
  // on, so one check below covers all three.
  const std::size_t start = at == std::string::npos ? at : text.find('\n', at + marker.size());
  const std::size_t end = start == std::string::npos ? start : text.find("\n```\n", start);
  if (end == std::string::npos) {
    ADD_FAILURE() << "README.md has no fenced block after a line <!-- checked: " << name << " -->";
    return {};
  }
  // The length counts the line feed before the closing fence: with `start` 10 and `end` 12, it
  // takes positions 11 and 12, a character and its line feed.
  return text.substr(start + 1, end - start);
}

std::vector<std::string> base_env() { return {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}; }

std::vector<std::string> env_with(std::vector<std::string> extra) {
  std::vector<std::string> env = base_env();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string mask_variable(std::string text) {
  static const std::regex finished(R"(finished in [0-9]+\.[0-9]{2}s)");
  static const std::regex annotation(R"( <[0-9]+\.[0-9]{3}s>)");
  static const std::regex tid(R"(' \([0-9]+\) panicked)");
  static const std::regex exec_time(R"("exec_time": [0-9.]+)");
  static const std::regex junit_time(R"( time="[0-9.]+")");
  // The replacements contain no `$`, which regex_replace would read as a reference to a match.
  text = std::regex_replace(text, finished, "finished in {T}s");
  text = std::regex_replace(text, annotation, " <{T}s>");
  text = std::regex_replace(text, tid, "' ({TID}) panicked");
  text = std::regex_replace(text, exec_time, "\"exec_time\": {T}");
  text = std::regex_replace(text, junit_time, " time=\"{T}\"");
  return text;
}

}  // namespace e2e
