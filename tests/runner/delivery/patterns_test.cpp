/*
 * Checks the patterns that recognise a remote's reasons for refusing a push, matching each against
 * a sample of output.
 */
#include "runner/delivery/patterns.h"

#include <gtest/gtest.h>

namespace {

TEST(DeliveryPatterns, ReadTheRemotesRefusals) {
  struct Case {
    const char* name;
    const base::Pattern& pattern;
    const char* output;
    bool matches;
  };
  const Case cases[] = {
      {"app may not touch workflows", runner::delivery::kWorkflowPermissionRefusalPattern,
       "refusing to allow a GitHub App to create or update workflow `.github/x.yml`", true},
      {"token lacks the workflows permission", runner::delivery::kWorkflowPermissionRefusalPattern,
       "push without `workflows` permission", true},
      {"protected branch rule", runner::delivery::kRemotePolicyDeclinePattern, "remote: error: GH006: Protected branch",
       true},
      {"rule code inside a longer word", runner::delivery::kRemotePolicyDeclinePattern, "GH0061", false},
  };
  // The codes need a boundary: "GH006:" matches, but "GH0061" does not, since another digit
  // follows. The case name is printed on failure.
  for (const auto& c : cases) EXPECT_EQ(c.pattern.matches(c.output), c.matches) << c.name;
}

}  // namespace
