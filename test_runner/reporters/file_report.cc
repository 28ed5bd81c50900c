#include "test_runner/reporters/file_report.h"

#include <utility>

namespace test_runner {

FileReport::FileReport(ReportFormat format, UniqueFd file, std::string place,
                       const ReporterSettings& settings)
    : sink_(std::move(file), std::move(place)),
      out_(sink_, nullptr, false),
      reporter_(make_reporter(format, out_, settings)) {}

IoResult FileReport::FileSink::write(std::string_view bytes) {
  if (auto written = write_all(file_.get(), bytes); !written) {
    return Unexpected{IoError::from_os(written.error()).on(place_)};
  }
  return {};
}

}  // namespace test_runner
