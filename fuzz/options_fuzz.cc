// Fuzzes the command line and the environment settings read with it, then the selection and
// shuffle over a small registry with the options that came out.
//
// Input: NUL-separated fields. The first byte of the first field chooses which environment
// variables are set (one bit each, in the order of kVariables); their values are the next fields,
// in that order; every remaining field is an argument after argument 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_runner/capture/capture.h"
#include "test_runner/capture/failure.h"
#include "test_runner/command_line/options.h"
#include "test_runner/platform/environment.h"
#include "test_runner/run/selection.h"

namespace {

using test_runner::Environment;

constexpr std::string_view kVariables[] = {"NAVO_BOOTSTRAP",      "NAVO_TEST_NOCAPTURE",
                                           "NAVO_TEST_SHUFFLE",   "NAVO_TEST_SHUFFLE_SEED",
                                           "NAVO_TEST_TIME_UNIT", "NAVO_TEST_TIME_INTEGRATION",
                                           "NAVO_TEST_TIME_DOC"};

test_runner::BodyResult pass() { return test_runner::BodyResult::success(); }

test_runner::TestCase make_case(std::string_view name, bool ignore) {
  test_runner::TestCase test;
  test.descriptor.name = name;
  test.descriptor.ignore = ignore;
  test.descriptor.kind = test_runner::TestKind::Integration;
  test.body = pass;
  return test;
}

const test_runner::TestCase kCases[] = {
    make_case("generated_compute_exchange_graph_runs_end_to_end", true),
    make_case("generated_host_exchange_graph_runs_end_to_end", true),
    make_case("generated_multi_epoch_host_exchange_runs_end_to_end", false),
    make_case("generated_remote_tile_d2h_runs_end_to_end", true)};
const test_runner::TestCase* const kRegistry[] = {&kCases[0], &kCases[1], &kCases[2], &kCases[3]};

std::vector<std::string> split_fields(std::string_view data) {
  std::vector<std::string> fields;
  while (true) {
    const std::size_t end = data.find('\0');
    fields.emplace_back(data.substr(0, end));
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return fields;
}

void check_selection(const test_runner::RunOptions& options) {
  auto selected = test_runner::select_tests(kRegistry, options);
  if (selected.size() > std::size(kRegistry)) std::abort();
  if (options.shuffle_seed) {
    const std::size_t before = selected.size();
    test_runner::shuffle_order(*options.shuffle_seed, selected);
    if (selected.size() != before) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> fields =
      split_fields(std::string_view(reinterpret_cast<const char*>(data), size));
  const unsigned chosen = fields[0].empty() ? 0u : static_cast<unsigned char>(fields[0][0]);
  std::size_t next = 1;
  // A variable left unset still takes a slot, under a name that nothing reads.
  std::pair<std::string, std::string> slots[std::size(kVariables)];
  for (std::size_t bit = 0; bit < std::size(kVariables); ++bit) {
    if ((chosen & (1u << bit)) != 0 && next < fields.size()) {
      slots[bit] = {std::string(kVariables[bit]), fields[next++]};
    } else {
      slots[bit] = {"UNSET_" + std::to_string(bit), ""};
    }
  }
  const Environment env{slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6]};
  std::vector<std::string> args = {"fuzz"};
  args.insert(args.end(), fields.begin() + static_cast<std::ptrdiff_t>(next), fields.end());

  // Each input gets its own buffer: taking the content closes a buffer to later writes.
  const auto capture = std::make_shared<test_runner::CaptureBuffer>();
  test_runner::set_capture_target(capture);
  try {
    const auto parsed = test_runner::parse_options(args, env);
    if (!parsed) {
      if (parsed.error().message.empty()) std::abort();
    } else if (parsed->help) {
      if (parsed->help_text.rfind("Usage: fuzz [OPTIONS] [FILTERS...]\n", 0) != 0) std::abort();
    } else {
      const test_runner::RunOptions& options = parsed->options;
      if (options.test_threads && *options.test_threads == 0) std::abort();
      if (parsed->logfile_warning != options.log_file.has_value()) std::abort();
      if (options.time_report) {
        for (const auto kind : {test_runner::TestKind::Unit, test_runner::TestKind::Integration,
                                test_runner::TestKind::Doc}) {
          const auto limits = options.time_report->thresholds(kind);
          if (limits.warn > limits.critical || limits.warn.count() < 0) std::abort();
        }
      }
      check_selection(options);
    }
  } catch (const test_runner::TestFailure& failure) {
    // A bad environment setting: reported (here into a capture buffer, to keep standard error
    // quiet), never a crash.
    const std::string report(capture->take().view());
    if (failure.message().empty() || report.find(failure.message()) == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
