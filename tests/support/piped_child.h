// Starting a built executable as a black box, its standard streams on pipes of the test's: an
// explicit argument list and an explicit environment (nothing inherited). ExecArgs alone serves
// tests that start a child in their own way.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// The argument vector (`path`, then `args`) and the environment (exactly `env`, "NAME=VALUE"
// entries) of a program to start, as the null-terminated arrays that execve and posix_spawn take.
// Owns the strings; it is neither copied nor moved, so the arrays stay valid while it lives.
class ExecArgs {
 public:
  ExecArgs(const std::string& path, const std::vector<std::string>& args,
           std::vector<std::string> env)
      : argv_text_{path}, env_text_(std::move(env)) {
    argv_text_.insert(argv_text_.end(), args.begin(), args.end());
    for (std::string& arg : argv_text_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    for (std::string& entry : env_text_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_;
  std::vector<std::string> env_text_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// A started child and the test's ends of its pipes; -1 where there is no pipe.
struct PipedChild {
  pid_t pid = -1;
  int stdin_write = -1;  // when standard input is a pipe
  int stdout_read = -1;  // when standard output is a pipe
  int stderr_read = -1;
};

// Starts `path` with `args` after argument 0 and exactly `env` ("NAME=VALUE" entries). Standard
// input is a pipe when `stdin_pipe`, else /dev/null; standard output goes to `stdout_fd` when it
// is >= 0, else to a pipe; standard error always to a pipe. When the child cannot be started the
// test fails, nothing stays open and the pid is -1.
inline PipedChild spawn_piped(const std::string& path, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, bool stdin_pipe,
                              int stdout_fd = -1) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  const ExecArgs exec_args(path, args, env);

  PipedChild child;
  const int spawned = ::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, exec_args.argv(),
                                    exec_args.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << path << ": " << spawned;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(in_pipe[1]);
    return {};
  }
  child.stderr_read = err_pipe[0];
  if (stdout_fd >= 0) {
    ::close(out_pipe[0]);
  } else {
    child.stdout_read = out_pipe[0];
  }
  if (stdin_pipe) {
    child.stdin_write = in_pipe[1];
  } else {
    ::close(in_pipe[1]);
  }
  return child;
}

}  // namespace testing_support
