/*
 * Runs a format's reporter over a file, gathering small writes in memory so that many lines cost
 * one write. The reporter writes to out_, which passes the bytes to sink_, so each is built after
 * the one it refers to. The end of the run releases what is still held.
 */
#include "test_runner/reporters/file_report.h"

#include <utility>

namespace test_runner {

namespace {

// Held bytes are written once they reach this size, and a larger write is not held at all.
constexpr std::size_t kHoldLimit = std::size_t{64} << 10;

}  // namespace

FileReport::FileReport(ReportFormat format, UniqueFd file, std::string place,
                       const ReporterSettings& settings)
    : sink_(std::move(file), std::move(place)),
      out_(sink_, nullptr, false),
      reporter_(make_reporter(format, out_, settings)) {}

Result<bool, IoError> FileReport::run_finished(const RunCounters& counters) {
  auto finished = reporter_->run_finished(counters);
  if (!finished) return finished;
  if (IoResult released = sink_.release(); !released) return Unexpected{released.error()};
  return finished;
}

IoResult FileReport::FileSink::write(std::string_view bytes) {
  if (held_.size() + bytes.size() < kHoldLimit) {
    held_ += bytes;
    return {};
  }
  // Held bytes go first to keep the order: with 65,000 held, 1,000 more would reach the limit of
  // 65,536, so the 65,000 are written and the 1,000 held.
  if (IoResult released = release(); !released) return released;
  if (bytes.size() < kHoldLimit) {
    held_ += bytes;
    return {};
  }
  return write_now(bytes);
}

IoResult FileReport::FileSink::release() {
  if (held_.empty()) return {};
  IoResult written = write_now(held_);
  held_.clear();  // what failed is not written again
  return written;
}

IoResult FileReport::FileSink::write_now(std::string_view bytes) {
  if (auto written = write_all(file_.get(), bytes); !written) {
    return Unexpected{IoError::from_os(written.error()).on(place_)};
  }
  return {};
}

}  // namespace test_runner
