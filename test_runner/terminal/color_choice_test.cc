/*
 * Checks the colour decision as a table over mode, capture and terminal, then separately with the
 * no-colour request set. The table leaves that last argument at its default of false, so only the
 * second test covers it.
 */
#include "test_runner/terminal/color_choice.h"

#include <gtest/gtest.h>

namespace test_runner {
namespace {

TEST(DecideColour, AutoNeedsCaptureAndATerminal) {
  struct Row {
    ColorMode mode;
    bool capture_on;
    bool stdout_is_terminal;
    bool want;
  };
  const Row rows[] = {
      {ColorMode::Always, false, false, true}, {ColorMode::Always, true, true, true},
      {ColorMode::Never, true, true, false},   {ColorMode::Never, false, false, false},
      {ColorMode::Auto, true, true, true},     {ColorMode::Auto, false, true, false},
      {ColorMode::Auto, true, false, false},   {ColorMode::Auto, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(row.mode) << ", capture "
                                    << row.capture_on << ", terminal " << row.stdout_is_terminal);
    EXPECT_EQ(decide_colour(row.mode, row.capture_on, row.stdout_is_terminal), row.want);
  }
}

TEST(DecideColour, NoColourAskedTurnsOffAutoOnly) {
  // With capture on and a terminal present Auto would otherwise colour, so the false result here
  // can come only from the last argument.
  EXPECT_FALSE(decide_colour(ColorMode::Auto, true, true, true));
  EXPECT_TRUE(decide_colour(ColorMode::Always, true, true, true));
  EXPECT_TRUE(decide_colour(ColorMode::Always, false, false, true));
  EXPECT_FALSE(decide_colour(ColorMode::Never, true, true, false));
}

}  // namespace
}  // namespace test_runner
