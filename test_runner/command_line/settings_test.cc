/*
 * Hand-built Environment snapshots go through the setting readers here, so the variables of the
 * process running the tests play no part. Most tests walk a table of rows, call a reader on each
 * row and compare the value or the exact error text. Results are checked from the outside in:
 * first that the reader succeeded, then that a setting is present, then its value. The last two
 * tests go through runner_settings, which combines several variables, so their rows hold whole
 * environments and pin which source wins and how time is shared out.
 */
#include "test_runner/command_line/settings.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

using std::chrono::milliseconds;

// The accepted forms: a leading plus and leading zeros are read as plain decimal, so "+7,007"
// gives 7 ms twice, and a warn time equal to the critical time is allowed.
TEST(TimeSetting, ReadsWarnAndCriticalMilliseconds) {
  struct Row {
    std::string value;
    // Held in nanoseconds so that a row can expect the saturated maximum, while milliseconds
    // convert to it without loss.
    std::chrono::nanoseconds warn, critical;
  };
  // The last row straddles the limit of a signed 64-bit nanosecond count, 9223372036854775807:
  // 9223372036854 ms still fits exactly, and one millisecond more is clamped to the maximum.
  const Row rows[] = {
      {"500,2000", milliseconds(500), milliseconds(2000)},
      {"0,0", milliseconds(0), milliseconds(0)},
      {"+7,007", milliseconds(7), milliseconds(7)},
      // Beyond the nanosecond clock's range the times saturate instead of wrapping around.
      {"1,18446744073709551615", milliseconds(1), std::chrono::nanoseconds::max()},
      {"9223372036854,9223372036855", milliseconds(9223372036854), std::chrono::nanoseconds::max()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const auto setting = time_setting({{"NAVO_TEST_TIME_UNIT", row.value}}, "NAVO_TEST_TIME_UNIT");
    ASSERT_TRUE(setting.has_value()) << setting.error().message;
    // Success alone does not mean a value: the Result holds an optional, which must be filled
    // before the two lines below dereference it.
    ASSERT_TRUE(setting->has_value());
    EXPECT_EQ((*setting)->warn, row.warn);
    EXPECT_EQ((*setting)->critical, row.critical);
  }
}

// Three ways to count as absent: nothing set, a value with the byte 0xff, which UTF-8 does not
// allow, and a malformed value in a different time variable, which must not disturb this one.
TEST(TimeSetting, AbsentOrNotUnicodeLeavesTheDefaults) {
  for (const Environment& env : {Environment{}, Environment{{"NAVO_TEST_TIME_DOC", "\xff,1"}},
                                 Environment{{"NAVO_TEST_TIME_UNIT", "bad"}}}) {
    const auto setting = time_setting(env, "NAVO_TEST_TIME_DOC");
    ASSERT_TRUE(setting.has_value());
    EXPECT_FALSE(setting->has_value());
  }
}

// The texts are compared whole, so rewording a message in the reader means changing this table
// too.
TEST(TimeSetting, NamesTheProblem) {
  // The text up to the offending part; the rows append that part as it was given, spaces and signs
  // included.
  const std::string number =
      "Duration value in variable NAVO_TEST_TIME_DOC is expected to be a "
      "number, but got ";
  struct Row {
    std::string value;
    std::string message;
  };
  // The value is split at the first comma only, which is why "500,1000,3" complains about
  // "1000,3". With two bad parts the first is named, as in "x,y". One above the largest unsigned
  // 64-bit number is not a number at all, whereas that largest number itself is read and then
  // saturates. The final row holds only if warn and critical are compared before they are clamped,
  // since afterwards they would be equal.
  const Row rows[] = {
      {"2000",
       "Duration variable NAVO_TEST_TIME_DOC expected to have 2 numbers separated by "
       "comma, but got 2000"},
      {"",
       "Duration variable NAVO_TEST_TIME_DOC expected to have 2 numbers separated by comma, "
       "but got "},
      {"500,1000,3", number + "1000,3"},
      {" 1000,2000", number + " 1000"},
      {"x,y", number + "x"},
      {"1,-2", number + "-2"},
      {",5", number},
      {"1,18446744073709551616", number + "18446744073709551616"},
      {"2000,1000", "Test execution warn time should be less or equal to the critical time"},
      // Both saturate, yet warn is above critical.
      {"18446744073709551615,18446744073709551614",
       "Test execution warn time should be less or equal to the critical time"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const auto setting = time_setting({{"NAVO_TEST_TIME_DOC", row.value}}, "NAVO_TEST_TIME_DOC");
    ASSERT_FALSE(setting.has_value());
    EXPECT_EQ(setting.error().message, row.message);
  }
}

// The comparison with "0" is textual, so "00" and the empty value switch it on. The lone byte 0xc3
// starts a UTF-8 sequence that never ends, so that variable counts as absent, and setting only the
// seed does not turn shuffling on.
TEST(SwitchSetting, AnyValueButZeroTurnsItOn) {
  struct Row {
    // A whole environment instead of a value, so that a row can leave the variable unset or set
    // another one.
    Environment env;
    bool want;
  };
  const Row rows[] = {{{}, false},
                      {{{"NAVO_TEST_SHUFFLE", "0"}}, false},
                      {{{"NAVO_TEST_SHUFFLE", ""}}, true},
                      {{{"NAVO_TEST_SHUFFLE", "00"}}, true},
                      {{{"NAVO_TEST_SHUFFLE", "no"}}, true},
                      {{{"NAVO_TEST_SHUFFLE", "\xc3"}}, false},
                      {{{"NAVO_TEST_SHUFFLE_SEED", "1"}}, false}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(switch_setting(rows[i].env, "NAVO_TEST_SHUFFLE"), rows[i].want);
  }
}

// One value is given to three variables at once, to show how differently the readers treat it: the
// thread count refuses what it cannot read, the stack size falls back to its default, and the
// backtrace mode takes any text.
TEST(RunSettings, ReadThreadsStackAndBacktraceFromTheEnvironment) {
  struct Row {
    std::string value;
    std::optional<std::size_t> threads;  // nullopt: an error
    std::size_t stack;
    BacktraceMode backtrace;
  };
  // For "0" the thread count is an error, yet the stack reader accepts it as a number and raises
  // it to 16384. For "full" it is the other way round: no number, so the stack gets the default.
  // 3000000 is above the minimum and comes back unrounded.
  const Row rows[] = {
      {"3", 3, 16384, BacktraceMode::Short},
      {"+007", 7, 16384, BacktraceMode::Short},
      {"0", std::nullopt, 16384, BacktraceMode::Off},
      {"full", std::nullopt, kDefaultTestStack, BacktraceMode::Full},
      {"-1", std::nullopt, kDefaultTestStack, BacktraceMode::Short},
      {"", std::nullopt, kDefaultTestStack, BacktraceMode::Short},
      {"3000000", 3000000, 3000000, BacktraceMode::Short},
      {"18446744073709551616", std::nullopt, kDefaultTestStack, BacktraceMode::Short},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("value `" + row.value + "`");
    const Environment env{{"NAVO_TEST_THREADS", row.value},
                          {"NAVO_MIN_STACK", row.value},
                          {"NAVO_BACKTRACE", row.value}};
    const auto threads = thread_count_setting(env);
    if (row.threads) {
      ASSERT_TRUE(threads.has_value()) << threads.error().message;
      // Both sides are optionals, so a reader that wrongly reported the variable as absent fails
      // here too.
      EXPECT_EQ(*threads, row.threads);
    } else {
      ASSERT_FALSE(threads.has_value());
      EXPECT_EQ(threads.error().message,
                "NAVO_TEST_THREADS is `" + row.value + "`, should be a positive integer.");
    }
    EXPECT_EQ(min_stack_setting(env), row.stack);
    EXPECT_EQ(backtrace_setting(env), row.backtrace);
  }
  // Unset differs from empty: the empty value above is a thread-count error and a Short backtrace,
  // while unset gives no count and Off.
  const Environment unset;
  EXPECT_EQ(thread_count_setting(unset).value(), std::nullopt);
  EXPECT_EQ(min_stack_setting(unset), kDefaultTestStack);
  EXPECT_EQ(backtrace_setting(unset), BacktraceMode::Off);
}

// Nothing but digits after an optional plus is accepted: no unit, fraction or surrounding space.
// Zero is refused in either spelling.
TEST(RunSettings, RunnerTimeoutIsAPositiveWholeNumberOfSeconds) {
  struct Row {
    std::string value;
    std::optional<std::int64_t> seconds;  // nullopt: an error
  };
  const Row rows[] = {
      {"1", 1},
      {"+30", 30},
      {"007", 7},
      {"18446744073709551615", INT64_MAX},  // held as the longest the clock can count
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("value `" + row.value + "`");
    const auto timeout = runner_timeout_setting({{"NAVO_RUNNER_TIMEOUT", row.value}});
    if (row.seconds) {
      ASSERT_TRUE(timeout.has_value()) << timeout.error().message;
      ASSERT_TRUE(timeout->has_value());
      EXPECT_EQ((*timeout)->count(), *row.seconds);
    } else {
      ASSERT_FALSE(timeout.has_value());
      EXPECT_EQ(timeout.error().message, "NAVO_RUNNER_TIMEOUT is `" + row.value +
                                             "`, should be a positive whole number of seconds.");
    }
  }
  EXPECT_EQ(runner_timeout_setting(Environment{}).value(), std::nullopt);
}

// The opposite of switch_setting on two values: here the empty value is off and "0" is on. The
// byte 0xff counts as well, so this reader must not drop values that are not valid UTF-8.
TEST(RunSettings, NoColourIsAskedByAnyNonEmptyValue) {
  struct Row {
    Environment env;
    bool want;
  };
  const Row rows[] = {{{}, false},
                      {{{"NO_COLOR", ""}}, false},
                      {{{"NO_COLOR", "1"}}, true},
                      {{{"NO_COLOR", "0"}}, true},
                      {{{"NO_COLOR", "\xff"}}, true},
                      {{{"NO_COLOUR", "1"}}, false}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(no_colour_setting(rows[i].env), rows[i].want);
  }
}

// What each accepted combination of the device settings gives: the pool, CTest's one device
// (which wins), Slurm's devices, the default pool, the lock folder and the wait. The rejected
// values are the end-to-end tests'.
TEST(RunSettings, DevicePoolIsThePoolOrTheDeviceCtestAssigned) {
  struct Row {
    Environment env;
    std::vector<std::string> devices;
    std::string lock_dir;
    std::optional<std::int64_t> wait;
  };
  // In the fourth row CTest's device 1 is accepted because the pool variable lists it, and it then
  // replaces the whole pool; the slot count has no effect on the result.
  const Row rows[] = {
      {{{"NAVO_V410_DEVICES", "0"}}, {"0"}, "/run/lock", std::nullopt},
      {{{"NAVO_V410_DEVICES", "sn-A1.2:x,b_3"}, {"NAVO_DEVICE_WAIT", "0"}},
       {"sn-A1.2:x", "b_3"},
       "/run/lock",
       0},
      {{{"CTEST_RESOURCE_GROUP_0_V410", "id:gpu_1,slots:1"}, {"NAVO_DEVICE_LOCK_DIR", "/l"}},
       {"gpu_1"},
       "/l",
       std::nullopt},
      {{{"NAVO_V410_DEVICES", "0,1,2"},
        {"CTEST_RESOURCE_GROUP_0_V410", "id:1,slots:2"},
        {"NAVO_DEVICE_WAIT", "45"}},
       {"1"},
       "/run/lock",
       45},
      // Slurm's step devices, else its job's, else the default pool, each below the pool
      // variable; CTest's device is not bound by a default.
      {{{"SLURM_STEP_GPUS", "2,3"},
        {"SLURM_JOB_GPUS", "1,2,3"},
        {"NAVO_V410_DEFAULT_DEVICES", "0"}},
       {"2", "3"},
       "/run/lock",
       std::nullopt},
      {{{"SLURM_JOB_GPUS", "1"}, {"NAVO_V410_DEFAULT_DEVICES", "0"}},
       {"1"},
       "/run/lock",
       std::nullopt},
      {{{"NAVO_V410_DEFAULT_DEVICES", "0"}}, {"0"}, "/run/lock", std::nullopt},
      {{{"NAVO_V410_DEVICES", "4"}, {"SLURM_STEP_GPUS", "2"}}, {"4"}, "/run/lock", std::nullopt},
      {{{"NAVO_V410_DEFAULT_DEVICES", "0"}, {"CTEST_RESOURCE_GROUP_0_V410", "id:1,slots:1"}},
       {"1"},
       "/run/lock",
       std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const auto settings = runner_settings(rows[i].env);
    ASSERT_TRUE(settings.has_value()) << settings.error().message;
    const auto& pool = settings->devices;
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ(pool->devices, rows[i].devices);
    EXPECT_EQ(pool->lock_dir, rows[i].lock_dir);
    // Unwrapped to a plain number so that a wait of 0, meaning no waiting, stays distinct from no
    // bound.
    EXPECT_EQ(pool->wait ? std::optional<std::int64_t>(pool->wait->limit.count()) : std::nullopt,
              rows[i].wait);
  }
  // Without a variable naming devices there is no pool, whatever the other two say; a wait
  // that is no number is still refused.
  EXPECT_EQ(runner_settings({{"NAVO_DEVICE_LOCK_DIR", ""}, {"NAVO_DEVICE_WAIT", "3"}})->devices,
            std::nullopt);
  // There is no pool here, so this pins that the wait is validated before or regardless of the
  // search for devices.
  EXPECT_FALSE(runner_settings({{"NAVO_DEVICE_WAIT", "-1"}}).has_value());
  // A malformed Slurm list names its variable.
  const auto slurm = runner_settings({{"SLURM_STEP_GPUS", "0,,1"}});
  ASSERT_FALSE(slurm.has_value());
  EXPECT_TRUE(slurm.error().message.starts_with("SLURM_STEP_GPUS is `0,,1`, should be"))
      << slurm.error().message;
}

// The bounds an engine's time-out gives the bounds left unset: the run over 15 seconds before
// it, a waiting test and its runner sharing what is left, and what each bound says it came from.
TEST(RunSettings, BoundsLeftUnsetAreDerivedFromTheEnginesTimeout) {
  struct Row {
    Environment env;
    std::optional<std::int64_t> runner;
    std::string runner_origin;
    std::optional<std::int64_t> wait;  // -1: no pool
    std::string wait_origin;
  };
  const std::string derived = "derived from TEST_TIMEOUT=";
  // Of 900 seconds 885 are left after the margin; halving gives a wait of 442, and the runner
  // takes the odd second, 443. With 300, 285 are left: a runner limit of 200 leaves a wait of 85,
  // one of 400 leaves less than nothing, so the wait is 0, and a wait of 60 leaves the runner 225.
  // With 60, a wait of 50 exceeds the 45 left, so the runner gets no bound. At 15 nothing is left
  // and both stay unset; at 16 the single second goes to the runner.
  const Row rows[] = {
      {{{"TEST_TIMEOUT", "900"}, {"NAVO_V410_DEVICES", "0"}},
       443,
       derived + "900",
       442,
       derived + "900"},
      {{{"TEST_TIMEOUT", "900"}}, 885, derived + "900", -1, ""},
      {{{"TEST_TIMEOUT", "300"}, {"NAVO_V410_DEVICES", "0"}, {"NAVO_RUNNER_TIMEOUT", "200"}},
       200,
       "NAVO_RUNNER_TIMEOUT=200",
       85,
       derived + "300"},
      {{{"TEST_TIMEOUT", "300"}, {"NAVO_V410_DEVICES", "0"}, {"NAVO_RUNNER_TIMEOUT", "400"}},
       400,
       "NAVO_RUNNER_TIMEOUT=400",
       0,
       derived + "300"},
      {{{"TEST_TIMEOUT", "300"}, {"NAVO_V410_DEVICES", "0"}, {"NAVO_DEVICE_WAIT", "60"}},
       225,
       derived + "300",
       60,
       "NAVO_DEVICE_WAIT=60"},
      {{{"TEST_TIMEOUT", "60"}, {"NAVO_V410_DEVICES", "0"}, {"NAVO_DEVICE_WAIT", "50"}},
       std::nullopt,
       "",
       50,
       "NAVO_DEVICE_WAIT=50"},
      {{{"TEST_TIMEOUT", "15"}, {"NAVO_V410_DEVICES", "0"}}, std::nullopt, "", std::nullopt, ""},
      {{{"TEST_TIMEOUT", "16"}, {"NAVO_V410_DEVICES", "0"}}, 1, derived + "16", 0, derived + "16"},
      {{{"NAVO_V410_DEVICES", "0"}, {"NAVO_RUNNER_TIMEOUT", "7"}},
       7,
       "NAVO_RUNNER_TIMEOUT=7",
       std::nullopt,
       ""},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const auto settings = runner_settings(rows[i].env);
    ASSERT_TRUE(settings.has_value()) << settings.error().message;
    if (rows[i].runner) {
      ASSERT_TRUE(settings->time_limit.has_value());
      EXPECT_EQ(settings->time_limit->limit.count(), *rows[i].runner);
      EXPECT_EQ(settings->time_limit->origin, rows[i].runner_origin);
    } else {
      EXPECT_FALSE(settings->time_limit.has_value());
    }
    // No pool needs its own mark because an empty optional already means a pool whose wait has no
    // bound; the checks below would dereference a missing pool.
    if (rows[i].wait == -1) {
      EXPECT_FALSE(settings->devices.has_value());
      continue;
    }
    ASSERT_TRUE(settings->devices.has_value());
    const auto& wait = settings->devices->wait;
    EXPECT_EQ(wait ? std::optional<std::int64_t>(wait->limit.count()) : std::nullopt, rows[i].wait);
    EXPECT_EQ(wait ? wait->origin : std::string(), rows[i].wait_origin);
  }
  // The engine's time-out is checked even when no device or other bound is set, and an empty value
  // is an error, not the same as unset.
  for (const char* bad : {"0", "", "-5", "1.5", "ten"}) {
    SCOPED_TRACE(bad);
    const auto settings = runner_settings({{"TEST_TIMEOUT", bad}});
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().message, "TEST_TIMEOUT is `" + std::string(bad) +
                                            "`, should be a positive whole number of seconds.");
  }
}

}  // namespace
}  // namespace test_runner
