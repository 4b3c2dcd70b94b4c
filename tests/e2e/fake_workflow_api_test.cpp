// The fake workflow API run as its own process answers the built binary's
// kind of client and records what it was sent.
#include <gtest/gtest.h>
#include <signal.h>

#include "testkit/background.h"
#include "testkit/testkit.h"
#include "workflowapi/client.h"

namespace {

using namespace std::chrono_literals;

TEST(FakeWorkflowAPIProcess, ServesTheScriptAndRecordsStarts) {
  testkit::TempDir dir;
  testkit::writeFile(dir.join("script.json"),
                     R"({"t.ok":{"states":[{"state_name":"completed","state_data":{"n":1}}]},)"
                     R"("t.refused":{"start_statuses":[404]}})");
  testkit::BackgroundProcess fake({QS_FAKE_WORKFLOW_API_PATH, "--script", dir.join("script.json"), "--record",
                                   dir.join("starts.jsonl")},
                                  testkit::environmentWith({}));
  auto url = fake.readLine(10s);
  ASSERT_TRUE(url);
  auto client = workflowapi::Client::NewClient(*url, "tok");
  auto ctx = base::Context::withTimeout(base::Context::background(), 10s);
  auto ok = client.RunWorkflow(ctx, {.workflow_type = "t.ok", .initial_data = {{"a", 1}}});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->data().at("n"), 1);
  EXPECT_FALSE(client.StartWorkflow(ctx, {.workflow_type = "t.refused"}));
  fake.signal(SIGTERM);
  EXPECT_EQ(fake.wait(10s), 0);
  EXPECT_EQ(testkit::readFile(dir.join("starts.jsonl")),
            "{\"workflow_type\":\"t.ok\",\"initial_data\":{\"a\":1},\"triggered_by\":\"sabrel\",\"bearer_token\":\"tok\"}\n"
            "{\"workflow_type\":\"t.refused\",\"initial_data\":null,\"triggered_by\":\"sabrel\",\"bearer_token\":\"tok\"}\n");
}

}  // namespace
