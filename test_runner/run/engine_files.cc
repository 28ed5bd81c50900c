#include "test_runner/run/engine_files.h"

#include <string_view>

#include "test_runner/command_line/settings.h"
#include "test_runner/platform/file_system.h"
#include "test_runner/platform/os_error.h"
#include "test_runner/runner_processes/cancellation.h"

namespace test_runner {

namespace {

// The form of the report files' errors: "NAME is `PATH`, which cannot be created: ...".
std::string cannot(std::string_view variable, std::string_view path, OsError error) {
  return std::string(variable) + " is `" + std::string(path) +
         "`, which cannot be created: " + error_description(error.code) + " (os error " +
         std::to_string(error.code) + ")";
}

}  // namespace

Result<EngineFiles, std::string> EngineFiles::start(const Environment& env) {
  EngineFiles files;
  if (const auto status = env.get(kShardStatusFileVariable)) {
    const std::string path(*status);
    if (auto touched = touch_file(path); !touched) {
      return Unexpected{cannot(kShardStatusFileVariable, path, touched.error())};
    }
  }
  if (const auto premature = env.get(kPrematureExitFileVariable)) {
    const std::string path(*premature);
    if (auto touched = touch_file(path); !touched) {
      return Unexpected{cannot(kPrematureExitFileVariable, path, touched.error())};
    }
    files.premature_exit_ = path;
  }
  return files;
}

EngineFiles::~EngineFiles() {
  // A cancelled run returns here too, and then the process ends by the signal: the file stays.
  if (premature_exit_ && cancellation_signal() == 0) (void)remove_file(*premature_exit_);
}

}  // namespace test_runner
