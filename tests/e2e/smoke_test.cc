/*
 * Checks that the built hardware_e2e executable runs without arguments and exits with 0.
 */
#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"

namespace {

TEST(Smoke, ExecutableRuns) {
  const auto result = e2e::run_exe(e2e::build_path("hardware_e2e"), {.env = e2e::base_env()});
  EXPECT_EQ(result.exit_code, 0);
}

}  // namespace
