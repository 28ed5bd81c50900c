// Runs a built executable as a black box: explicit argument list, an explicit environment (nothing
// inherited, so no TERM or NAVO_* leaks in), optional standard input, and returns how it ended
// with its standard output and standard error as bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct ExeResult {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal killed it
  std::string out;
  std::string err;
};

struct ExeOptions {
  std::vector<std::string> args;          // after argument 0, which is the path
  std::vector<std::string> env;           // "NAME=VALUE" entries, the whole environment
  std::optional<std::string> stdin_data;  // else standard input is /dev/null
  int stdout_fd = -1;         // when >= 0, standard output goes to this descriptor (not captured)
  int timeout_seconds = 120;  // the child is killed after this
};

ExeResult run_exe(const std::string& path, const ExeOptions& options);

// Path of a file in the build directory, e.g. build_path("hardware_e2e_stand_in").
std::string build_path(std::string_view relative);
// Path of a file in the source tree, e.g. source_path("tests/fixtures/help.txt").
std::string source_path(std::string_view relative);
// The contents of a file (fails the test when it cannot be read).
std::string read_text(const std::string& path);
// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// The text of the README's fenced block after the line `<!-- checked: NAME -->`, each line with
// its line feed (fails the test when there is none).
std::string readme_block(std::string_view name);

// How many times `part` occurs in `text`, without overlaps.
inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++found;
  }
  return found;
}

// The default scrubbed environment: PATH and HOME only.
std::vector<std::string> base_env();
// The default scrubbed environment followed by the `extra` entries.
std::vector<std::string> env_with(std::vector<std::string> extra);

// The line that ends the report of a failure when backtraces are off, naming the variable that
// turns them on.
inline const std::string kBacktraceNote =
    "note: run with `NAVO_BACKTRACE=1` environment variable to display a backtrace\n";

// Masks what truly varies between runs: "finished in 0.52s" becomes "finished in {T}s",
// " <0.501s>" becomes " <{T}s>", "' (4242) panicked" becomes "' ({TID}) panicked", a JSON
// "exec_time": value becomes "exec_time": {T}, and a JUnit time="0.5" becomes time="{T}". The one
// mask of these for every end-to-end test.
std::string mask_variable(std::string text);

}  // namespace e2e
