/*
 * Pins the exact answers of assignment validation for the coding, probe and sandbox profiles, then
 * the readers of required commands and the claim response that wraps an assignment. Table rows are
 * built by with, which replaces the record by a fresh fixture and applies a small change;
 * checkRows then takes the table together with validateRecord. An empty expected text stands for
 * acceptance. Rows that break two rules at once fix the order of the checks, so reordering the
 * validator can fail here even if it still refuses the same input.
 */
#include "runnerprotocol/assignment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "testkit/table.h"

namespace {

using fixtures::repeat;
using runnerprotocol::Assignment;
using testkit::errorText;

// A row's change that starts from a fixture of its own, as the tables mix
// them, and makes one change to it.
template <class Fixture, class Mutate>
std::function<void(Assignment&)> with(Fixture fixture, Mutate mutate) {
  // Captures by value, because the returned function outlives the call to with. The whole record
  // is overwritten before the change, so nothing of its earlier state can reach the row.
  return [=](Assignment& a) {
    a = fixture();
    mutate(a);
  };
}

// The form for rows that test the fixture as it stands; it passes a change that does nothing.
template <class Fixture>
std::function<void(Assignment&)> with(Fixture fixture) {
  return with(fixture, [](Assignment&) {});
}

// Covers the two profiles in one table because they mirror each other: coding must have a policy
// and an execution profile, while the probe must have neither. Both refuse a sandbox block and
// share the timing rule.
TEST(Assignment, CodingAndProbeRulesInOrder) {
  const auto coding = fixtures::codingAssignment;
  const auto probe = [] { return testkit::probeAssignment(); };
  // Blank includes Unicode white space: U+00A0 and U+3000 together still leave actor_uuid missing.
  // Blank tests do not trim the value, though, so a protocol_version of " v2" is refused and
  // quoted with its space. Git object IDs may be 40 or 64 digits long and may be upper case; 41
  // digits fail.
  const std::vector<testkit::Row<Assignment>> rows = {
      {"coding", with(coding), ""},
      {"probe", with(probe), ""},
      {"probe with trace id", with(probe, [](auto& a) { a.trace_id = "trace-1"; }), ""},
      {"sandbox block first",
       with(coding,
            [](auto& a) {
              // Two faults in one record: the block is forbidden and ticket_uuid is missing. The
              // expected text names the block alone, so that check has to run before the required
              // fields.
              a.sandbox = fixtures::sandboxAssignment().sandbox;
              a.ticket_uuid.clear();
            }),
       "software-development-v1 must not carry a sandbox block"},
      {"probe with sandbox block", with(probe, [](auto& a) { a.sandbox = fixtures::sandboxAssignment().sandbox; }),
       "workspace-probe-v1 must not carry a sandbox block"},
      {"one missing", with(coding, [](auto& a) { a.base_oid.clear(); }), "base_oid is required"},
      {"several missing",
       with(coding,
            [](auto& a) {
              // Cleared in the opposite order to the message, which lists ticket_uuid first:
              // missing names follow the validator's own order and are reported together.
              a.branch_ref.clear();
              a.ticket_uuid.clear();
            }),
       "ticket_uuid, branch_ref are required"},
      {"blank counts as missing", with(coding, [](auto& a) { a.ticket_uuid = "   "; }), "ticket_uuid is required"},
      {"unicode blank", with(coding, [](auto& a) { a.actor_uuid = "\u00a0\u3000"; }), "actor_uuid is required"},
      {"protocol", with(coding, [](auto& a) { a.protocol_version = "v1"; }),
       "unsupported assignment protocol_version \"v1\""},
      {"protocol padded", with(coding, [](auto& a) { a.protocol_version = " v2"; }),
       "unsupported assignment protocol_version \" v2\""},
      {"runtime profile", with(coding, [](auto& a) { a.runtime_profile = "coding-v1"; }),
       "unsupported runtime_profile \"coding-v1\""},
      {"no policy", with(coding, [](auto& a) { a.local_tool_policy.reset(); }),
       "software-development-v1 requires an explicit local_tool_policy"},
      {"sandbox policy before its check",
       with(coding,
            [](auto& a) {
              // The policy is both of the wrong profile and invalid in itself. The wrong profile
              // must win; compare the invalid policy row, where code_exec_enabled is the one fault
              // and gets the prefixed message.
              a.local_tool_policy->runtime_profile = "sandbox-v1";
              a.local_tool_policy->code_exec_enabled = false;
            }),
       "software-development-v1 must carry the coding local_tool_policy"},
      {"invalid policy", with(coding, [](auto& a) { a.local_tool_policy->code_exec_enabled = false; }),
       "local_tool_policy: code_exec_enabled must be true"},
      {"no profile", with(coding, [](auto& a) { a.execution_profile.reset(); }),
       "software-development-v1 requires an immutable execution_profile"},
      {"invalid profile", with(coding, [](auto& a) { a.execution_profile->profile_uuid.clear(); }),
       "execution_profile: profile_uuid is required"},
      {"probe with policy", with(probe, [](auto& a) { a.local_tool_policy = fixtures::codingPolicy(); }),
       "workspace-probe-v1 must not carry local_tool_policy"},
      {"probe with profile", with(probe, [](auto& a) { a.execution_profile = fixtures::prebuiltProfile(); }),
       "workspace-probe-v1 must not carry execution_profile"},
      {"probe with required commands", with(probe, [](auto& a) { a.required_commands = {"lint"}; }),
       "required_commands is only valid for software-development-v1"},
      {"32 required commands",
       with(coding,
            [](auto& a) {
              // Gives c0 to c31. The names differ from one another so that the duplicate rule does
              // not interfere with the count.
              for (int i = 0; i < 32; ++i) a.required_commands.push_back("c" + std::to_string(i));
            }),
       ""},
      {"33 required commands",
       with(coding,
            [](auto& a) {
              // Gives c0 to c32, one more than the limit.
              for (int i = 0; i < 33; ++i) a.required_commands.push_back("c" + std::to_string(i));
            }),
       "required_commands exceeds 32 commands"},
      {"required command repeated",
       with(coding,
            [](auto& a) {
              // Validation refuses a repeated ID outright, although EnforcedCommandIDs would fold
              // the repeat into one.
              a.required_commands = {"lint", "lint"};
            }),
       "required_commands entry \"lint\" is duplicated"},
      {"required command unsafe", with(coding, [](auto& a) { a.required_commands = {"Lint"}; }),
       "required_commands entry \"Lint\" is unsafe"},
      {"branch not full", with(coding, [](auto& a) { a.branch_ref = "feature/one"; }),
       "branch_ref and target_ref must be full local branch refs"},
      {"target a tag", with(coding, [](auto& a) { a.target_ref = "refs/tags/v1"; }),
       "branch_ref and target_ref must be full local branch refs"},
      {"base 40 upper", with(coding, [](auto& a) { a.base_oid = repeat('A', 40); }), ""},
      {"base 64", with(coding, [](auto& a) { a.base_oid = fixtures::kHead64; }), ""},
      {"base 41", with(coding, [](auto& a) { a.base_oid = repeat('a', 41); }),
       "base_oid must be a 40- or 64-character hexadecimal Git object ID"},
      {"head invalid", with(coding, [](auto& a) { a.head_oid = "HEAD"; }),
       "head_oid must be a 40- or 64-character hexadecimal Git object ID"},
      {"create", with(coding, [](auto& a) { a.provisioning_mode = "create"; }), ""},
      {"resume with head",
       with(coding,
            [](auto& a) {
              // Both fields are needed: resume without head_oid is refused in the next row, while
              // other modes accept an assignment that has no head_oid set by the row.
              a.provisioning_mode = "resume";
              a.head_oid = fixtures::kHead40;
            }),
       ""},
      {"resume without head", with(coding, [](auto& a) { a.provisioning_mode = "resume"; }),
       "resume provisioning requires head_oid"},
      {"Create", with(coding, [](auto& a) { a.provisioning_mode = "Create"; }),
       "unsupported provisioning_mode \"Create\""},
      {"heartbeat 0", with(coding, [](auto& a) { a.timings.heartbeat_interval_seconds = 0; }),
       "lease and heartbeat intervals must be positive"},
      {"lease negative", with(probe, [](auto& a) { a.timings.lease_timeout_seconds = -1; }),
       "lease and heartbeat intervals must be positive"},
  };
  testkit::checkRows(Assignment{}, rows, testkit::validateRecord);
}

// The sandbox profile has its own wording and its own lists of required and forbidden keys, so its
// messages cannot be shared with the table above. It does need a policy, like coding, but refuses
// an execution profile and required commands, like the probe.
TEST(Assignment, SandboxRulesInOrder) {
  const auto sandbox = fixtures::sandboxAssignment;
  // The size bound 536870912 is 512 * 1024 * 1024 and is itself accepted; one byte more and zero
  // are both refused. Unlike the Git object IDs above, the source's sha256 must be lower case, and
  // network_policy is compared with its case, so DENY fails.
  const std::vector<testkit::Row<Assignment>> rows = {
      {"sandbox without lease, ticket or repository", with(sandbox), ""},
      {"with trace id", with(sandbox, [](auto& a) { a.trace_id = "trace-1"; }), ""},
      {"one missing", with(sandbox, [](auto& a) { a.actor_uuid.clear(); }), "sandbox-v1 requires actor_uuid"},
      {"several missing",
       with(sandbox,
            [](auto& a) {
              // A single space counts as missing, just as a cleared string does. The message again
              // lists the names in a fixed order, with protocol_version first although it is
              // changed second.
              a.worktree_uuid = " ";
              a.protocol_version.clear();
            }),
       "sandbox-v1 requires protocol_version, worktree_uuid"},
      {"protocol", with(sandbox, [](auto& a) { a.protocol_version = "v3"; }),
       "unsupported assignment protocol_version \"v3\""},
      {"forbidden keys",
       with(sandbox,
            [](auto& a) {
              // Forbidden keys are collected into one message as well, branch_ref before base_oid.
              // A forbidden key that holds nothing but spaces counts as absent and passes, as the
              // row after this one shows.
              a.base_oid = fixtures::kHead40;
              a.branch_ref = "refs/heads/x";
            }),
       "sandbox-v1 must not carry branch_ref, base_oid"},
      {"blank forbidden key is absent", with(sandbox, [](auto& a) { a.ticket_uuid = "  "; }), ""},
      {"profile", with(sandbox, [](auto& a) { a.execution_profile = fixtures::prebuiltProfile(); }),
       "sandbox-v1 must not carry an execution_profile or required_commands"},
      {"required commands", with(sandbox, [](auto& a) { a.required_commands = {"lint"}; }),
       "sandbox-v1 must not carry an execution_profile or required_commands"},
      {"no policy", with(sandbox, [](auto& a) { a.local_tool_policy.reset(); }),
       "sandbox-v1 requires an explicit local_tool_policy"},
      {"coding policy", with(sandbox, [](auto& a) { a.local_tool_policy = fixtures::codingPolicy(); }),
       "sandbox-v1 requires the sandbox-v1 local_tool_policy"},
      {"invalid policy", with(sandbox, [](auto& a) { a.local_tool_policy->max_search_matches = 201; }),
       "local_tool_policy: max_search_matches exceeds its hard bound"},
      {"no block", with(sandbox, [](auto& a) { a.sandbox.reset(); }), "sandbox-v1 requires a sandbox block"},
      {"storage object blank", with(sandbox, [](auto& a) { a.sandbox->source.storage_object_uuid = "\t"; }),
       "sandbox.source.storage_object_uuid is required"},
      {"sha256 upper", with(sandbox, [](auto& a) { a.sandbox->source.sha256 = repeat('D', 64); }),
       "sandbox.source.sha256 must be 64 lowercase hexadecimal characters"},
      {"size at bound", with(sandbox, [](auto& a) { a.sandbox->source.size_bytes = 536870912; }), ""},
      {"size one over", with(sandbox, [](auto& a) { a.sandbox->source.size_bytes = 536870913; }),
       "sandbox.source.size_bytes must be between 1 and 536870912"},
      {"size 0", with(sandbox, [](auto& a) { a.sandbox->source.size_bytes = 0; }),
       "sandbox.source.size_bytes must be between 1 and 536870912"},
      {"network DENY", with(sandbox, [](auto& a) { a.sandbox->network_policy = "DENY"; }),
       "sandbox.network_policy must be \"deny\""},
      {"tap without requester", with(sandbox, [](auto& a) { a.sandbox->package_requires_tap = true; }),
       "sandbox.package_requires_tap needs a requester-bound session"},
      {"tap with requester",
       with(sandbox,
            [](auto& a) {
              // The two flags are set together because package_requires_tap is refused without
              // requester_bound; the row before this one sets the first alone.
              a.sandbox->package_requires_tap = true;
              a.sandbox->requester_bound = true;
            }),
       ""},
      {"timings", with(sandbox, [](auto& a) { a.timings.lease_timeout_seconds = 0; }),
       "lease and heartbeat intervals must be positive"},
  };
  testkit::checkRows(Assignment{}, rows, testkit::validateRecord);
}

// Covers where the list of enforced commands comes from: a non-empty required_commands decides it,
// and otherwise the execution profile does. These readers are called without validating the record
// first.
TEST(Assignment, RequiredCommandReaders) {
  auto probe = testkit::probeAssignment();
  // The probe has neither source. Its list is empty, and the source is still reported as
  // execution_profile, so that answer does not prove that a profile is present.
  EXPECT_TRUE(probe.EnforcedCommandIDs().empty());
  EXPECT_EQ(probe.RequiredCommandSource(), "execution_profile");

  auto explicitIDs = fixtures::codingAssignment();
  // With the profile gone, the IDs can come from required_commands alone.
  explicitIDs.execution_profile.reset();
  // Out of order and with a repeat, which validation would refuse; the reader answers with lint,
  // test, sorted and without the duplicate.
  explicitIDs.required_commands = {"test", "lint", "test"};
  EXPECT_EQ(explicitIDs.EnforcedCommandIDs(), (std::vector<std::string>{"lint", "test"}));
  EXPECT_EQ(explicitIDs.RequiredCommandSource(), "delivery_policy");

  auto fromProfile = fixtures::codingAssignment();
  // The profile's commands are filtered by their required flag, so clearing it on the second one
  // leaves lint.
  fromProfile.execution_profile->commands[1].required = false;
  EXPECT_EQ(fromProfile.EnforcedCommandIDs(), std::vector<std::string>{"lint"});
  EXPECT_EQ(fromProfile.RequiredCommandSource(), "execution_profile");
  // The explicit list replaces the profile's and is not merged with it: lint is still marked
  // required there, yet test is the whole answer.
  fromProfile.required_commands = {"test"};
  EXPECT_EQ(fromProfile.EnforcedCommandIDs(), std::vector<std::string>{"test"});
}

// found and claimable have to be equal, and an assignment has to be present exactly when both are
// true. A claimed assignment is then validated itself, and its error comes through without a
// prefix.
TEST(ExecutionClaimNext, AnswerShapes) {
  using runnerprotocol::ExecutionClaimNextOutput;
  // Broken in one field, so the row that uses it shows that the response looks inside the
  // assignment and does not stop at its presence.
  auto invalid = fixtures::codingAssignment();
  invalid.base_oid.clear();
  const struct {
    const char* name;
    ExecutionClaimNextOutput answer;
    std::string want;
  } cases[] = {
      {"no work", {.found = false, .claimable = false}, ""},
      {"claimed", {.found = true, .claimable = true, .assignment = fixtures::codingAssignment()}, ""},
      {"disagree", {.found = false, .claimable = true}, "found and claimable must agree"},
      {"claimed without assignment", {.found = true, .claimable = true}, "claimed response requires assignment"},
      {"claimed invalid assignment", {.found = true, .claimable = true, .assignment = invalid}, "base_oid is required"},
      {"no work with assignment",
       {.found = false, .claimable = false, .assignment = testkit::probeAssignment()},
       "no-work response cannot contain assignment"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(c.answer.Validate()), c.want) << c.name;
  }
}

}  // namespace
