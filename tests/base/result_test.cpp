/*
 * Pins down how results carry values and errors: wrapping, plain failures, conversion from
 * std::expected and the abort on a failed MUST.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace {

base::Result<int> failWith(const base::Error& err) { return base::fail(err); }

TEST(Wrap, PrefixesAFailureAndKeepsTheCause) {
  base::Error cause("disk full");
  base::Result<int> r = base::wrap("queue Git observation", [&]() -> base::Result<int> {
    // TRY returns the failure from the lambda at once, so the addition never runs and wrap
    // receives "disk full" to prefix.
    int v = TRY(failWith(cause));
    return v + 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "queue Git observation: disk full");
  EXPECT_TRUE(base::is(r.error(), cause));
  // The same shape as errorf with %w.
  base::Error viaErrorf = base::errorf("%s: %w", "queue Git observation", cause);
  EXPECT_EQ(r.error().text(), viaErrorf.text());
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_TRUE(r.error().causes()[0].sameAs(cause));
}

TEST(Wrap, PassesSuccessThrough) {
  base::Result<int> r = base::wrap("never shown", []() -> base::Result<int> { return 7; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  // With no value type, the empty braces build a success, not an error.
  base::Result<> v = base::wrap("never shown", []() -> base::Result<> { return {}; });
  EXPECT_TRUE(v);
}

TEST(Fail, MakesAPlainErrorFromText) {
  base::Result<> r = base::fail("token is empty");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "token is empty");
  EXPECT_TRUE(r.error().causes().empty());
}

TEST(Result, TakesAPlainExpectedOfTheSameTypes) {
  std::expected<int, base::Error> three = 3;
  base::Result<int> r = three;
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
  std::expected<void, base::Error> gone = std::unexpected(base::Error("gone"));
  base::Result<> failed = gone;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "gone");
}

TEST(MustDeathTest, AbortsWithTheExpressionAndTheError) {
  EXPECT_EQ(MUST(base::Result<int>(3)), 3);
  // The death test runs the statement in a child process and matches its stderr against a regex,
  // hence the escaped parentheses. The message quotes the argument's source text, so respelling
  // the call here means changing the pattern too.
  EXPECT_DEATH(MUST(failWith(base::Error("bad key"))), "MUST\\(failWith\\(base::Error\\(\"bad key\"\\)\\)\\) failed: bad key");
}

}  // namespace
