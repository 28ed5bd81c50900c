#include "tests/e2e/run_exe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace e2e {

namespace {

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
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions,
                                   options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv, envp;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = options.env;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  ExeResult result;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << path << ": " << spawned;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(in_pipe[1]);
    return result;
  }
  if (options.stdin_data) {
    // Small inputs only: the pipe buffer holds them.
    [[maybe_unused]] const ssize_t n =
        ::write(in_pipe[1], options.stdin_data->data(), options.stdin_data->size());
  }
  ::close(in_pipe[1]);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool out_open = true, err_open = true, killed = false;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, 1000);
    if (ready > 0) {
      if (fds[0].revents != 0) read_available(out_pipe[0], result.out, out_open);
      if (fds[1].revents != 0) read_available(err_pipe[0], result.err, err_open);
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << path << " did not end within " << options.timeout_seconds << " s";
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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

std::vector<std::string> base_env() {
  return {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
}

std::string mask_variable(std::string text) {
  static const std::regex finished(R"(finished in [0-9]+\.[0-9]{2}s)");
  static const std::regex annotation(R"( <[0-9]+\.[0-9]{3}s>)");
  static const std::regex tid(R"(' \([0-9]+\) panicked)");
  static const std::regex exec_time(R"("exec_time": [0-9.]+)");
  static const std::regex junit_time(R"( time="[0-9.]+")");
  text = std::regex_replace(text, finished, "finished in {T}s");
  text = std::regex_replace(text, annotation, " <{T}s>");
  text = std::regex_replace(text, tid, "' ({TID}) panicked");
  text = std::regex_replace(text, exec_time, "\"exec_time\": {T}");
  text = std::regex_replace(text, junit_time, " time=\"{T}\"");
  return text;
}

}  // namespace e2e
