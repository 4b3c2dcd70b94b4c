// Recovery at start: every in-flight assignment resumes from its stored
// phase with the heartbeats that phase still owes and ends with exactly one
// completion; rows the control plane no longer knows or that changed are
// settled without stopping the start; acknowledged work is cleaned up unless
// it is dirty or waits for a safe retry.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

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
    a.worktree_uuid = ownWorktree();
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

// No row can hold up the start for good: one the control plane no longer
// gives this runner (unknown, or changed underneath) is settled locally and
// the next row still resumes.
TEST_F(RecoveryTest, ARowTheControlPlaneNoLongerGivesThisRunnerIsSettledAndTheStartGoesOn) {
  struct Case {
    const char* name;
    std::optional<std::function<void(rp::Assignment&)>> change;  // none: not found
    std::string wantCode;
  };
  const Case cases[] = {
      {"unknown", std::nullopt, "ownership_lost"},
      {"lease", [](rp::Assignment& a) { a.workspace_lease_uuid = "lease-2"; }, "recovery_ownership_mismatch"},
      {"branch", [](rp::Assignment& a) { a.branch_ref = "refs/heads/feature/two"; }, "recovery_ownership_mismatch"},
      {"organisation", [](rp::Assignment& a) { a.organization_uuid = "org-2"; }, "recovery_ownership_mismatch"},
  };
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    auto fetched = storeInFlight("running");
    // A second in-flight row behind it, which the control plane still gives us.
    auto other = assignment("execution-2", "work-2");
    other.worktree_uuid = ownWorktree("worktree-2");
    ASSERT_TRUE(store->saveClaim(ctx(), other));
    if (c.change) {
      (*c.change)(fetched);
      control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = fetched});
    } else {
      control->assignmentReplies.push_back(rp::AssignmentGetOutput{});
    }
    control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = other});
    auto b = pipelineBroker(runtimeOptions());
    auto init = b->Initialize(ctx());
    ASSERT_TRUE(init) << c.name << ": " << init.error().text();
    EXPECT_EQ(row().Phase, "abandoned") << c.name;
    EXPECT_EQ(row().LastErrorCode, c.wantCode) << c.name;
    EXPECT_TRUE(row().TerminalAcknowledged) << c.name;
    EXPECT_EQ(row("execution-2").Phase, "completed") << c.name;
    EXPECT_EQ(launcher->requests().size(), 1u) << c.name;
    size_t warned = 0;
    for (const auto& m : logged()) {
      if (m.starts_with("runner settled execution execution-1 (phase running) as abandoned: " + c.wantCode)) ++warned;
    }
    EXPECT_EQ(warned, 1u) << c.name;
    // The next start finds nothing left to do for it.
    auto listed = store->recoverableAssignments(ctx());
    ASSERT_TRUE(listed);
    for (const auto& a : *listed) {
      EXPECT_NE(a.Assignment.runner_execution_uuid, "execution-1") << c.name << ": still listed";
    }
  }
}

TEST_F(RecoveryTest, AFetchedAssignmentThatDiffersOnlyInLetterCaseOrGroupResumes) {
  for (const auto& change : std::vector<std::function<void(rp::Assignment&)>>{
           [](rp::Assignment& a) {
             for (auto& ch : a.base_oid) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
           },
           [](rp::Assignment& a) { a.runner_group_uuid = "group-2"; }}) {
    reset();
    resetPipeline();
    auto fetched = storeInFlight("verifying");
    change(fetched);
    control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = fetched});
    auto b = pipelineBroker(runtimeOptions());
    ASSERT_TRUE(b->Initialize(ctx()));
    EXPECT_EQ(row().Phase, "completed");
  }
}

TEST_F(RecoveryTest, AResumedAssignmentThatEndsBlockedIsReportedAndTheStartGoesOn) {
  const auto a = storeInFlight("ready");
  control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = a});
  issuer->error = runner::newDiagnostic("runtime_token_unavailable", "core API is down");
  auto b = pipelineBroker(runtimeOptions());
  auto init = b->Initialize(ctx());
  ASSERT_TRUE(init) << init.error().text();
  EXPECT_EQ(outcomes(), std::vector<std::string>{"blocked runtime_token_unavailable"});
  EXPECT_TRUE(row().TerminalAcknowledged);
}

// A control plane that refuses old reports (here: the completion endpoint
// answers unavailable) does not stop the start; no new work is claimed
// until the queued completion goes out, and then claiming goes on.
TEST_F(RecoveryTest, AStartDoesNotWaitForTheControlPlaneToTakeOldReports) {
  const auto a = storeInFlight("verifying");
  control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = a});
  for (int i = 0; i < 3; ++i) control->completeReplies.push_back(base::fail(unavailable()));
  auto b = pipelineBroker(runtimeOptions());
  auto init = b->Initialize(ctx());
  ASSERT_TRUE(init) << init.error().text();
  EXPECT_EQ(row().Phase, "completed");
  EXPECT_FALSE(row().TerminalAcknowledged);

  scriptClaim(assignment("execution-2", "work-2"));
  bool claimed = false;
  for (int tick = 0; tick < 5 && !claimed; ++tick) {
    claimed = b->claimTick(ctx());
    if (!claimed) {
      EXPECT_TRUE(control->claims().empty()) << tick;
    }
  }
  EXPECT_TRUE(claimed);
  EXPECT_EQ(control->completes(), 5);  // three refused, then the old one and the new one
  EXPECT_EQ(row("execution-2").Phase, "completed");
  EXPECT_TRUE(row().TerminalAcknowledged);
  EXPECT_TRUE(row("execution-2").TerminalAcknowledged);
}

// A kill during `git worktree add`, or after it and before the marker, left
// a locked worktree without a marker (or only its locked registration) and
// the row "claimed" without a path: recovery removes that and prepares anew.
TEST_F(RecoveryTest, AnInterruptedPreparationIsDiscardedAndPreparedAgain) {
  for (const bool directoryLeft : {true, false}) {
    reset();
    resetPipeline();
    const auto a = storeInFlight("claimed");
    const std::string path = worktreeRoot() + "/" + a.worktree_uuid;
    fs::create_directories(worktreeRoot());
    repo->git({"worktree", "add", "-b", "feature/work-1", path, baseOID});
    repo->git({"worktree", "lock", "--reason", "initializing", path});
    if (!directoryLeft) fs::remove_all(path);
    control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = a});
    auto b = pipelineBroker(runtimeOptions());
    auto init = b->Initialize(ctx());
    ASSERT_TRUE(init) << init.error().text();
    EXPECT_EQ(outcomes(), std::vector<std::string>{"completed "}) << directoryLeft;
    EXPECT_EQ(row().WorktreePath, path) << directoryLeft;
    EXPECT_EQ(launcher->requests().size(), 1u) << directoryLeft;

    // Acknowledged and cleaned by the next start: nothing of it stays.
    auto next = started(runtimeOptions());
    EXPECT_EQ(row().CleanupState, "cleaned") << directoryLeft;
    EXPECT_FALSE(fs::exists(path)) << directoryLeft;
    EXPECT_EQ(repo->git({"worktree", "list", "--porcelain"}).find(a.worktree_uuid), std::string::npos) << directoryLeft;
  }
}

// Clean-up repeated after an interruption: the worktree removed before the
// row was updated counts as removed, and a late acknowledgement of the
// completion never brings the cleaned row back.
TEST_F(RecoveryTest, CleanupIsSafeToInterruptAndToRepeat) {
  auto b = started(runtimeOptions());
  scriptClaim(assignment("execution-1", "work-1"));
  ASSERT_TRUE(b->claimTick(ctx()));
  const auto done = row();
  ASSERT_TRUE(done.TerminalAcknowledged);
  repo->git({"worktree", "remove", done.WorktreePath});

  auto next = started(runtimeOptions());
  EXPECT_EQ(row().CleanupState, "cleaned");
  for (const auto& m : logged()) EXPECT_FALSE(m.starts_with("runner cleanup retained")) << m;

  ASSERT_TRUE(store->updateAssignment(
      ctx(), "execution-1", {.Phase = "completed", .CleanupState = "retained", .TerminalAcknowledged = true}));
  EXPECT_EQ(row().CleanupState, "cleaned");
}

// One outage of every try of the preparing heartbeat leaves the claim in
// flight; the next tick takes it up again instead of leaving it parked.
TEST_F(RecoveryTest, AnAssignmentHeldUpByAnOutageIsResumedOnALaterTick) {
  auto b = started(runtimeOptions());
  std::atomic<int> refusals{1};
  control->onExecutionHeartbeat = [&](const rp::ExecutionHeartbeatInput& beat) -> std::optional<base::Error> {
    if (beat.phase == "preparing" && refusals.fetch_sub(1) > 0) return unavailable();
    return std::nullopt;
  };
  scriptClaim(assignment("execution-1", "work-1"));
  b->claimTick(ctx());
  EXPECT_EQ(row().Phase, "claimed");

  control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = [&] {
                                                                 auto a = assignment("execution-1", "work-1");
                                                                 a.worktree_uuid = row().Assignment.worktree_uuid;
                                                                 return a;
                                                               }()});
  EXPECT_TRUE(b->claimTick(ctx()));
  EXPECT_EQ(row().Phase, "completed");
  EXPECT_EQ(outcomes(), std::vector<std::string>{"completed "});
}

// Recovery can take long (an agent run); the instance heartbeat goes on
// meanwhile.
TEST_F(RecoveryTest, InstanceHeartbeatsGoOnWhileRecoveryRuns) {
  const auto a = storeInFlight("ready");
  control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = a});
  launcher->run = [&](const base::Context& runCtx, const runner::interfaces::RuntimeLaunchRequest&) {
    // Ends once the instance was heard from during the run.
    while (control->heartbeats().empty() && !runCtx.done()) (void)runCtx.sleep(1ms);
    return runner::interfaces::RuntimeLaunchOutcome{.Result = {.Status = "completed"}, .Error = std::nullopt};
  };
  auto c = config();
  c.MaxConcurrency = 1;
  c.HeartbeatInterval = 1ms;
  auto b = pipelineBroker(runtimeOptions(), c);
  ASSERT_TRUE(b->Initialize(ctx()));
  EXPECT_FALSE(control->heartbeats().empty());
  EXPECT_EQ(row().Phase, "completed");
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

// The real worktrees, whose clean-ups wait for the test's word and say
// which ran.
class GatedWorktrees : public runner::interfaces::AssignmentWorktrees {
 public:
  explicit GatedWorktrees(std::shared_ptr<runner::interfaces::AssignmentWorktrees> real) : real_(std::move(real)) {}
  base::Result<runner::interfaces::WorktreeSnapshot> Provision(const base::Context& ctx,
                                                               const runner::state::Repository& repository,
                                                               const rp::Assignment& assignment) override {
    return real_->Provision(ctx, repository, assignment);
  }
  base::Result<> Cleanup(const base::Context& ctx, const runner::state::Repository& repository,
                         const runner::state::LocalAssignment& local) override {
    std::unique_lock lock(mu_);
    const std::string execution = local.Assignment.runner_execution_uuid;
    ++running_[execution];
    overlapped_ = overlapped_ || running_[execution] > 1;
    changed_.notify_all();
    // A context's end wakes no condition variable: look again now and then.
    while (!open_ && !ctx.done()) changed_.wait_for(lock, std::chrono::milliseconds(10));
    lock.unlock();
    auto cleaned = real_->Cleanup(ctx, repository, local);
    lock.lock();
    --running_[execution];
    cleaned_.push_back(execution);
    changed_.notify_all();
    return cleaned;
  }
  base::Result<std::string> PreserveRetainedChanges(const base::Context& ctx, const runner::state::Repository& r,
                                                    const runner::state::LocalAssignment& local) override {
    return real_->PreserveRetainedChanges(ctx, r, local);
  }
  base::Result<> DiscardUnfinished(const base::Context& ctx, const runner::state::Repository& r,
                                   const rp::Assignment& assignment) override {
    return real_->DiscardUnfinished(ctx, r, assignment);
  }

  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Until a clean-up has begun and waits at the gate.
  void awaitWaiting() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] {
      for (const auto& [_, n] : running_) {
        if (n > 0) return true;
      }
      return false;
    });
  }
  std::vector<std::string> cleaned() const {
    std::lock_guard lock(mu_);
    return cleaned_;
  }
  bool overlapped() const {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  std::shared_ptr<runner::interfaces::AssignmentWorktrees> real_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  bool overlapped_ = false;
  std::map<std::string, int> running_;
  std::vector<std::string> cleaned_;
};

// Retained worktrees left by the last run take seconds each to remove: a
// restarted runner claims while they go, each is removed once, and a serve
// stopped midway leaves the rest retained for the next start.
TEST_F(RecoveryTest, TheFirstClaimDoesNotWaitForTheStartsCleanUp) {
  constexpr int kRetained = 3;
  {
    auto b = started(runtimeOptions());
    for (int i = 1; i <= kRetained; ++i) {
      scriptClaim(assignment("done-" + std::to_string(i), "work-" + std::to_string(i)));
      ASSERT_TRUE(b->claimTick(ctx()));
      ASSERT_TRUE(row("done-" + std::to_string(i)).TerminalAcknowledged);
    }
  }
  auto gated = std::make_shared<GatedWorktrees>(realWorktrees);
  auto c = config();
  c.MaxConcurrency = 1;
  auto b = runner::broker::NewBroker(control, store, registry, gated, c, runtimeOptions());
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_TRUE((*b)->Initialize(ctx()));
  gated->awaitWaiting();

  // The gate is shut: no clean-up has ended, and the claim goes through.
  scriptClaim(assignment("next-1", "work-next"));
  ASSERT_TRUE((*b)->claimTick(ctx()));
  EXPECT_EQ(row("next-1").Phase, "completed");
  EXPECT_TRUE(gated->cleaned().empty());

  gated->open();
  (*b)->awaitStartupCleanup();
  auto cleaned = gated->cleaned();
  std::sort(cleaned.begin(), cleaned.end());
  EXPECT_EQ(cleaned, (std::vector<std::string>{"done-1", "done-2", "done-3"}));
  EXPECT_FALSE(gated->overlapped());
  for (int i = 1; i <= kRetained; ++i) EXPECT_EQ(row("done-" + std::to_string(i)).CleanupState, "cleaned") << i;
}

TEST_F(RecoveryTest, AStopDuringTheStartsCleanUpLeavesTheRestRetained) {
  {
    auto b = started(runtimeOptions());
    for (int i = 1; i <= 2; ++i) {
      scriptClaim(assignment("done-" + std::to_string(i), "work-" + std::to_string(i)));
      ASSERT_TRUE(b->claimTick(ctx()));
    }
  }
  auto gated = std::make_shared<GatedWorktrees>(realWorktrees);
  {
    auto serving = base::Context::withCancel(ctx());
    auto b = runner::broker::NewBroker(control, store, registry, gated, config(), runtimeOptions());
    ASSERT_TRUE(b) << b.error().text();
    ASSERT_TRUE((*b)->Initialize(serving));
    gated->awaitWaiting();
    serving.cancel();
  }  // the broker's end waits for its clean-up task
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(row("done-" + std::to_string(i)).CleanupState, "retained") << i;

  // The next start removes both.
  auto next = started(runtimeOptions());
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(row("done-" + std::to_string(i)).CleanupState, "cleaned") << i;
}

}  // namespace
