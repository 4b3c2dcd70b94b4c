// What the broker does for a sandbox execution: the services it hands the
// sandbox runtime, and the report of one resumed where no sandbox runs.
#include "runner/broker/pipeline_fixture.h"
#include "runner/diagnostics.h"
#include "runnerprotocol/fixtures.h"

namespace {

using namespace brokertest;

// Calls the broker's services in the order a run would.
class ScriptedSandbox : public runner::interfaces::SandboxRuntime {
 public:
  // Must be set before a claim runs: calling an empty std::function throws. Tests capture their
  // locals by reference, so those have to outlive the broker's use of the script.
  std::function<base::Result<>(const base::Context&, const rp::Assignment&, runner::interfaces::SandboxBrokerServices&)>
      script;
  // What the script returns is the result of the whole run, so a script can end in success, a
  // reported failure or a dropped lease.
  base::Result<> Execute(const base::Context& ctx, std::string_view, const rp::Assignment& a,
                         runner::interfaces::SandboxBrokerServices& broker) override {
    return script(ctx, a, broker);
  }
};

class SandboxExecutionTest : public PipelineFixture {
 public:
  rp::Assignment sandbox() const {
    auto a = fixtures::sandboxAssignment();
    a.worktree_uuid = "echo";
    return a;
  }
};

TEST_F(SandboxExecutionTest, TheBrokerHeartbeatsStoresAndCompletesForTheSandbox) {
  auto runtime = std::make_shared<ScriptedSandbox>();
  // Forty characters, the length of a full SHA-1 commit id, and easy to recognise wherever it
  // turns up or stays out.
  const std::string head(40, 'a');
  runtime->script = [&](const base::Context& ctx, const rp::Assignment& a,
                        runner::interfaces::SandboxBrokerServices& b) -> base::Result<> {
    EXPECT_EQ(b.instanceUUID(), "instance-1");
    EXPECT_NE(b.launcher(), nullptr);
    EXPECT_NE(b.tokenIssuer(), nullptr);
    // TRY returns at the first error, so a beat or store that fails keeps the script from
    // completing. The flush comes last because it has to find the completion that was queued
    // before it.
    TRY(b.heartbeat(ctx, "running", a));
    TRY(b.storePhase(ctx, a, "running", head));
    TRY(b.complete(ctx, a, head));
    return b.flushOutbox(ctx);
  };
  auto options = runtimeOptions();
  options.push_back(runner::broker::WithSandboxRuntime(runtime));
  auto b = started(std::move(options));
  scriptClaim(sandbox());
  EXPECT_TRUE(b->claimTick(ctx()));
  const auto beats = control->executionHeartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].phase, "running");
  // A sandbox execution reports neither lease nor head, in the beat as in the completion, although
  // the script passes the head to both storePhase and complete. The head stays in the local row.
  EXPECT_EQ(beats[0].workspace_lease_uuid, "");
  EXPECT_EQ(beats[0].head_oid, "");
  ASSERT_EQ(control->completions().size(), 1u);
  const auto completion = control->completions()[0];
  EXPECT_EQ(completion.outcome, "completed");
  EXPECT_EQ(completion.head_oid, "");
  EXPECT_EQ(completion.runner_instance_uuid, "instance-1");
  EXPECT_EQ(row().Phase, "completed");
  EXPECT_EQ(row().HeadOID, head);
  EXPECT_EQ(row().CleanupState, "retained");
}

TEST_F(SandboxExecutionTest, FailuresAreReportedAndALostLeaseIsDropped) {
  auto runtime = std::make_shared<ScriptedSandbox>();
  // The script reads this flag by reference, so one runtime serves both halves of the test: first
  // a reported failure, then a dropped lease.
  bool dropping = false;
  runtime->script = [&](const base::Context& ctx, const rp::Assignment& a,
                        runner::interfaces::SandboxBrokerServices& b) -> base::Result<> {
    // Both the code and the wording make this a lost lease: other "control_plane_rejected" errors,
    // such as a paused execution, do not end an assignment.
    const base::Error refusal = runner::newDiagnostic(
        "control_plane_rejected", "control-plane workflow failed: workspace lease is already terminal");
    EXPECT_TRUE(b.leaseLost(refusal));
    if (dropping) return b.dropLost(ctx, a, refusal, runner::interfaces::kLeaseTerminalCode);
    // fail sends a completion with the error's code, while dropLost closes the row and reports
    // nothing, since the lease is no longer this runner's.
    return b.fail(ctx,
                  runner::newDiagnostic("sandbox_source_unavailable", "the sandbox upload could not be downloaded"), a);
  };
  auto options = runtimeOptions();
  options.push_back(runner::broker::WithSandboxRuntime(runtime));
  auto b = started(std::move(options));
  scriptClaim(sandbox());
  (void)b->claimTick(ctx());  // the failed run is the tick's error
  EXPECT_EQ(outcomes(), std::vector<std::string>{"failed sandbox_source_unavailable"});
  EXPECT_EQ(row().Phase, "failed");

  reset();
  resetPipeline();
  dropping = true;
  auto again = runtimeOptions();
  again.push_back(runner::broker::WithSandboxRuntime(runtime));
  auto next = started(std::move(again));
  scriptClaim(sandbox());
  // Dropping a lost lease counts as work done, unlike the failed run above, whose error becomes
  // the tick's.
  EXPECT_TRUE(next->claimTick(ctx()));
  EXPECT_TRUE(control->completions().empty());
  EXPECT_EQ(row().Phase, "abandoned");
  EXPECT_EQ(row().LastErrorCode, "workspace_lease_terminal");
}

TEST_F(SandboxExecutionTest, AResumedSandboxWithoutASandboxRuntimeIsReportedOnce) {
  auto a = sandbox();
  a.worktree_uuid = ownWorktree();
  // The store holds a row as an interrupted run leaves it, written before any broker exists.
  // Initialize therefore finds it and tries to resume it.
  ASSERT_TRUE(store->saveClaim(ctx(), a));
  ASSERT_TRUE(store->updateAssignment(ctx(), "execution-1", {.Phase = "running", .CleanupState = "retained"}));
  control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = a});
  // runtimeOptions adds no sandbox runtime, so the resumed execution cannot run here and is failed
  // instead.
  auto b = pipelineBroker(runtimeOptions());
  // The start goes on; the failure is reported once.
  ASSERT_TRUE(b->Initialize(ctx()));
  EXPECT_EQ(outcomes(), std::vector<std::string>{"failed sandbox_unavailable"});
  EXPECT_EQ(row().Phase, "failed");
  // A second broker on the same store finds the row already failed, so it has nothing to resume
  // and the list of outcomes does not grow.
  auto next = pipelineBroker(runtimeOptions());
  EXPECT_TRUE(next->Initialize(ctx()));
  EXPECT_EQ(outcomes(), std::vector<std::string>{"failed sandbox_unavailable"});
}

}  // namespace
