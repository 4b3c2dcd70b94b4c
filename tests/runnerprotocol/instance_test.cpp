/*
 * Checks the messages a runner instance uses to register, send heartbeats and drain. Registration
 * rules are tested as a table of edits to one valid input with the exact error text expected,
 * empty when the input is accepted. The remaining tests pin the encoded JSON, including which
 * unset fields are left out, and the strict decoding of answers.
 */
#include "runnerprotocol/instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/table.h"

namespace {

using runnerprotocol::InstanceRegisterInput;

// Starting point of the table and also the source of the JSON text expected in
// KeysInOrderWithOmissions, so a change here must be repeated there.
InstanceRegisterInput registration() {
  return {
      .runner_group_uuid = "group-1",
      .executor_key = "executor-1",
      .protocol_version = "v2",
      .software_version = "0.1.0",
      .capabilities = {"os-linux", "arch-amd64"},
      .max_concurrency = 4,
  };
}

// Concurrency and the number of capabilities both run from 1 to 64 inclusive. Capabilities are
// counted but not compared with each other: 64 copies of "c" pass. A group of one blank passes
// too, since the rule asks just for a text that is not empty.
TEST(InstanceRegisterInput, RulesInOrder) {
  const std::vector<testkit::Row<InstanceRegisterInput>> rows = {
      {"fixture", [](auto&) {}, ""},
      {"blank group is a value", [](auto& r) { r.runner_group_uuid = " "; }, ""},
      {"no group", [](auto& r) { r.runner_group_uuid.clear(); }, "runner_group_uuid and executor_key are required"},
      {"no executor", [](auto& r) { r.executor_key.clear(); }, "runner_group_uuid and executor_key are required"},
      {"protocol", [](auto& r) { r.protocol_version = "v1"; }, "unsupported protocol_version \"v1\""},
      {"software version", [](auto& r) { r.software_version.clear(); }, "software_version is required"},
      {"concurrency 0", [](auto& r) { r.max_concurrency = 0; }, "max_concurrency must be between 1 and 64"},
      {"concurrency 64", [](auto& r) { r.max_concurrency = 64; }, ""},
      {"concurrency 65", [](auto& r) { r.max_concurrency = 65; }, "max_concurrency must be between 1 and 64"},
      {"no capabilities", [](auto& r) { r.capabilities.clear(); }, "capabilities must contain between 1 and 64 values"},
      {"64 capabilities", [](auto& r) { r.capabilities.assign(64, "c"); }, ""},
      {"65 capabilities", [](auto& r) { r.capabilities.assign(65, "c"); },
       "capabilities must contain between 1 and 64 values"},
  };
  testkit::checkRows(registration(), rows, [](const auto& r) { return r.Validate(); });
}

TEST(InstanceRecords, KeysInOrderWithOmissions) {
  EXPECT_EQ(base::json::encode(registration()).value(),
            R"({"runner_group_uuid":"group-1","executor_key":"executor-1","protocol_version":"v2",)"
            R"("software_version":"0.1.0","capabilities":["os-linux","arch-amd64"],"max_concurrency":4})");

  // max_concurrency and requested_status stay unset here and their keys are missing from the JSON.
  runnerprotocol::InstanceHeartbeatInput heartbeat{
      .runner_instance_uuid = "instance-1", .control_token = "t", .protocol_version = "v2"};
  EXPECT_EQ(base::json::encode(heartbeat).value(),
            R"({"runner_instance_uuid":"instance-1","control_token":"t","protocol_version":"v2"})");
  // The status is set before the concurrency, yet max_concurrency is written first: the key order
  // comes from the record and not from the assignments.
  heartbeat.requested_status = "idle";
  heartbeat.max_concurrency = 2;
  EXPECT_EQ(base::json::encode(heartbeat).value(),
            R"({"runner_instance_uuid":"instance-1","control_token":"t","protocol_version":"v2",)"
            R"("max_concurrency":2,"requested_status":"idle"})");

  EXPECT_EQ(base::json::encode(runnerprotocol::InstanceDrainInput{.runner_instance_uuid = "i"}).value(),
            R"({"runner_instance_uuid":"i"})");
}

TEST(InstanceRecords, HeartbeatAnswerCarriesRetryRequests) {
  auto answer = base::json::decodeStrict<runnerprotocol::InstanceHeartbeatOutput>(
      R"({"runner_group_uuid":"g","runner_instance_uuid":"i","instance_status":"idle","protocol_version":"v2",)"
      R"("software_version":"1","capabilities":["os-linux"],"max_concurrency":1,"heartbeat_interval_seconds":30,)"
      R"("lease_timeout_seconds":90,"drain":true,"retry_requests":[{"request_uuid":"r","runner_execution_uuid":"e",)"
      R"("workspace_lease_uuid":"l","blocker_code":"tests_failed"}]})");
  // Stops the test before the answer is dereferenced, and prints the decoder's error.
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_TRUE(answer->drain);
  // Must be an ASSERT, because the next line indexes the first element.
  ASSERT_EQ(answer->retry_requests.size(), 1u);
  EXPECT_EQ(answer->retry_requests[0].blocker_code, "tests_failed");

  // A key the record does not know fails the whole decode, and the error names it. So a new field
  // in an answer has to be added to the record before it can be received.
  auto unknown = base::json::decodeStrict<runnerprotocol::InstanceRegisterOutput>(R"({"drain":false,"extra":1})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "json: unknown field \"extra\"");
}

}  // namespace
