// Starting a built executable as a black box, its standard streams on pipes of the test's: an
// explicit argument list and an explicit environment (nothing inherited).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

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
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = env;
  std::vector<char*> argv, envp;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  PipedChild child;
  const int spawned =
      ::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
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
