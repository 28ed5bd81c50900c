/*
 * Reads the runner's environment variables into typed settings, with numbers going through
 * parse_number as on the command line. Most readers return a Result around an optional: an unset
 * variable is a success without a value, and a malformed one is an Error that names the variable,
 * so callers test twice. The on/off, stack size, backtrace, colour and filter readers cannot fail
 * and settle on some value instead. runner_settings joins several readers: it takes the time
 * limit, the device wait, the engine's time-out and the device pool, then has derive_bounds share
 * the time-out among the limits that were not set.
 */
#include "test_runner/command_line/settings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "test_runner/command_line/number_syntax.h"

namespace test_runner {

namespace {

// Clamps instead of overflowing. With 64-bit nanoseconds the longest duration is 9223372036854
// whole milliseconds, about 292 years; a larger count becomes the maximum, where a plain
// conversion would overflow. The check also keeps the cast to a signed type in range.
std::chrono::nanoseconds saturating_millis(std::uint64_t millis) {
  constexpr auto kLongest = std::chrono::nanoseconds::max();
  constexpr auto kLongestMillis = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kLongest).count());
  if (millis > kLongestMillis) return kLongest;
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

// "NAME is `VALUE`, should be ...": the form of every setting's failure message.
Error setting_error(std::string_view variable, std::string_view value, std::string_view should) {
  return Error{std::string(variable) + " is `" + std::string(value) + "`, " + std::string(should)};
}

// Range comparisons keep the test to ASCII whatever the locale, unlike std::isalnum. Neither a
// slash nor a comma passes, so an id stays within one path component of its lock file's name and
// cannot run across entries of a list.
bool valid_device_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == ':';
  });
}

constexpr std::string_view kDeviceIdShape =
    "ids of letters, digits, \".\", \"_\", \"-\" and \":\" (not \".\" or \"..\")";

// The longest id whose lock file name ("v410-{id}.lock") a file system takes (255 bytes).
constexpr std::size_t kLongestDeviceId = 255 - std::string_view("v410-.lock").size();

// The Error of `variable`'s `value` when it names a device id too long for its lock file's name.
std::optional<Error> too_long_device(std::string_view variable, std::string_view value,
                                     std::string_view id) {
  // The fixed part of the name takes 10 bytes, which leaves 245: an id of 245 bytes passes and one
  // of 246 gives the Error. The message quotes the whole value but measures only the id.
  if (id.size() <= kLongestDeviceId) return std::nullopt;
  return setting_error(variable, value,
                       "names a device id of " + std::to_string(id.size()) + " bytes, longer " +
                           "than the " + std::to_string(kLongestDeviceId) +
                           " its lock file's name leaves for it.");
}

// The ids of `variable`'s list; an Error when one is empty, malformed or repeated.
Result<std::vector<std::string>> pool_devices(std::string_view variable, std::string_view value) {
  std::vector<std::string> devices;
  // For "0,1" the first pass finds the comma at 1 and takes "0"; the second starts at 2, finds no
  // comma, and substr cuts the oversized length at the end of the text, giving "1". An empty value
  // or a trailing comma yields an empty id, which is refused, so a returned list holds at least
  // one device.
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view id = value.substr(start, comma - start);
    if (!valid_device_id(id)) {
      return Unexpected{setting_error(
          variable, value,
          "should be a comma-separated list of device " + std::string(kDeviceIdShape) + ".")};
    }
    // Ids are compared as text, so "0" and "00" count as two devices.
    if (std::find(devices.begin(), devices.end(), id) != devices.end()) {
      return Unexpected{
          setting_error(variable, value, "names device `" + std::string(id) + "` twice.")};
    }
    if (auto too_long = too_long_device(variable, value, id)) {
      return Unexpected{std::move(*too_long)};
    }
    devices.emplace_back(id);
    if (comma == std::string_view::npos) return devices;
    start = comma + 1;
  }
}

// The device id of CTest's assignment "id:ID,slots:N"; an Error when it has another shape.
Result<std::string> ctest_device(std::string_view value) {
  // "id:3,slots:1" has its comma at 4 and gives "3"; "id:a:b,slots:1" gives "a:b". The order of
  // the tests matters: the "id:" prefix puts the comma at 3 or later, so the length comma - 3
  // cannot wrap, and a missing comma is ruled out before comma + 1 is used.
  const std::size_t comma = value.find(',');
  const bool shaped = value.starts_with("id:") && comma != std::string_view::npos &&
                      value.substr(comma + 1).starts_with("slots:") &&
                      valid_device_id(value.substr(3, comma - 3));
  if (!shaped) {
    return Unexpected{
        setting_error(kCtestDeviceVariable, value,
                      "should be id:ID,slots:N with " + std::string(kDeviceIdShape) + ".")};
  }
  const std::string_view id = value.substr(3, comma - 3);
  if (auto too_long = too_long_device(kCtestDeviceVariable, value, id)) {
    return Unexpected{std::move(*too_long)};
  }
  return std::string(id);
}

// Unlike the time limits, a wait of 0 is accepted. Values above INT32_MAX seconds, about 68 years,
// are cut to it, which also keeps the signed cast in range.
Result<std::optional<std::chrono::seconds>> device_wait_setting(const Environment& env) {
  const auto value = env.get(kDeviceWaitVariable);
  if (!value) return std::optional<std::chrono::seconds>();
  const auto seconds = parse_number(*value);
  if (!seconds) {
    return Unexpected{
        setting_error(kDeviceWaitVariable, *value, "should be a whole number of seconds.")};
  }
  return std::optional<std::chrono::seconds>(
      static_cast<std::int64_t>(std::min<std::uint64_t>(*seconds, INT32_MAX)));
}

// `variable`'s `value` (none when unset) as a positive whole number of seconds, at most
// `longest`: a longer one is as good as the longest. Any other value gives an Error.
Result<std::optional<std::chrono::seconds>> positive_seconds(std::string_view variable,
                                                             std::optional<std::string_view> value,
                                                             std::uint64_t longest) {
  // `longest` must itself fit in a signed 64-bit count, as both callers' limits do, or the cast
  // below could turn a huge value negative.
  if (!value) return std::optional<std::chrono::seconds>();
  const auto seconds = parse_number(*value);
  if (!seconds || *seconds == 0) {
    return Unexpected{
        setting_error(variable, *value, "should be a positive whole number of seconds.")};
  }
  return std::optional<std::chrono::seconds>(
      static_cast<std::int64_t>(std::min<std::uint64_t>(*seconds, longest)));
}

// The engine's time-out; its bounds derived from it are added to a clock's instants.
Result<std::optional<std::chrono::seconds>> engine_timeout_setting(const Environment& env) {
  return positive_seconds(kEngineTimeoutVariable, env.get(kEngineTimeoutVariable), INT32_MAX);
}

// The pool without its bounds: nothing when no variable names devices.
Result<std::optional<DevicePoolSettings>> pool_setting(const Environment& env) {
  const auto assigned = env.get(kCtestDeviceVariable);
  std::string_view variable;
  std::optional<std::string_view> pool;
  // The first variable that is set wins, even if its value turns out malformed: that is then an
  // Error and not a reason to try the next one. `variable` stays empty when none is set, which the
  // check of CTest's device below relies on.
  for (const std::string_view source :
       {kDevicesVariable, kSlurmStepGpusVariable, kSlurmJobGpusVariable, kDefaultDevicesVariable}) {
    if ((pool = env.get(source))) {
      variable = source;
      break;
    }
  }
  if (!pool && !assigned) return std::optional<DevicePoolSettings>();
  DevicePoolSettings settings;
  if (pool) {
    auto devices = pool_devices(variable, *pool);
    if (!devices) return Unexpected{std::move(devices).error()};
    settings.devices = std::move(*devices);
  }
  if (assigned) {
    auto device = ctest_device(*assigned);
    if (!device) return Unexpected{std::move(device).error()};
    // Only the pool variable bounds what CTest may assign: the other pools are defaults that
    // CTest's own device file overrides.
    if (variable == kDevicesVariable && std::find(settings.devices.begin(), settings.devices.end(),
                                                  *device) == settings.devices.end()) {
      return Unexpected{setting_error(kCtestDeviceVariable, *assigned,
                                      "a device that " + std::string(kDevicesVariable) + " (`" +
                                          std::string(*pool) + "`) does not list.")};
    }
    // The assignment replaces the pool, leaving exactly one device. The pool's own list was parsed
    // before this, so a malformed list fails the run even when CTest has assigned a device.
    settings.devices = {std::move(*device)};
  }
  // Reached only when there are devices, so the folder is not checked otherwise. The default
  // stands in for an unset variable only; an empty value is refused below.
  const auto folder = env.get(kDeviceLockDirVariable);
  settings.lock_dir = std::string(folder.value_or(kDefaultDeviceLockDir));
  if (settings.lock_dir.empty()) {
    return Unexpected{setting_error(kDeviceLockDirVariable, "", "should name a folder.")};
  }
  return std::optional<DevicePoolSettings>(std::move(settings));
}

}  // namespace

// Anything but exactly "0" switches on, so "false" and "00" do too.
bool switch_setting(const Environment& env, std::string_view variable) {
  const auto value = env.get_text(variable);
  return value && *value != "0";
}

Result<std::optional<std::uint64_t>> shuffle_seed_setting(const Environment& env) {
  const auto value = env.get_text(kShuffleSeedVariable);
  if (!value) return std::optional<std::uint64_t>();
  const auto seed = parse_number(*value);
  if (!seed) {
    return Unexpected{setting_error(kShuffleSeedVariable, *value, "should be a number.")};
  }
  return std::optional<std::uint64_t>(*seed);
}

Result<std::optional<TimeThresholds>> time_setting(const Environment& env,
                                                   std::string_view variable) {
  const auto value = env.get_text(variable);
  if (!value) return std::optional<TimeThresholds>();
  // The split is at the first comma: "50,100" gives 50 ms and 100 ms. "1,2,3" leaves "2,3" as its
  // second part and "50, 100" leaves a leading space, and parse_number refuses both.
  const std::size_t comma = value->find(',');
  if (comma == std::string_view::npos) {
    return Unexpected{Error{"Duration variable " + std::string(variable) +
                            " expected to have 2 numbers separated by comma, but got " +
                            std::string(*value)}};
  }
  const std::string_view parts[] = {value->substr(0, comma), value->substr(comma + 1)};
  std::uint64_t millis[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const auto number = parse_number(parts[i]);
    if (!number) {
      return Unexpected{Error{"Duration value in variable " + std::string(variable) +
                              " is expected to be a number, but got " + std::string(parts[i])}};
    }
    millis[i] = *number;
  }
  // Compared in milliseconds, before two long times could saturate to the same duration.
  if (millis[0] > millis[1]) {
    // Equal times pass: with "100,100" a test becomes slow and too slow at the same moment.
    return Unexpected{
        Error{"Test execution warn time should be less or equal to the critical time"}};
  }
  return std::optional<TimeThresholds>(
      TimeThresholds{saturating_millis(millis[0]), saturating_millis(millis[1])});
}

Result<std::optional<std::size_t>> thread_count_setting(const Environment& env) {
  const auto value = env.get_text(kThreadCountVariable);
  if (!value) return std::optional<std::size_t>();
  const auto count = parse_number(*value);
  // The comparison with SIZE_MAX matters only where size_t is narrower than 64 bits; there it
  // stops the cast below from dropping the high bits.
  if (!count || *count == 0 || *count > SIZE_MAX) {
    return Unexpected{setting_error(kThreadCountVariable, *value, "should be a positive integer.")};
  }
  return std::optional<std::size_t>(static_cast<std::size_t>(*count));
}

// Unset and malformed values both give the default, while a valid number that is too small is
// raised to the smallest stack. A value of 0 therefore gives kSmallestTestStack, not the default.
std::size_t min_stack_setting(const Environment& env) {
  const auto value = env.get_text(kMinStackVariable);
  if (!value) return kDefaultTestStack;
  const auto bytes = parse_number(*value);
  if (!bytes) return kDefaultTestStack;
  return static_cast<std::size_t>(std::max<std::uint64_t>(*bytes, kSmallestTestStack));
}

Result<std::optional<std::chrono::seconds>> runner_timeout_setting(const Environment& env) {
  // Longer than any clock can count to is as good as the longest it can.
  return positive_seconds(kRunnerTimeoutVariable, env.get_text(kRunnerTimeoutVariable), INT64_MAX);
}

// Stricter than switch_setting: "true" is an Error here, not another way to say on.
Result<bool> capture_runner_output_setting(const Environment& env) {
  const auto value = env.get(kCaptureRunnerOutputVariable);
  if (!value || *value == "0") return false;
  if (*value == "1") return true;
  return Unexpected{setting_error(kCaptureRunnerOutputVariable, *value, "should be 0 or 1.")};
}

// The runner's own variables win, and each format falls back separately: with only the JUnit
// variable set, the JSON path may still come from the engine. The fallbacks also record which
// variable supplied the path; otherwise those fields keep their initial values.
ReportFileSettings report_file_settings(const Environment& env) {
  const auto path = [&env](std::string_view variable) -> std::optional<std::string> {
    const auto value = env.get(variable);
    if (!value) return std::nullopt;
    return std::string(*value);
  };
  ReportFileSettings settings{.junit = path(kReportJunitVariable),
                              .json = path(kReportJsonVariable)};
  if (!settings.junit) {
    if (auto engine = path(kXmlOutputFileVariable)) {
      settings.junit = std::move(engine);
      settings.junit_variable = std::string(kXmlOutputFileVariable);
    }
  }
  if (!settings.json) {
    if (auto folder = path(kUndeclaredOutputsDirVariable)) {
      // This variable names a folder and not a file, so a fixed file name is appended, and the
      // recorded source mentions both.
      settings.json = *folder + "/" + std::string(kUndeclaredJsonFile);
      settings.json_variable =
          std::string(kUndeclaredOutputsDirVariable) + "'s " + std::string(kUndeclaredJsonFile);
    }
  }
  return settings;
}

Result<std::optional<TestShard>> shard_setting(const Environment& env) {
  const auto total = env.get(kTotalShardsVariable);
  const auto index = env.get(kShardIndexVariable);
  if (!total && !index) return std::optional<TestShard>();
  // Unset and malformed both become empty here, because the one message at the end covers either
  // case and shows the raw values.
  const auto number = [](std::optional<std::string_view> value) -> std::optional<std::uint64_t> {
    if (!value) return std::nullopt;
    const auto parsed = parse_number(*value);
    return parsed ? std::optional<std::uint64_t>(*parsed) : std::nullopt;
  };
  const auto total_number = number(total);
  const auto index_number = number(index);
  // This establishes the invariant of TestShard: with a total of 4 the indexes 0 to 3 pass and 4
  // is refused. One variable without the other fails as well.
  if (total_number && index_number && *total_number > 0 && *index_number < *total_number) {
    return std::optional<TestShard>(TestShard{*total_number, *index_number});
  }
  const auto shown = [](std::optional<std::string_view> value) {
    return value ? "`" + std::string(*value) + "`" : std::string("unset");
  };
  return Unexpected{Error{std::string(kTotalShardsVariable) + " is " + shown(total) + " and " +
                          std::string(kShardIndexVariable) + " is " + shown(index) +
                          ": a shard needs both, as whole numbers, the total above 0 and the "
                          "index below it"}};
}

std::optional<std::string> engine_filter_setting(const Environment& env) {
  const auto value = env.get(kEngineTestFilterVariable);
  // An empty filter counts as none; taken as a substring it would match every test name.
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

// Any non-empty value counts, so "0" also asks for no colour, unlike in switch_setting.
bool no_colour_setting(const Environment& env) {
  const auto value = env.get(kNoColourVariable);
  return value && !value->empty();
}

BacktraceMode backtrace_setting(const Environment& env) {
  const auto value = env.get_text(kBacktraceVariable);
  if (!value || *value == "0") return BacktraceMode::Off;
  // Only the exact text "full" gives the whole stack; "1" and "FULL" both give Short.
  return *value == "full" ? BacktraceMode::Full : BacktraceMode::Short;
}

// Shares the engine's time-out, less the margin, between waiting for a device and running. Only
// limits that were not given are filled in, and without a pool there is no wait to derive. When
// both limits are given, nothing is derived.
DerivedBounds derive_bounds(std::chrono::seconds timeout,
                            std::optional<std::chrono::seconds> runner,
                            std::optional<std::chrono::seconds> wait, bool pool) {
  const std::chrono::seconds usable = timeout - kEngineTimeoutMargin;
  DerivedBounds derived;
  // A time-out that does not exceed the margin by a whole second leaves nothing to share out, so
  // neither limit is derived.
  if (usable < std::chrono::seconds(1)) return derived;
  if (!pool) {
    if (!runner) derived.runner = usable;
    return derived;
  }
  if (!runner && !wait) {
    // The division rounds down and the runner takes the rest, so the two add up exactly: 61 s
    // usable gives a wait of 30 s and a run of 31 s, and 1 s gives 0 and 1.
    derived.wait = usable / 2;
    derived.runner = usable - *derived.wait;
  } else if (!runner) {
    // With 60 s usable, a given wait of 20 s leaves the run 40 s. A wait of 60 s or more leaves
    // less than a second, and then no run limit is derived, since a zero or negative one would end
    // the run at once.
    if (usable - *wait >= std::chrono::seconds(1)) derived.runner = usable - *wait;
  } else if (!wait) {
    // With 60 s usable, a run limit of 45 s leaves 15 s to wait; one of 90 s would leave -30 s,
    // which becomes no wait at all.
    derived.wait = std::max(usable - *runner, std::chrono::seconds(0));
  }
  return derived;
}

Result<RunnerSettings> runner_settings(const Environment& env) {
  auto runner = runner_timeout_setting(env);
  if (!runner) return Unexpected{std::move(runner).error()};
  auto wait = device_wait_setting(env);
  if (!wait) return Unexpected{std::move(wait).error()};
  auto timeout = engine_timeout_setting(env);
  if (!timeout) return Unexpected{std::move(timeout).error()};
  auto devices = pool_setting(env);
  if (!devices) return Unexpected{std::move(devices).error()};

  // The inner optionals are passed on as they are, so that derive_bounds can tell a limit that was
  // set from one it may fill in.
  const DerivedBounds derived =
      *timeout ? derive_bounds(**timeout, *runner, *wait, devices->has_value()) : DerivedBounds{};
  // A bound is its variable's value when set, else the one derived from the engine's time-out.
  const auto bound = [&](std::string_view variable, std::optional<std::chrono::seconds> given,
                         std::optional<std::chrono::seconds> derived_limit) {
    std::optional<SettingBound> chosen;
    // The text records where the limit came from. It is built from the parsed count, so "+30"
    // shows as 30 and a value that was cut shows the limit in force.
    if (given) {
      chosen = SettingBound{*given, std::string(variable) + "=" + std::to_string(given->count())};
    } else if (derived_limit) {
      // A derived limit comes from derive_bounds, which runs only when the engine's time-out is
      // set; that is why the time-out can be dereferenced here.
      chosen = SettingBound{*derived_limit, "derived from " + std::string(kEngineTimeoutVariable) +
                                                "=" + std::to_string((*timeout)->count())};
    }
    return chosen;
  };
  RunnerSettings settings;
  settings.time_limit = bound(kRunnerTimeoutVariable, *runner, derived.runner);
  // The wait belongs to the pool, so without devices the wait variable is still checked above but
  // its value goes nowhere.
  if (*devices) {
    (*devices)->wait = bound(kDeviceWaitVariable, *wait, derived.wait);
    settings.devices = std::move(*devices);
  }
  return settings;
}

}  // namespace test_runner
