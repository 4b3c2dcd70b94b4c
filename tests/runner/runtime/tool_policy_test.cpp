// The local tool policy a software-development assignment yields.
#include "runner/runtime/tool_policy.h"

#include <gtest/gtest.h>

#include "runnerprotocol/fixtures.h"
#include "testkit/table.h"

namespace runner::runtime {
namespace {

using runnerprotocol::Assignment;

// Both the local tool policy and the execution profile are reset, so a successful call shows that
// neither is required for these profiles. The same two resets are refused for the coding
// assignment in the Refusals rows.
TEST(LocalToolPolicyForAssignment, OtherProfilesGetTheEmptyPolicyWithoutACheck) {
  for (std::string profile : {"workspace-probe-v1", "sandbox-v1"}) {
    Assignment a = fixtures::codingAssignment();
    a.runtime_profile = profile;
    a.local_tool_policy.reset();
    a.execution_profile.reset();
    auto policy = localToolPolicyForAssignment(a);
    ASSERT_TRUE(policy) << profile;
    EXPECT_TRUE(policy->AllowedTools.empty()) << profile;
    EXPECT_FALSE(policy->RequiredCommands.has_value()) << profile;
    EXPECT_FALSE(policy->CodeExecEnabled) << profile;
  }
}

// Each row pairs one change to the coding assignment with the error text it must produce, written
// as a code, a colon and a message. The empty text of the "valid" row stands for success.
TEST(LocalToolPolicyForAssignment, Refusals) {
  testkit::checkRows<Assignment>(
      fixtures::codingAssignment(),
      {
          {"valid", [](Assignment&) {}, ""},
          {"no local tool policy", [](Assignment& a) { a.local_tool_policy.reset(); },
           "runner_local_policy_unavailable: software development assignment has no local tool policy"},
          {"invalid local tool policy", [](Assignment& a) { a.local_tool_policy->allowed_tools.pop_back(); },
           "runner_local_policy_invalid: software development assignment has an invalid local tool policy"},
          {"no execution profile", [](Assignment& a) { a.execution_profile.reset(); },
           "repository_execution_profile_missing: software development assignment has no repository execution "
           "profile"},
      },
      [](const Assignment& a) { return localToolPolicyForAssignment(a); });
}

TEST(LocalToolPolicyForAssignment, CopiesTheBoundsAndTheCatalog) {
  Assignment a = fixtures::codingAssignment();
  a.local_tool_policy->max_search_matches = 17;
  // The copy keeps the fixture's command name and changes only argv and required, so the profile
  // ends up listing "lint" twice.
  auto later = fixtures::lintCommand();
  later.argv = {"ruff", "format", "--check"};
  later.required = false;
  a.execution_profile->commands.push_back(later);

  const auto policy = MUST(localToolPolicyForAssignment(a));
  EXPECT_TRUE(policy.RuntimeProfile.empty());
  EXPECT_TRUE(policy.CodeExecEnabled);
  EXPECT_TRUE(policy.ShellExecEnabled);
  // The tool list is a map from name to bool, so a lookup with at() would throw for a tool that
  // was not carried over.
  EXPECT_EQ(policy.AllowedTools.size(), 13u);
  EXPECT_TRUE(policy.AllowedTools.at("git.commit"));
  EXPECT_EQ(policy.MaxRequestBytes, 65536);
  EXPECT_EQ(policy.MaxSearchMatches, 17);
  EXPECT_EQ(policy.MaxCommandOutputBytes, 262144);
  // The read window stays 0 for a coding assignment, while the sandbox policy sets 32768.
  EXPECT_EQ(policy.MaxReadWindowBytes, 0);
  EXPECT_FALSE(policy.SandboxPackageNeedsApproval);
  EXPECT_EQ(policy.ProfileDigest, std::string(64, 'a'));
  EXPECT_EQ(policy.CommandCatalogDigest, fixtures::kCatalogDigest);
  // The later "lint" replaced the earlier one.
  ASSERT_EQ(policy.ProfileCommands.size(), 2u);
  // ProfileCommands is keyed by command name and the last entry wins: two "lint" entries and one
  // "test" give two keys, with lint holding the ruff format arguments.
  EXPECT_EQ(policy.ProfileCommands.at("lint").argv, (std::vector<std::string>{"ruff", "format", "--check"}));
  EXPECT_TRUE(policy.CommandReadOnlyRoots.empty());
  EXPECT_TRUE(policy.PreparedDependencyKind.empty());
}

// One assignment is evaluated twice. First the required set is derived from the execution profile
// and holds both lint and test.
TEST(LocalToolPolicyForAssignment, RequiredCommandsComeFromTheDeliveryPolicyWhenGiven) {
  Assignment a = fixtures::codingAssignment();
  auto fromProfile = MUST(localToolPolicyForAssignment(a));
  EXPECT_EQ(fromProfile.RequiredCommands, (std::map<std::string, bool>{{"lint", true}, {"test", true}}));
  EXPECT_EQ(fromProfile.RequiredCommandSource, "execution_profile");

  // A list on the assignment replaces the derived set instead of adding to it: with only "test"
  // given, lint is no longer required, and the recorded source changes along with the set.
  a.required_commands = {"test"};
  auto fromDelivery = MUST(localToolPolicyForAssignment(a));
  EXPECT_EQ(fromDelivery.RequiredCommands, (std::map<std::string, bool>{{"test", true}}));
  EXPECT_EQ(fromDelivery.RequiredCommandSource, "delivery_policy");
}

}  // namespace
}  // namespace runner::runtime
