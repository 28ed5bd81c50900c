#include "test_runner/platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace test_runner {

namespace {

// The name of a "NAME=VALUE" entry; empty for an entry without "=", which no override matches.
std::string_view entry_name(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  return equals == std::string_view::npos ? std::string_view{} : entry.substr(0, equals);
}

// The calling process's environment as it is now. The strings are copied by child_environment
// before anything else can change them.
std::vector<std::string_view> current_environment() {
  std::vector<std::string_view> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

// Spawn attributes that give the child SIGPIPE at its default disposition: this process ignores
// it, and an ignored disposition would otherwise pass through exec.
class SpawnAttributes {
 public:
  SpawnAttributes() : init_error_(posix_spawnattr_init(&attributes_)) {}
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (init_error_ == 0) posix_spawnattr_destroy(&attributes_);
  }

  // 0, or the error that makes the attributes unusable.
  int reset_sigpipe() {
    if (init_error_ != 0) return init_error_;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    const int error = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    return error != 0 ? error : posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int init_error_;
};

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> child_environment(std::span<const std::string_view> inherited,
                                           std::span<const EnvironmentPair> overrides) {
  std::vector<std::string> entries(inherited.begin(), inherited.end());
  for (const EnvironmentPair& pair : overrides) {
    assert(!pair.name.empty() && pair.name.find('=') == std::string_view::npos);
    std::string entry(pair.name);
    entry += '=';
    entry += pair.value;
    const auto same_name = [&pair](const std::string& e) { return entry_name(e) == pair.name; };
    const auto first = std::find_if(entries.begin(), entries.end(), same_name);
    if (first == entries.end()) {
      entries.push_back(std::move(entry));
      continue;
    }
    *first = std::move(entry);
    entries.erase(std::remove_if(first + 1, entries.end(), same_name), entries.end());
  }
  return entries;
}

Result<ChildProcess, OsError> spawn_process(const std::string& path,
                                            std::span<const EnvironmentPair> overrides) {
  std::vector<std::string> environment = child_environment(current_environment(), overrides);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argument0 = path;
  char* argv[] = {argument0.data(), nullptr};

  SpawnAttributes attributes;
  if (const int error = attributes.reset_sigpipe(); error != 0) {
    return Unexpected{OsError{error}};
  }
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, path.c_str(), nullptr, attributes.get(), argv, envp.data());
  if (error != 0) return Unexpected{OsError{error}};
  return ChildProcess(pid);
}

Result<WaitStatus, OsError> wait_for(ChildProcess& child) {
  assert(child.pid_ > 0);
  int status = 0;
  pid_t waited = -1;
  int error = 0;
  do {
    waited = ::waitpid(child.pid_, &status, 0);
    error = waited < 0 ? errno : 0;
  } while (error == EINTR);
  child.pid_ = -1;
  if (error != 0) return Unexpected{OsError{error}};
  return WaitStatus{status};
}

}  // namespace test_runner
