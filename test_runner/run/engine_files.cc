/*
 * Touches the files named by two environment variables and ties the second one's removal to the
 * lifetime of the returned object. The shard status file is never removed here.
 */
#include "test_runner/run/engine_files.h"

#include <string_view>

#include "test_runner/command_line/settings.h"
#include "test_runner/platform/file_system.h"
#include "test_runner/run/report_files.h"
#include "test_runner/runner_processes/cancellation.h"

namespace test_runner {

Result<EngineFiles, std::string> EngineFiles::start(const Environment& env) {
  EngineFiles files;
  if (const auto status = env.get(kShardStatusFileVariable)) {
    const std::string path(*status);
    if (auto touched = touch_file(path); !touched) {
      return Unexpected{cannot_create_message(kShardStatusFileVariable, path, touched.error())};
    }
  }
  if (const auto premature = env.get(kPrematureExitFileVariable)) {
    const std::string path(*premature);
    if (auto touched = touch_file(path); !touched) {
      return Unexpected{cannot_create_message(kPrematureExitFileVariable, path, touched.error())};
    }
    // Set only after the touch succeeded, so an early return above leaves the destructor nothing
    // to remove.
    files.premature_exit_ = path;
  }
  // The move into the result empties `files`; otherwise its destructor would delete the new file
  // on return.
  return files;
}

EngineFiles::~EngineFiles() {
  // A cancelled run returns here too, and then the process ends by the signal: the file stays.
  if (premature_exit_ && cancellation_signal() == 0) (void)remove_file(*premature_exit_);
}

}  // namespace test_runner
