/*
 * Opens the report files in two passes. The first opens each requested path and checks it against
 * the outputs already taken, undoing its work when one is refused; the second empties the files
 * and hands their descriptors to FileReport objects. Errors come back as finished text that names
 * the variable concerned.
 */
#include "test_runner/run/report_files.h"

#include <string_view>
#include <utility>

#include "test_runner/platform/fd_output.h"
#include "test_runner/platform/os_error.h"

namespace test_runner {

namespace {

// An output the report files are checked against, by the words that name it in an error.
struct NamedOutput {
  // Borrowed: its owner must keep it open while the checks run.
  int fd;
  std::string name;
};

std::string variable_is(std::string_view variable, const std::string& path) {
  return std::string(variable) + " is `" + path + "`";
}

// The output among `outputs` that `fd` writes to as well, if any.
const NamedOutput* shared_with(int fd, const std::vector<NamedOutput>& outputs) {
  // Compares the open files rather than their paths, so two different paths to one file are still
  // caught.
  const auto identity = file_identity(fd);
  // Character devices, such as a terminal or /dev/null, may be shared by several outputs. A file
  // whose identity cannot be read is not refused either.
  if (!identity || identity->character_device) return nullptr;
  for (const NamedOutput& output : outputs) {
    const auto other = file_identity(output.fd);
    if (other && *other == *identity) return &output;
  }
  return nullptr;
}

}  // namespace

std::string cannot_create_message(std::string_view variable, std::string_view path, OsError error) {
  return variable_is(variable, std::string(path)) +
         ", which cannot be created: " + error_description(error.code) + " (os error " +
         std::to_string(error.code) + ")";
}

Result<std::vector<std::unique_ptr<FileReport>>, std::string> create_report_files(
    const ReportFileSettings& paths, const ReporterSettings& settings, const OpenLogFile& log) {
  std::vector<NamedOutput> outputs = {{1, "standard output"}, {2, "standard error"}};
  if (log.file != nullptr) outputs.push_back({log.file->fd(), "the log file (`" + log.path + "`)"});
  const struct {
    std::string_view variable;
    const std::optional<std::string>& path;
    ReportFormat format;
  } files[] = {{paths.junit_variable, paths.junit, ReportFormat::Junit},
               {paths.json_variable, paths.json, ReportFormat::Json}};

  // Every file is opened and checked before any is emptied, so that a refused start leaves each
  // as it was; what this start created for it is removed again.
  struct Opened {
    std::string_view variable;
    const std::string& path;
    ReportFormat format;
    KeptFile file;
  };
  std::vector<Opened> opened;
  // Undoes the files accepted so far. The file being checked is not in `opened` yet, so it has to
  // be removed separately before this is called.
  const auto refuse = [&opened](std::string line) {
    for (const Opened& earlier : opened) remove_created_file(earlier.path, earlier.file);
    return Unexpected{std::move(line)};
  };
  for (const auto& file : files) {
    if (!file.path) continue;
    auto kept = open_file_kept(*file.path);
    if (!kept) return refuse(cannot_create_message(file.variable, *file.path, kept.error()));
    if (const NamedOutput* other = shared_with(kept->fd.get(), outputs)) {
      remove_created_file(*file.path, *kept);
      return refuse(variable_is(file.variable, *file.path) + ", the same file as " + other->name +
                    "; each report needs a file of its own");
    }
    // Added after the check, or the file would match itself. If both variables name one file, the
    // JUnit one is accepted first and the JSON one is then refused against it.
    outputs.push_back({kept->fd.get(), std::string(file.variable) + " (`" + *file.path + "`)"});
    opened.push_back({file.variable, *file.path, file.format, std::move(*kept)});
  }

  std::vector<std::unique_ptr<FileReport>> reports;
  // Old contents are lost from here on, so the checks for shared or unopenable files must all be
  // done before this loop.
  for (Opened& file : opened) {
    if (auto emptied = empty_file(file.file.fd.get()); !emptied) {
      return Unexpected{cannot_create_message(file.variable, file.path, emptied.error())};
    }
    std::string place = std::string(file.variable) + " file `" + file.path + "`";
    // The report takes over the descriptor, since `opened` is destroyed on return.
    reports.push_back(std::make_unique<FileReport>(file.format, std::move(file.file.fd),
                                                   std::move(place), settings));
  }
  return reports;
}

}  // namespace test_runner
