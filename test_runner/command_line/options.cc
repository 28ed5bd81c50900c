/*
 * Turns an argument list and an environment snapshot into a ParsedCommandLine, or into the first
 * problem met. The arguments are scanned for syntax, help is answered, the -Z gate is decided, and
 * the gate's state is then passed to the steps that accept experimental options. The steps fill
 * one RunOptions in a fixed order and stop at the first that fails, so the order decides which
 * message a command line with several mistakes gets. Bad arguments and bad shard variables come
 * back as an Error, while a bad time or shuffle-seed variable leaves by an exception through
 * raise_failure.
 */
#include "test_runner/command_line/options.h"

#include <string_view>

#include "test_runner/capture/failure.h"
#include "test_runner/command_line/help_text.h"
#include "test_runner/command_line/number_syntax.h"
#include "test_runner/command_line/option_scan.h"
#include "test_runner/command_line/settings.h"

namespace test_runner {

namespace {

constexpr std::string_view kChannel = "development channel";

// The Unexpected converts to the error side of a Result whatever its value type, so the steps
// below can return this directly.
Unexpected<Error> fail(std::string message) { return Unexpected{Error{std::move(message)}}; }

// "The "{name}" {what} is only accepted on the development channel with -Z unstable-options",
// where {what} is "flag", "option" or "format".
Unexpected<Error> gate_closed(std::string_view name, std::string_view what) {
  return fail("The \"" + std::string(name) + "\" " + std::string(what) +
              " is only accepted on the " + std::string(kChannel) + " with -Z unstable-options");
}

// A bad environment setting stops the process with a failure report on this (the main) thread.
[[noreturn]] void raise_setting_failure(Error error, SourceLocation where) {
  raise_failure(std::move(error.message), where);
}

// Whether -Z opens the experimental gate.
Result<bool> open_gate(const ScannedArguments& scanned, const Environment& env) {
  // Without -Z the gate is merely closed, which is no error; gated options are then refused one by
  // one under their own names.
  if (!scanned.given(OptionId::Unstable)) return false;
  // Only whether the variable yields a value counts, not which. This comes before the check of the
  // argument, so without the variable even a misspelt -Z argument gets the channel message.
  if (!env.get_text(kBootstrapVariable)) {
    return fail("the option `Z` is only accepted on the " + std::string(kChannel));
  }
  // The pointer needs no null check, since given() above has shown that the option occurs.
  if (*scanned.value(OptionId::Unstable) != "unstable-options") {
    return fail("Unrecognized option to `Z`");
  }
  return true;
}

// Call this only with the gate closed. The list's order picks the name reported: --report-time
// with --fail-fast names fail-fast. The shuffle options and the json and junit formats are gated
// in their own derive steps instead.
Result<void> check_gated_flags(const ScannedArguments& scanned) {
  for (const OptionId id : {OptionId::ForceRunInProcess, OptionId::ExcludeShouldPanic,
                            OptionId::FailFast, OptionId::ReportTime, OptionId::EnsureTime}) {
    if (scanned.given(id)) return gate_closed(option_spec(id).long_name, "flag");
  }
  return {};
}

// Reads the unit, integration and documentation time variables, in this order.
TimeReport read_time_report(bool ensure_time, const Environment& env) {
  TimeReport report;
  report.ensure_time = ensure_time;
  const std::pair<std::string_view, TimeThresholds*> kinds[] = {
      {kUnitTimeVariable, &report.unit},
      {kIntegrationTimeVariable, &report.integration},
      {kDocTimeVariable, &report.doc}};
  for (const auto& [variable, thresholds] : kinds) {
    auto setting = time_setting(env, variable);
    if (!setting) raise_setting_failure(std::move(setting).error(), runner_location());
    // Two layers are unwrapped: the Result was checked above, and the optional inside is empty for
    // an unset variable, which leaves the defaults of TimeReport in place.
    if (*setting) *thresholds = **setting;
  }
  return report;
}

// --shuffle and --shuffle-seed, with their variables read only when the gate is open.
Result<void> derive_shuffle(const ScannedArguments& scanned, bool gate_open, const Environment& env,
                            RunOptions& options) {
  if (!gate_open) {
    if (scanned.given(OptionId::Shuffle)) return gate_closed("shuffle", "flag");
    if (scanned.given(OptionId::ShuffleSeed)) return gate_closed("shuffle-seed", "option");
    return {};
  }
  options.shuffle = scanned.given(OptionId::Shuffle) || switch_setting(env, kShuffleVariable);
  // The option wins over the variable: it returns before the variable is read, so a malformed
  // variable cannot fail a run that names its seed. Storing a seed does not touch options.shuffle.
  if (const std::string* seed = scanned.value(OptionId::ShuffleSeed)) {
    const auto number = parse_number(*seed);
    if (!number) {
      return fail("argument for --shuffle-seed must be a number (error: " +
                  std::string(number_problem_text(number.error())) + ")");
    }
    options.shuffle_seed = *number;
    return {};
  }
  auto setting = shuffle_seed_setting(env);
  if (!setting) raise_setting_failure(std::move(setting).error(), runner_location());
  options.shuffle_seed = *setting;
  return {};
}

// An absent option leaves test_threads empty, which no given number can imitate because 0 is
// refused. "+4" gives 4, and "-1" fails in parse_number as an invalid digit.
Result<void> derive_test_threads(const ScannedArguments& scanned, RunOptions& options) {
  const std::string* value = scanned.value(OptionId::TestThreads);
  if (value == nullptr) return {};
  const auto number = parse_number(*value);
  if (!number) {
    return fail("argument for --test-threads must be a number > 0 (error: " +
                std::string(number_problem_text(number.error())) + ")");
  }
  if (*number == 0) return fail("argument for --test-threads must not be 0");
  options.test_threads = *number;
  return {};
}

Result<void> derive_color(const ScannedArguments& scanned, RunOptions& options) {
  const std::string* value = scanned.value(OptionId::Color);
  if (value == nullptr || *value == "auto") {
    options.color = ColorMode::Auto;
  } else if (*value == "always") {
    options.color = ColorMode::Always;
  } else if (*value == "never") {
    options.color = ColorMode::Never;
  } else {
    return fail("argument for --color must be auto, always, or never (was " + *value + ")");
  }
  return {};
}

Result<void> derive_format(const ScannedArguments& scanned, bool gate_open, RunOptions& options) {
  const std::string* value = scanned.value(OptionId::Format);
  // --quiet matters only when --format is absent: "--quiet --format pretty" gives Pretty.
  if (value == nullptr) {
    options.format = scanned.given(OptionId::Quiet) ? ReportFormat::Terse : ReportFormat::Pretty;
  } else if (*value == "pretty") {
    options.format = ReportFormat::Pretty;
  } else if (*value == "terse") {
    options.format = ReportFormat::Terse;
  } else if (*value == "json" || *value == "junit") {
    // The gate is tested after the name is recognised, so an unknown format gets the list of
    // accepted ones whether the gate is open or not.
    if (!gate_open) return gate_closed(*value, "format");
    options.format = *value == "json" ? ReportFormat::Json : ReportFormat::Junit;
  } else {
    return fail("argument for --format must be pretty, terse, json or junit (was " + *value + ")");
  }
  return {};
}

Result<void> derive_ignored_mode(const ScannedArguments& scanned, RunOptions& options) {
  const bool include = scanned.given(OptionId::IncludeIgnored);
  const bool only = scanned.given(OptionId::Ignored);
  if (include && only) {
    return fail("the options --include-ignored and --ignored are mutually exclusive");
  }
  options.ignored_mode = include ? IgnoredMode::Include
                         : only  ? IgnoredMode::Only
                                 : IgnoredMode::Skip;
  return {};
}

// The steps after the gate, in their order; the first error ends them.
Result<void> derive_settings(const ScannedArguments& scanned, bool gate_open,
                             const Environment& env, RunOptions& options) {
  // A failing step may leave options half filled; derive_options then returns the error and drops
  // them.
  if (auto step = derive_shuffle(scanned, gate_open, env, options); !step) return step;
  options.exact = scanned.given(OptionId::Exact);
  options.list = scanned.given(OptionId::List);
  options.skip = scanned.values(OptionId::Skip);
  if (const std::string* path = scanned.value(OptionId::Logfile)) options.log_file = *path;
  if (auto step = derive_ignored_mode(scanned, options); !step) return step;
  options.filters = scanned.free_arguments;
  // The variable is read only when neither spelling of the option is given.
  options.no_capture = scanned.given(OptionId::NoCapture) ||
                       scanned.given(OptionId::NoCaptureAlias) ||
                       switch_setting(env, kNoCaptureVariable);
  if (auto step = derive_test_threads(scanned, options); !step) return step;
  if (auto step = derive_color(scanned, options); !step) return step;
  if (auto step = derive_format(scanned, gate_open, options); !step) return step;
  options.show_output = scanned.given(OptionId::ShowOutput);
  options.run_benchmarks = scanned.given(OptionId::Bench);
  // Only --bench without --test turns the tests off: neither flag runs tests alone, --bench runs
  // benchmarks alone, and both together run both.
  options.run_tests = !(scanned.given(OptionId::Bench) && !scanned.given(OptionId::Test));
  // With the gate closed, this flag and the two after it are already known to be absent, as
  // check_gated_flags has run.
  options.force_in_process = scanned.given(OptionId::ForceRunInProcess);
  options.exclude_expected_failures = scanned.given(OptionId::ExcludeShouldPanic);
  options.fail_fast = scanned.given(OptionId::FailFast);
  return {};
}

Result<RunOptions> derive_options(const ScannedArguments& scanned, const Environment& env) {
  const auto gate_open = open_gate(scanned, env);
  if (!gate_open) return Unexpected{gate_open.error()};
  // The Result was checked just above; this dereference asks whether the gate is open, not whether
  // deciding it succeeded.
  if (!*gate_open) {
    if (auto step = check_gated_flags(scanned); !step) return Unexpected{std::move(step).error()};
  }
  RunOptions options;
  const bool ensure_time = scanned.given(OptionId::EnsureTime);
  // --ensure-time brings the report with it. The time variables are read only here, so a malformed
  // one cannot disturb a run without these flags, but with them it raises before a bad --color,
  // say, is noticed.
  if (ensure_time || scanned.given(OptionId::ReportTime)) {
    options.time_report = read_time_report(ensure_time, env);
  }
  if (auto step = derive_settings(scanned, *gate_open, env, options); !step) {
    return Unexpected{std::move(step).error()};
  }
  return options;
}

}  // namespace

// Unknown leaves the switch for the fixed pair at the end. There is no default label, so a
// compiler that checks enum switches can point here when a TestKind is added.
TimeThresholds TimeReport::thresholds(TestKind kind) const {
  switch (kind) {
    case TestKind::Unit:
      return unit;
    case TestKind::Integration:
      return integration;
    case TestKind::Doc:
      return doc;
    case TestKind::Unknown:
      break;
  }
  return TimeThresholds{std::chrono::seconds(60), std::chrono::seconds(120)};
}

Result<ParsedCommandLine> parse_options(std::span<const std::string> args, const Environment& env) {
  const std::optional<std::string_view> program =
      args.empty() ? std::nullopt : std::optional<std::string_view>(args.front());
  // An empty list has no argument 0 to drop, and subspan(1) on it would be undefined behaviour.
  auto scanned = scan_arguments(args.empty() ? args : args.subspan(1));
  if (!scanned) return Unexpected{std::move(scanned).error()};
  ParsedCommandLine parsed;
  // Help comes after the scan but before any value is checked: "--help --color blue" prints the
  // help, while an option the scan rejects is still an error.
  if (scanned->given(OptionId::Help)) {
    parsed.help = true;
    parsed.help_text = help_text(program);
    return parsed;
  }
  auto options = derive_options(*scanned, env);
  if (!options) return Unexpected{std::move(options).error()};
  // This replaces the whole RunOptions, so the shard and the engine filter must be stored after it
  // or they would be lost.
  parsed.options = std::move(options).value();
  auto shard = shard_setting(env);
  if (!shard) return Unexpected{std::move(shard).error()};
  parsed.options.shard = *shard;
  parsed.options.engine_filter = engine_filter_setting(env);
  parsed.logfile_warning = parsed.options.log_file.has_value();
  return parsed;
}

}  // namespace test_runner
