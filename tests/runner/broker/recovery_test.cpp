// Recovery at start: every in-flight assignment resumes from its stored
// phase with the heartbeats that phase still owes and ends with exactly one
// completion; rows the control plane no longer knows or that changed stop
// the start; acknowledged work is cleaned up unless it is dirty or waits for
// a safe retry.
#include <filesystem>

#include "runner/broker/pipeline_fixture.h"
#include "runner/integration/snapshot.h"

namespace {

using namespace brokertest;
namespace fs = std::filesystem;

class RecoveryTest : public PipelineFixture {
 public:
  // A stored assignment left at phase by a killed runner, as the control
  // plane still knows it.
  rp::Assignment storeInFlight(const std::string& phase) {
    auto a = assignment();
    a.worktree_uuid = "worktree-1";
    EXPECT_TRUE(store->saveClaim(ctx(), a));
    if (phase != "claimed") {
      EXPECT_TRUE(store->updateAssignment(ctx(), "execution-1", {.Phase = phase, .CleanupState = "retained"}));
      // Provisioning already queued the first observation.
      EXPECT_TRUE(store->queueObservation(ctx(), "execution-1",
                                          {.work_uuid = "work-1",
                                           .ref_name = a.branch_ref,
                                           .base_oid = baseOID,
                                           .head_oid = baseOID,
                                           .source = "sabrel"}));
    }
    return a;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& phase : control->executionPhases()) {
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }
};

TEST_F(RecoveryTest, EachStoredPhaseResumesWithTheHeartbeatsItStillOwes) {
  struct Case {
    std::string phase;
    std::vector<std::string> wantPhases;
    size_t wantRuns;
  };
  const Case cases[] = {
      {"claimed", {"preparing", "ready", "running", "verifying"}, 1},
      {"preparing", {"preparing", "ready", "running", "verifying"}, 1},
      {"ready", {"ready", "running", "verifying"}, 1},
      {"running", {"running", "verifying"}, 1},
      {"verifying", {"verifying"}, 0},
  };
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    const auto a = storeInFlight(c.phase);
    control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = a});
    auto b = pipelineBroker(runtimeOptions());
    auto init = b->Initialize(ctx());
    ASSERT_TRUE(init) << c.phase << ": " << init.error().text();
    EXPECT_EQ(phases(), c.wantPhases) << c.phase;
    EXPECT_EQ(launcher->requests().size(), c.wantRuns) << c.phase;
    EXPECT_EQ(outcomes(), std::vector<std::string>{"completed "}) << c.phase;
    EXPECT_EQ(control->observations().size(), 2u) << c.phase;
    EXPECT_EQ(row().Phase, "completed") << c.phase;
    ASSERT_EQ(control->assignmentReads().size(), 1u) << c.phase;
    EXPECT_EQ(control->assignmentReads()[0].runner_execution_uuid, "execution-1") << c.phase;
  }
}

TEST_F(RecoveryTest, AnAssignmentTheControlPlaneNoLongerKnowsStopsTheStartAndKeepsItsPhase) {
  storeInFlight("running");
  auto b = pipelineBroker(runtimeOptions());
  auto init = b->Initialize(ctx());
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().text(), "ownership_lost: retained assignment is no longer owned by this runner");
  EXPECT_EQ(row().Phase, "running");
  EXPECT_EQ(row().LastErrorCode, "ownership_lost");
  EXPECT_EQ(loggedCount("runner recovery stopped at execution execution-1 (phase running): ownership_lost: retained "
                        "assignment is no longer owned by this runner"),
            1u);
  EXPECT_TRUE(launcher->requests().empty());
}

TEST_F(RecoveryTest, AFetchedAssignmentThatDiffersFromTheStoredOneStopsTheStart) {
  struct Case {
    const char* name;
    std::function<void(rp::Assignment&)> change;
    bool wantRecovered;
  };
  const Case cases[] = {
      {"lease", [](rp::Assignment& a) { a.workspace_lease_uuid = "lease-2"; }, false},
      {"branch", [](rp::Assignment& a) { a.branch_ref = "refs/heads/feature/two"; }, false},
      {"organisation", [](rp::Assignment& a) { a.organization_uuid = "org-2"; }, false},
      {"base in upper case",
       [](rp::Assignment& a) {
         for (auto& ch : a.base_oid) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       true},
      {"runner group", [](rp::Assignment& a) { a.runner_group_uuid = "group-2"; }, true},
  };
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    auto fetched = storeInFlight("verifying");
    c.change(fetched);
    control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = fetched});
    auto b = pipelineBroker(runtimeOptions());
    auto init = b->Initialize(ctx());
    if (c.wantRecovered) {
      EXPECT_TRUE(init) << c.name;
      continue;
    }
    ASSERT_FALSE(init) << c.name;
    EXPECT_EQ(init.error().text(), "recovery_ownership_mismatch: recovered assignment does not match durable ownership")
        << c.name;
    EXPECT_EQ(row().Phase, "verifying") << c.name;
  }
}

TEST_F(RecoveryTest, AResumedAssignmentThatEndsBlockedStopsTheStartWithItsReportDelivered) {
  const auto a = storeInFlight("ready");
  control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = a});
  issuer->error = runner::newDiagnostic("runtime_token_unavailable", "core API is down");
  auto b = pipelineBroker(runtimeOptions());
  auto init = b->Initialize(ctx());
  ASSERT_FALSE(init);
  EXPECT_EQ(runner::diagnosticCode(init.error()), "runtime_token_unavailable");
  EXPECT_EQ(outcomes(), std::vector<std::string>{"blocked runtime_token_unavailable"});
  EXPECT_TRUE(row().TerminalAcknowledged);
}

TEST_F(RecoveryTest, AcknowledgedWorkIsCleanedUnlessDirtyOrWaitingForARetry) {
  // Two finished probes with retained worktrees.
  auto b = started(runtimeOptions());
  scriptClaim(assignment("execution-1", "work-1"));
  scriptClaim(assignment("execution-2", "work-2"));
  ASSERT_TRUE(b->claimTick(ctx()));
  ASSERT_TRUE(b->claimTick(ctx()));
  const std::string dirty = row("execution-1").WorktreePath;
  const std::string waiting = row("execution-2").WorktreePath;
  testkit::writeFile(dirty + "/notes.txt", "keep me\n");
  ASSERT_TRUE(store->updateAssignment(ctx(), "execution-2", {.Phase = "completed", .CleanupState = "retry_pending"}));

  auto next = started(runtimeOptions());
  EXPECT_EQ(row("execution-1").CleanupState, "retained");
  EXPECT_EQ(row("execution-2").CleanupState, "retry_pending");
  EXPECT_TRUE(fs::exists(dirty + "/notes.txt"));
  EXPECT_TRUE(fs::exists(waiting));
  size_t warnings = 0;
  for (const auto& m : logged()) {
    if (m.starts_with("runner cleanup retained: cleanup_retained_dirty: ")) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(RecoveryTest, ACleanedAssignmentTakesItsIntegrationSnapshotsAlong) {
  auto b = started(runtimeOptions());
  scriptClaim(assignment("execution-1", "work-1"));
  ASSERT_TRUE(b->claimTick(ctx()));
  // What a finalisation that ran out of retries left behind.
  auto snapshots = runner::integration::IntegrationSnapshotter::create(worktreeRoot());
  ASSERT_TRUE(snapshots) << snapshots.error().text();
  const std::string kept = worktreeRoot() + "/integration-snapshots/execution-1/api-smoke";
  const std::string other = worktreeRoot() + "/integration-snapshots/execution-2/api-smoke";
  fs::create_directories(kept);
  fs::create_directories(other);

  auto options = runtimeOptions();
  options.push_back(runner::broker::WithIntegrationTests(*snapshots));
  auto next = started(std::move(options));
  EXPECT_EQ(row("execution-1").CleanupState, "cleaned");
  EXPECT_FALSE(fs::exists(worktreeRoot() + "/integration-snapshots/execution-1"));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
