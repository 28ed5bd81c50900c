// The files a test engine reads beside the reports: the shard status file, touched when a run
// starts to say that the run understood its shard, and the premature-exit file, which exists
// while the run goes and is removed when the run ends by its exit status, whatever the verdict.
// A run that a signal or a crash ends leaves it, and the engine knows the run was cut short.
// Main thread only.
#pragma once

#include <optional>
#include <string>

#include "test_runner/platform/environment.h"
#include "test_runner/result.h"

namespace test_runner {

class EngineFiles {
 public:
  // Touches the shard status file and creates the premature-exit file, each when the
  // environment names it. Fails with the line to write after "error: ", naming the variable and
  // the path; a premature-exit file already made is removed again.
  static Result<EngineFiles, std::string> start(const Environment& env);

  EngineFiles(EngineFiles&& other) noexcept : premature_exit_(std::move(other.premature_exit_)) {
    other.premature_exit_.reset();
  }
  EngineFiles& operator=(EngineFiles&&) = delete;
  EngineFiles(const EngineFiles&) = delete;
  EngineFiles& operator=(const EngineFiles&) = delete;
  // Removes the premature-exit file, unless a cancellation has begun (the process then ends by
  // the signal).
  ~EngineFiles();

 private:
  EngineFiles() = default;

  std::optional<std::string> premature_exit_;
};

}  // namespace test_runner
