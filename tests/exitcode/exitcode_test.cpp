/*
 * Checks that an exit code attached to an error survives wrapping and leaves its text alone.
 */
#include "exitcode/exitcode.h"

#include <gtest/gtest.h>

namespace {

TEST(ExitCode, FirstCodeFromTheOutsideWinsAndTextIsTheCauses) {
  const base::Error root("no token");
  auto coded = exitcode::make(11, root);
  auto wrapped = base::errorf("outer: %w", base::errorf("middle: %w", coded));
  EXPECT_EQ(exitcode::codeOf(wrapped), 11);
  EXPECT_EQ(wrapped.text(), "outer: middle: no token");
  EXPECT_TRUE(base::is(wrapped, root));

  // The 10 lies inside the 2, so a search from the outside meets 2 first.
  auto twice = exitcode::make(2, base::errorf("ctx: %w", exitcode::make(10, root)));
  EXPECT_EQ(exitcode::codeOf(twice), 2);

  // An error that carries no code counts as 1.
  EXPECT_EQ(exitcode::codeOf(base::Error("plain")), 1);
  EXPECT_EQ(exitcode::make(12).text(), "");
  EXPECT_EQ(exitcode::codeOf(exitcode::make(12)), 12);
  auto w = exitcode::wrapf(2, "bad %s", "flag");
  EXPECT_EQ(w.text(), "bad flag");
  EXPECT_EQ(exitcode::codeOf(w), 2);
}

}  // namespace
