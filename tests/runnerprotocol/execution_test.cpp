/*
 * Pins down the JSON that execution records turn into: which keys are dropped when unset, which
 * are written even when empty, and in what order they appear. Small records are built in place and
 * compared with a whole string, so reordering fields breaks a test just as a changed value does.
 * The larger assignment comes from fixtures.h and is encoded, strictly decoded, validated and
 * encoded again. The tests share no mutable state and can run in any order.
 */
#include "runnerprotocol/execution.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "testkit/table.h"

namespace {

TEST(ExecutionRecords, OptionalCountsAreWrittenWhenKnownEvenIfZero) {
  runnerprotocol::GitObservationInput observation{
      .work_uuid = "work-1",
      .sequence = 3,
      .idempotency_key = "work-1:3",
      .ref_name = "refs/heads/feature/one",
      .source = std::string(runnerprotocol::kGitObservationSource),
  };
  // dirty was never set yet is written as false, while the three unset optional fields leave no
  // key at all.
  EXPECT_EQ(base::json::encode(observation).value(),
            R"({"work_uuid":"work-1","sequence":3,"idempotency_key":"work-1:3","ref_name":"refs/heads/feature/one",)"
            R"("dirty":false,"source":"sabrel"})");
  // Zero and false are chosen because an encoder testing for truth, not for presence, would drop
  // them.
  observation.ahead_count = 0;
  observation.behind_count = 2;
  observation.head_contains_base = false;
  EXPECT_EQ(base::json::encode(observation).value(),
            R"({"work_uuid":"work-1","sequence":3,"idempotency_key":"work-1:3","ref_name":"refs/heads/feature/one",)"
            R"("dirty":false,"ahead_count":0,"behind_count":2,"head_contains_base":false,"source":"sabrel"})");

  auto decoded = base::json::decodeStrict<runnerprotocol::GitObservationInput>(base::json::encode(observation).value());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  // An empty optional does not equal 0 or false, so these checks also prove the values came back
  // present.
  EXPECT_EQ(decoded->ahead_count, 0);
  EXPECT_EQ(decoded->head_contains_base, false);
}

TEST(ExecutionRecords, RetryRejectLeavesOutOnlyAnEmptyWorktree) {
  const runnerprotocol::ExecutionRetryReadyInput ready{.request_uuid = "r"};
  EXPECT_EQ(base::json::encode(ready).value(),
            R"({"request_uuid":"r","runner_instance_uuid":"","runner_execution_uuid":"","workspace_lease_uuid":"",)"
            R"("worktree_uuid":"","control_token":""})");
  // Same input as above, but here the worktree key disappears while the other empty strings stay.
  const runnerprotocol::ExecutionRetryRejectInput reject{.request_uuid = "r"};
  EXPECT_EQ(base::json::encode(reject).value(),
            R"({"request_uuid":"r","runner_instance_uuid":"","runner_execution_uuid":"","workspace_lease_uuid":"",)"
            R"("failure_code":"","failure_summary":"","control_token":""})");
}

TEST(ExecutionRecords, CompletionCarriesEvidenceOnlyWhenGiven) {
  runnerprotocol::ExecutionCompleteInput completion{
      .runner_instance_uuid = "i", .runner_execution_uuid = "e", .workspace_lease_uuid = "l", .outcome = "completed"};
  EXPECT_EQ(base::json::encode(completion).value(),
            R"({"runner_instance_uuid":"i","runner_execution_uuid":"e","workspace_lease_uuid":"l",)"
            R"("outcome":"completed"})");
  // One entry is enough to make the list appear; inside it, the unset strings are still written as
  // empty.
  completion.validation_evidence.push_back({.command_id = "lint", .exit_code = 0, .passed = true});
  EXPECT_EQ(base::json::encode(completion).value(),
            R"({"runner_instance_uuid":"i","runner_execution_uuid":"e","workspace_lease_uuid":"l",)"
            R"("outcome":"completed","validation_evidence":[{"profile_digest":"","command_catalog_digest":"",)"
            R"("command_id":"lint","command_digest":"","head_oid":"","exit_code":0,"passed":true}]})");
}

TEST(ExecutionRecords, AssignmentSurvivesAStoreRoundTrip) {
  auto assignment = fixtures::codingAssignment();
  assignment.required_commands = {"lint"};
  const std::string json = base::json::encode(assignment).value();
  // Keys left out when empty stay out; the empty integration test list stays [].
  EXPECT_EQ(json.find("\"head_oid\""), std::string::npos);
  EXPECT_EQ(json.find("\"sandbox\""), std::string::npos);
  EXPECT_NE(json.find("\"integration_tests\":[]"), std::string::npos);
  auto decoded = base::json::decodeStrict<runnerprotocol::Assignment>(json);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(testkit::errorText(decoded->Validate()), "");
  // Comparing the text again catches a value that decoding lost or altered without reporting an
  // error.
  EXPECT_EQ(base::json::encode(*decoded).value(), json);

  // An absent integration test list is written as null and refused.
  auto noTests = fixtures::prebuiltProfile();
  // reset() removes the list itself, whereas the fixture's present but empty list encodes as [].
  noTests.integration_tests.reset();
  EXPECT_NE(base::json::encode(noTests).value().find("\"integration_tests\":null"), std::string::npos);
}

TEST(ExecutionRecords, StrictDecodingRefusesUnknownNestedKeys) {
  // The stray key sits two levels down, inside assignment.timings, so strictness has to reach
  // nested records.
  auto heartbeat = base::json::decodeStrict<runnerprotocol::ExecutionHeartbeatOutput>(
      R"({"assignment":{"timings":{"heartbeat_interval_seconds":1,"lease":2}},"phase":"running","heartbeat_at":"x"})");
  ASSERT_FALSE(heartbeat.has_value());
  // The message gives only the key, not the path to it.
  EXPECT_EQ(heartbeat.error().text(), "json: unknown field \"lease\"");
}

}  // namespace
