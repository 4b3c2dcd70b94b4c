// The broker over the real control-plane adapter and the loopback workflow
// API: what a runner sends on the wire from start to shutdown.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fakes/workflow_api.h"
#include "runner/broker/broker.h"
#include "runner/broker/broker_fixture.h"
#include "testkit/manual_clock.h"

namespace {

using namespace brokertest;
using fakes::Json;
using fakes::WorkflowScript;

class BrokerWorkflowTest : public BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    api_ = std::make_unique<fakes::FakeWorkflowAPI>();
    api_->setMe({{"principal_type", "agent"},
                 {"user_uuid", "user-1"},
                 {"agent_uuid", "agent-1"},
                 {"organization_uuid", "org-1"}});
    const Json instance = {{"runner_group_uuid", "group-1"},  {"runner_instance_uuid", "instance-1"},
                           {"instance_status", "active"},     {"protocol_version", "v2"},
                           {"control_token", kToken},         {"heartbeat_interval_seconds", 0}};
    api_->script("runner.instance-register", WorkflowScript::completed(instance));
    api_->script("runner.instance-heartbeat", WorkflowScript::completed(instance));
    api_->script("runner.instance-drain", WorkflowScript::completed(instance));
    adapter_ = std::make_shared<runner::controlplane::WorkflowControlPlane>(
        runner::controlplane::wrapWorkflowClient(workflowapi::Client::NewClient(api_->url(), "api-key")));
  }

  // A broker on a clock that its waits move at once; atWait runs at each of
  // them, on the serve's thread.
  std::unique_ptr<runner::broker::Broker> serveable(std::function<void(const base::Context&)> atWait) {
    auto cfg = config();
    cfg.ClaimInterval = 20ms;
    cfg.MaxClaimInterval = 40ms;
    cfg.HeartbeatInterval = 50ms;
    cfg.ShutdownTimeout = 3s;
    auto clock = std::make_shared<testkit::ManualClock>();
    clock->onSleep([atWait = std::move(atWait)](const base::Context& c, base::Duration) { atWait(c); });
    auto b = runner::broker::NewBroker(adapter_, store, registry, worktrees, cfg,
                                       {runner::broker::WithTimeSource(clock)});
    EXPECT_TRUE(b) << b.error().text();
    return b ? std::move(*b) : nullptr;
  }

  std::unique_ptr<fakes::FakeWorkflowAPI> api_;
  std::shared_ptr<runner::controlplane::WorkflowControlPlane> adapter_;
};

TEST_F(BrokerWorkflowTest, RegistersBeatsAndDrainsOnTheWire) {
  const auto serveCtx = base::Context::withCancel(base::Context::background());
  auto b = serveable([&](const base::Context&) {
    if (api_->starts("runner.instance-heartbeat").size() >= 2) serveCtx.cancel();
  });
  ASSERT_TRUE(b);
  auto served = b->Serve(serveCtx);
  ASSERT_TRUE(served) << served.error().text();
  ASSERT_EQ(api_->starts("runner.instance-heartbeat").size(), 2u);

  auto registers = api_->starts("runner.instance-register");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].initialData,
            Json({{"capabilities", {"arch-amd64", "workspace-probe-v1"}},
                  {"executor_key", executorKey},
                  {"max_concurrency", 2},
                  {"protocol_version", "v2"},
                  {"runner_group_uuid", "group-1"},
                  {"software_version", "1.2.3"}}));
  auto beat = api_->starts("runner.instance-heartbeat")[0].initialData;
  EXPECT_EQ(beat["control_token"], kToken);
  EXPECT_EQ(beat["requested_status"], "idle");
  auto drains = api_->starts("runner.instance-drain");
  ASSERT_EQ(drains.size(), 1u);
  EXPECT_EQ(drains[0].initialData, Json({{"drain_reason", "local shutdown"}, {"runner_instance_uuid", "instance-1"}}));
  EXPECT_EQ(meta().DrainReason, "local shutdown");
}

TEST_F(BrokerWorkflowTest, StopsWithinItsBoundWhenTheAPIIsGone) {
  // Each wait gives the test a moment of real time: the API's server stops
  // only once the serve's kept-alive connection is used or closed.
  auto b = serveable([](const base::Context& c) { (void)c.sleep(1ms); });
  ASSERT_TRUE(b);
  auto serveCtx = base::Context::withCancel(base::Context::background());
  base::Result<> served;
  std::thread serve([&] { served = b->Serve(serveCtx); });
  ASSERT_TRUE(api_->waitForStarts("runner.instance-heartbeat", 1, 10s));
  // A refused connection ends each call at once; the shutdown bound itself
  // is shown against a control plane that hangs (BrokerLoopTest).
  api_.reset();
  serveCtx.cancel();
  serve.join();
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_TRUE(meta().DrainRequested);
  EXPECT_EQ(meta().DrainReason, "local shutdown");
  EXPECT_EQ(meta().ControlToken, kToken);
}

}  // namespace
