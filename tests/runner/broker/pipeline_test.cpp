// The assignment pipeline from a claim to its report: claiming into free
// slots, ownership checks, preparation over a real repository and real
// worktrees, the agent run with its heartbeats, lease loss, the time limit,
// and finalisation with its bounded retry.
#include <atomic>
#include <filesystem>
#include <thread>

#include "runner/broker/pipeline_fixture.h"
#include "runner/interfaces/runtime_task.h"
#include "runner/state/store_fixture.h"
#include "runner/worktrees/runtime_git_metadata.h"
#include "runnerprotocol/fixtures.h"
#include "runnertools/sandbox_scratch.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"

namespace {

using namespace brokertest;
namespace fs = std::filesystem;

// A run's profile commands get a view of the repository that is theirs
// only while the run lasts.
void expectCommandGitView(const runnertools::Policy& policy) {
  // ASSERT_TRUE returns from this helper alone, so a policy without the callable is reported here
  // and the calling test goes on with its own checks.
  ASSERT_TRUE(policy.CommandGit);
  // Callers pass the policy as the launcher recorded it, after claimTick has returned. It is the
  // callable that granted a view during the run, so the refusal shows that a policy kept past the
  // run is of no further use.
  EXPECT_EQ(testkit::errorText(policy.CommandGit(testkit::ctx())), "the run has ended");
}

// What a command asking during the run is granted: the worktree's own Git
// directory, the objects, the refs and the packed refs where they are, and
// a private common directory (made at the first ask, gone once the run has
// ended): never the checkout.
void expectCommandGitGrant(const runnertools::CommandGitGrant& grant, const std::string& repo,
                           const std::string& worktreeUUID) {
  // The order counts: the first three granted roots are compared with this list element by
  // element, so a grant of the same roots in another order fails.
  const std::vector<std::string> shared = {repo + "/.git/worktrees/" + worktreeUUID, repo + "/.git/objects",
                                           repo + "/.git/refs"};
  // The checks below take an iterator range of three and then index 3, so fewer than four roots
  // must end the helper before they are read.
  ASSERT_GE(grant.ReadOnlyRoots.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(grant.ReadOnlyRoots.begin(), grant.ReadOnlyRoots.begin() + 3), shared);
  const std::string& view = grant.ReadOnlyRoots[3];
  EXPECT_NE(view.find("talvendo-command-git-"), std::string::npos) << view;
  EXPECT_TRUE(grant.Environment.contains("GIT_DIR"));
  // The private view has to appear twice, as a readable root and as the common directory. If the
  // two differed, Git in a command would be sent to a directory other than the one checked here.
  EXPECT_EQ(grant.Environment.at("GIT_COMMON_DIR"), view);
  // Anything after the view is a file of the repository's own, never a copy.
  for (size_t i = 4; i < grant.ReadOnlyRoots.size(); ++i) {
    // A repository with neither file gives exactly four roots and the loop does not run. A fifth
    // or sixth root is accepted only under one of these two names, so a granted checkout would be
    // caught here.
    EXPECT_TRUE(grant.ReadOnlyRoots[i] == repo + "/.git/packed-refs" ||
                grant.ReadOnlyRoots[i] == repo + "/.git/shallow")
        << grant.ReadOnlyRoots[i];
  }
}

// The view directories in the scratch parent.
std::vector<std::string> commandGitViews() {
  // The parent is looked up again at every call, so the result follows a TMPDIR set by the test.
  // The iteration order is unspecified, which does no harm while callers expect no view or a
  // single one.
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(runnertools::scratchParent())) {
    if (entry.path().filename().string().starts_with("talvendo-command-git-")) found.push_back(entry.path());
  }
  return found;
}

using runner::interfaces::RuntimeLaunchOutcome;
using runner::interfaces::RuntimeLaunchRequest;

// A trigger standing in for a store that refuses a completion (a full
// disk), and its end.
void refuseCompletions(const std::string& db) {
  // The WHEN clause limits the fault to completion rows, so Git observations still enter the same
  // table. RAISE(ABORT) makes the insert fail with an error that the broker sees as a failed store
  // step. The trigger lives in the database file and stays until it is dropped.
  storetest::sqlite3(db,
                     "CREATE TRIGGER fault BEFORE INSERT ON outbox WHEN NEW.kind = 'execution_completion' "
                     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
}
// The name has to match the trigger made in refuseCompletions, since the tests run this text to
// end the fault on the same database.
constexpr const char* kTakeCompletions = "DROP TRIGGER fault;";

// Adds to the fixture what several tests share: scripted agents, hooks for coding runs, and
// filters over heartbeats and log lines. The members are public, and the environment tests further
// down build on this class with a matching configuration.
class PipelineTest : public PipelineFixture {
 public:
  // The execution heartbeat phases with repeats collapsed: how many
  // "running" ticks fall into a run depends on the scheduler.
  std::vector<std::string> phases() const {
    // Only neighbouring repeats are dropped: running, running, verifying becomes running,
    // verifying, while running, verifying, running keeps its three entries. A phase that came back
    // would therefore still show.
    std::vector<std::string> out;
    for (const auto& phase : control->executionPhases()) {
      // The empty test has to come first, as back() on an empty vector is undefined.
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }
  // An agent that runs until its context ends, then reports what the
  // launcher reports for an ended context.
  static RuntimeLaunchOutcome untilStopped(const base::Context& ctx, const RuntimeLaunchRequest&) {
    while (!ctx.done()) (void)ctx.sleep(std::chrono::milliseconds(2));
    // The error may be dereferenced because the loop ends only once the context is done. The same
    // timeout diagnostic is returned whatever ended the context, so a test that expects another
    // code, such as a lost lease, shows that the broker's own reason wins over the launcher's.
    return {.Result = {},
            .Error = runner::newDiagnostic("runtime_timeout", "agent runtime exceeded its bounded execution time",
                                           *ctx.err())};
  }
  // Puts an execution in the store without going through a claim. The work and worktree names are
  // derived from the execution's, so several stored rows do not share them.
  void storeActive(const std::string& execution) {
    auto a = assignment(execution, "work-" + execution);
    a.worktree_uuid = "worktree-" + execution;
    ASSERT_TRUE(store->saveClaim(ctx(), a));
  }
  // The hooks of a coding run: an empty local tool policy, and session
  // dependencies prepared as given.
  static runner::interfaces::AssignmentHooks codingHooks(runner::interfaces::SessionDependencies prepared = {}) {
    // The policy hook contributes nothing of its own, so whatever a test later finds in the
    // policy's read-only roots and environment was added by the broker from prepared dependencies
    // or a bundle.
    runner::interfaces::AssignmentHooks hooks;
    hooks.localToolPolicy = [](const rp::Assignment&, const runner::state::Repository&,
                               const runner::interfaces::WorktreeSnapshot&) -> base::Result<runnertools::Policy> {
      return runnertools::Policy{};
    };
    hooks.resolveToolchain = [](std::string_view) -> base::Result<std::string> { return std::string("/usr/bin/uv"); };
    // The dependencies are captured by value because the hook is called long after this function
    // and its parameter are gone.
    hooks.prepareSessionDependencies =
        [prepared](const base::Context&, const std::string&,
                   const rp::RepositoryExecutionProfile&) -> base::Result<runner::interfaces::SessionDependencies> {
      return prepared;
    };
    return hooks;
  }
  // Matches on the start of a message, so a test can count one kind of warning without spelling
  // out the cause that follows it.
  std::vector<std::string> warningsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& m : logged()) {
      if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }
};

// Follows one run from end to end. The agent commits nothing, so the base commit is the head in
// the row, in the first observation and in the completion, and a difference in one of them points
// at the step that reported it.
TEST_F(PipelineTest, ProbeGoesFromClaimToAcknowledgedCompletionAndIsCleanedUpAtTheNextStart) {
  testkit::TempDir scratch;
  // A scratch parent of its own keeps the count of view directories free of other tests'
  // leftovers. The locals are destroyed in reverse order, so the broker goes before the variable
  // is put back and the directory is removed.
  testkit::ScopedEnv scratchParent("TMPDIR", scratch.str());
  auto b = started(runtimeOptions());
  scriptClaim(assignment());
  // The view is made by the first command that asks, not by the run.
  std::vector<std::string> beforeAsking, afterAsking;
  // Starts as a failure, so a launcher that was never called, or that did not ask, ends the test
  // at the check of the grant with "not asked".
  base::Result<runnertools::CommandGitGrant> granted = base::fail("not asked");
  launcher->run = [&](const base::Context& c, const RuntimeLaunchRequest& request) -> RuntimeLaunchOutcome {
    beforeAsking = commandGitViews();
    granted = request.LocalToolPolicy.CommandGit(c);
    (void)request.LocalToolPolicy.CommandGit(c);  // a second command: the same view
    // Taken after two asks. The later comparison expects exactly one directory, the one named in
    // the first grant, so a second ask that made a view of its own would show up as two entries.
    afterAsking = commandGitViews();
    return {.Result = {.Status = "completed"}, .Error = std::nullopt};
  };
  EXPECT_TRUE(b->claimTick(ctx()));

  auto r = row();
  // One tick carries the run the whole way: completed, reported and acknowledged. The worktree is
  // merely marked retained at this point, because its removal belongs to the next start.
  EXPECT_EQ(r.Phase, "completed");
  EXPECT_TRUE(r.TerminalAcknowledged);
  EXPECT_EQ(r.CleanupState, "retained");
  EXPECT_EQ(r.HeadOID, baseOID);
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "ready", "running", "verifying"}));

  const auto observations = control->observations();
  // One observation comes from preparation and one from finalisation. Their sequence numbers start
  // at 1 and grow by one within the execution.
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(observations[0].sequence, 1);
  EXPECT_EQ(observations[1].sequence, 2);
  EXPECT_EQ(observations[0].ref_name, "refs/heads/feature/work-1");
  EXPECT_EQ(observations[0].head_oid, baseOID);
  // Comparing with a filled optional tells a missing answer apart from false, and both would fail
  // here.
  EXPECT_EQ(observations[0].head_contains_base, std::optional<bool>(true));
  EXPECT_EQ(observations[0].source, "sabrel");

  const auto completions = control->completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].outcome, "completed");
  EXPECT_EQ(completions[0].head_oid, baseOID);
  EXPECT_TRUE(completions[0].validation_evidence.empty());
  EXPECT_EQ(completions[0].control_token, kToken);

  // One token request for one run, bound to its session, instance and worktree. The token checked
  // in the launch request below is the one handed out for it.
  ASSERT_EQ(issuer->requests.size(), 1u);
  EXPECT_EQ(issuer->requests[0].SessionUUID, "session-1");
  EXPECT_EQ(issuer->requests[0].RunnerInstanceUUID, "instance-1");
  EXPECT_EQ(issuer->requests[0].WorktreeUUID, r.Assignment.worktree_uuid);
  const auto runs = launcher->requests();
  ASSERT_EQ(runs.size(), 1u);
  // The manager names the directory after the worktree's UUID under its root, and the same UUID
  // names Git's own directory for the worktree, which the grant check relies on.
  const std::string worktree = realWorktrees->root() + "/" + r.Assignment.worktree_uuid;
  EXPECT_EQ(runs[0].WorktreePath, worktree);
  EXPECT_EQ(runs[0].AgentToken, "agent-token-1");
  EXPECT_EQ(beforeAsking, std::vector<std::string>{});
  ASSERT_TRUE(granted) << granted.error().text();
  expectCommandGitGrant(*granted, testkit::real(repo->dir()), r.Assignment.worktree_uuid);
  EXPECT_EQ(afterAsking, std::vector<std::string>{granted->ReadOnlyRoots[3]});
  expectCommandGitView(runs[0].LocalToolPolicy);
  // The private view went with the run, while the worktree on the next line is still there: the
  // two have different lifetimes.
  EXPECT_EQ(commandGitViews(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(worktree));

  // The next start removes the acknowledged worktree.
  auto next = started(runtimeOptions());
  EXPECT_EQ(row().CleanupState, "cleaned");
  EXPECT_FALSE(fs::exists(worktree));
}

// Counts the claim requests of a single tick against a limit of two. Stored executions take up
// slots, so the broker may ask only for the difference.
TEST_F(PipelineTest, ClaimsOnlyIntoFreeSlots) {
  struct Case {
    const char* name;
    int active;
    size_t wantClaimCalls;
  };
  // With two slots, one active row leaves 2 - 1 = 1 claim, two leave none, and no active row
  // leaves two.
  const Case cases[] = {{"one of two slots taken", 1, 1}, {"all slots taken", 2, 0}, {"all free", 0, 2}};
  for (const auto& c : cases) {
    // Both resets come before a new broker is built. Otherwise the rows and recorded claims of the
    // previous case would count towards this one.
    reset();
    resetPipeline();
    auto cfg = config();
    cfg.MaxConcurrency = 2;
    auto b = pipelineBroker({}, cfg);
    ASSERT_TRUE(b->Initialize(ctx())) << c.name;
    // Held in flight by an outage: their resume at the tick fails again.
    for (int i = 0; i < c.active; ++i) {
      // The rows are stored after Initialize, so it is the tick that first meets them and has to
      // take them into account before it claims.
      storeActive("stored-" + std::to_string(i));
      control->assignmentReplies.push_back(base::fail(unavailable()));
    }
    // Every answer finds work, so each free slot asks once.
    for (int i = 0; i < 2; ++i) scriptClaim(assignment("execution-" + std::to_string(i), "work-" + std::to_string(i)));
    b->claimTick(ctx());
    EXPECT_EQ(control->claims().size(), c.wantClaimCalls) << c.name;
    for (const auto& claim : control->claims()) {
      EXPECT_EQ(claim.runner_instance_uuid, "instance-1") << c.name;
      EXPECT_EQ(claim.control_token, kToken) << c.name;
      // 36 is the length of a UUID in its usual text form, 32 hexadecimal digits and 4 hyphens.
      // The broker sends the worktree's name along with the claim instead of receiving one, which
      // is why an answer with another name is refused in the test of foreign claims.
      EXPECT_EQ(claim.worktree_uuid.size(), 36u) << c.name;
    }
  }
}

// False from claimTick covers both an idle control plane and a refused claim. The empty claimError
// is what marks this one as the idle case. One answer without work also ends the asking.
TEST_F(PipelineTest, NoWorkFoundClaimsNothingAndIsNoError) {
  auto b = pipelineBroker({});
  ASSERT_TRUE(b->Initialize(ctx()));
  EXPECT_FALSE(b->claimTick(ctx()));
  EXPECT_EQ(control->claims().size(), 1u);
  EXPECT_EQ(b->claimError(), "");
}

// Not stored either way; a claim made out to this runner that it cannot
// take is reported failed, one made out to another runner is not.
TEST_F(PipelineTest, ClaimsThatDoNotBelongToThisRunnerAreRefusedAndNotStored) {
  struct Case {
    const char* name;
    // Changes one aspect of an assignment that would otherwise be accepted, so the expected error
    // can come from that aspect alone.
    std::function<void(rp::Assignment&)> change;
    runner::interfaces::AssignmentHooks hooks;
    std::string wantError;
    std::vector<std::string> wantReports;
  };
  const std::string mismatch =
      "runner claim: claim_ownership_mismatch: claimed assignment ownership does not match this runner";
  const std::string profileMismatch =
      "runner claim: execution_environment_unavailable: claimed execution profile does not match this runner "
      "environment";
  // Reports are compared as outcome, a space and the failure code. A completed run has no code and
  // therefore reads "completed " with the space at its end.
  const std::string environmentUnavailable = "failed execution_environment_unavailable";
  // The returned lambda outlives this call, so it holds copies of kind and mode.
  auto coding = [](const std::string& kind, const std::string& mode) {
    return [kind, mode](rp::Assignment& a) {
      a.runtime_profile = "software-development-v1";
      a.execution_profile = fixtures::sessionProfile();
      a.execution_profile->dependency_kind = kind;
      a.execution_profile->dependency_mode = mode;
    };
  };
  // The hook's own text ends up in the claim error: asked for pnpm it fails with "pnpm not found",
  // which closes the message expected in the toolchain case.
  runner::interfaces::AssignmentHooks noToolchain;
  noToolchain.resolveToolchain = [](std::string_view name) -> base::Result<std::string> {
    return base::fail(base::Error(std::string(name) + " not found"));
  };
  // The first four cases break ownership and expect no report. The others belong to this runner
  // but cannot be run by it, so the control plane has to be told, or it would go on waiting for an
  // execution that nobody holds.
  const Case cases[] = {
      {"organisation", [](rp::Assignment& a) { a.organization_uuid = "org-2"; }, {}, mismatch, {}},
      {"group", [](rp::Assignment& a) { a.runner_group_uuid = "group-2"; }, {}, mismatch, {}},
      {"instance", [](rp::Assignment& a) { a.runner_instance_uuid = "instance-2"; }, {}, mismatch, {}},
      {"worktree other than sent", [](rp::Assignment& a) { a.worktree_uuid = "worktree-1"; }, {}, mismatch, {}},
      {"sandbox without runtime",
       [](rp::Assignment& a) { a.runtime_profile = "sandbox-v1"; },
       {},
       "runner claim: sandbox_unavailable: claimed sandbox-v1 execution but this runner has no sandbox runtime",
       {"failed sandbox_unavailable"}},
      {"kind not preparable",
       coding("npm", "session-prepared"),
       {},
       "runner claim: execution_environment_unavailable: claimed dependency kind is not preparable by this runner",
       {environmentUnavailable}},
      {"toolchain missing",
       coding("pnpm", "session-prepared"),
       noToolchain,
       "runner claim: execution_environment_unavailable: claimed dependency toolchain is missing from this runner: "
       "pnpm not found",
       {environmentUnavailable}},
      {"prebuilt without an environment", coding("", "prebuilt-image"), {}, profileMismatch, {environmentUnavailable}},
  };
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    auto b = pipelineBroker({runner::broker::WithAssignmentHooks(c.hooks)});
    ASSERT_TRUE(b->Initialize(ctx())) << c.name;
    auto a = assignment();
    c.change(a);
    scriptClaim(a);
    EXPECT_FALSE(b->claimTick(ctx())) << c.name;
    EXPECT_EQ(b->claimError(), c.wantError) << c.name;
    // A refused claim must leave no row behind, since a stored one would take up a slot and be
    // resumed by later ticks.
    EXPECT_FALSE(store->assignment(ctx(), "execution-1")) << c.name;
    EXPECT_EQ(outcomes(), c.wantReports) << c.name;
  }
}

// The counterpart of the refusals for a missing toolchain and a missing environment: a
// session-prepared kind needs its tool resolved but no verified environment, as the dependencies
// are made for the session and not taken from an image.
TEST_F(PipelineTest, SessionPreparedKindWithItsToolchainIsAcceptedWithoutAnEnvironment) {
  runner::interfaces::AssignmentHooks hooks;
  hooks.resolveToolchain = [](std::string_view) -> base::Result<std::string> { return std::string("/usr/bin/pnpm"); };
  auto b = pipelineBroker({runner::broker::WithAssignmentHooks(hooks)});
  ASSERT_TRUE(b->Initialize(ctx()));
  auto a = assignment();
  a.runtime_profile = "software-development-v1";
  a.local_tool_policy = fixtures::codingPolicy();
  a.execution_profile = fixtures::sessionProfile();
  a.execution_profile->dependency_kind = "pnpm";
  // The capability carries the kind in its name, so it is changed together with the kind to keep
  // the profile consistent.
  a.execution_profile->dependency_capability = "deps-kind-pnpm";
  scriptClaim(a);
  EXPECT_TRUE(b->claimTick(ctx())) << b->claimError();
  EXPECT_EQ(row().Phase, "ready");  // no runtime attached
}

// Three slots are free, yet only two claims go out: the refusal of the second ends the tick before
// a third is asked for. It also comes before any preparation, so execution-1 stays stored as
// claimed, with no heartbeat sent, and the tick returns false.
TEST_F(PipelineTest, ARefusalAfterEarlierClaimsLeavesThemClaimedUntilTheNextStart) {
  auto cfg = config();
  cfg.MaxConcurrency = 3;
  auto b = pipelineBroker({}, cfg);
  ASSERT_TRUE(b->Initialize(ctx()));
  scriptClaim(assignment("execution-1", "work-1"));
  auto foreign = assignment("execution-2", "work-2");
  foreign.organization_uuid = "org-2";
  scriptClaim(foreign);
  EXPECT_FALSE(b->claimTick(ctx()));
  EXPECT_EQ(control->claims().size(), 2u);
  EXPECT_EQ(row().Phase, "claimed");
  EXPECT_TRUE(control->executionHeartbeats().empty());
  EXPECT_EQ(loggedCount("runner claim left execution execution-1 claimed until the next start"), 1u);
}

// Provisions through the real manager once the claim was kept alive a few
// times.
// Provisioning that lasts three keep-alive periods of the clock, each
// ended once the keep-alive waits again.
class SlowWorktrees : public runner::interfaces::AssignmentWorktrees {
 public:
  // The clock has to be the one given to the broker, since advancing it is what ends the
  // keep-alive's waits. Everything except the timing of Provision goes to the real manager.
  SlowWorktrees(std::shared_ptr<runner::interfaces::AssignmentWorktrees> real,
                std::shared_ptr<testkit::ManualClock> clock)
      : real_(std::move(real)), clock_(std::move(clock)) {}
  base::Result<runner::interfaces::WorktreeSnapshot> Provision(const base::Context& ctx,
                                                               const runner::state::Repository& repository,
                                                               const rp::Assignment& assignment) override {
    // Each turn waits until one sleeper is on the clock and then moves it by one second, the
    // heartbeat interval the test registers. Advancing before the keep-alive waits could let a
    // period pass without a heartbeat.
    for (int i = 0; i < 3; ++i) {
      if (!clock_->waitForIdle(1)) return base::fail("the keep-alive never waited");
      clock_->advance(std::chrono::seconds(1));
    }
    // The last advance merely wakes the keep-alive. Waiting for it to sleep again makes sure its
    // third heartbeat is out before provisioning returns, since otherwise the ready heartbeat
    // could overtake it.
    if (!clock_->waitForIdle(1)) return base::fail("the keep-alive never waited");
    return real_->Provision(ctx, repository, assignment);
  }
  base::Result<> Cleanup(const base::Context& ctx, const runner::state::Repository& repository,
                         const runner::state::LocalAssignment& local) override {
    return real_->Cleanup(ctx, repository, local);
  }
  base::Result<std::string> PreserveRetainedChanges(const base::Context& ctx,
                                                    const runner::state::Repository& repository,
                                                    const runner::state::LocalAssignment& local) override {
    return real_->PreserveRetainedChanges(ctx, repository, local);
  }

 private:
  std::shared_ptr<runner::interfaces::AssignmentWorktrees> real_;
  std::shared_ptr<testkit::ManualClock> clock_;
};

TEST_F(PipelineTest, TheClaimIsKeptAliveWhileTheWorktreeIsProvisionedAndNotAfter) {
  auto clock = std::make_shared<testkit::ManualClock>();
  // Wraps the fixture's manager, so the worktree is still really made and the run can reach ready.
  auto slow = std::make_shared<SlowWorktrees>(realWorktrees, clock);
  auto cfg = config();
  cfg.MaxConcurrency = 1;
  // Keep-alives go at the instance's heartbeat interval.
  auto registered = registerAnswer();
  // One second matches the step by which SlowWorktrees moves the clock. With a longer interval a
  // step would not end the wait, and the expected number of keep-alives would not come about.
  registered.heartbeat_interval_seconds = 1;
  control->registerReplies.push_back(registered);
  // Built directly and not through pipelineBroker, because this test replaces both the worktree
  // manager and the time source.
  auto b = runner::broker::NewBroker(control, store, registry, slow, cfg, {runner::broker::WithTimeSource(clock)});
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Initialize(ctx()));
  scriptClaim(assignment());
  EXPECT_TRUE((*b)->claimTick(ctx()));
  // The preparing heartbeat, one keep-alive of the same phase a period,
  // then ready last.
  EXPECT_EQ(control->executionPhases(),
            (std::vector<std::string>{"preparing", "preparing", "preparing", "preparing", "ready"}));
  // Three steps of one second and no more: the clock moves only when it is told to, so nothing
  // after provisioning depended on further time passing.
  EXPECT_EQ(clock->elapsed(), std::chrono::seconds(3));
}

// Preparation is complete without a runtime: the worktree's head is observed and ready is
// announced. There is no run to end, so no completion is due and the row stays at ready.
TEST_F(PipelineTest, WithoutARuntimeTheAssignmentStopsAtReady) {
  auto b = pipelineBroker({});
  ASSERT_TRUE(b->Initialize(ctx()));
  scriptClaim(assignment());
  EXPECT_TRUE(b->claimTick(ctx()));
  EXPECT_EQ(row().Phase, "ready");
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "ready"}));
  EXPECT_EQ(control->observations().size(), 1u);
  EXPECT_TRUE(control->completions().empty());
  EXPECT_EQ(b->claimError(), "");
}

TEST_F(PipelineTest, ARefusedPreparingHeartbeatFailsTheClaimUnlessTheControlPlaneIsDown) {
  struct Case {
    const char* name;
    base::Error refusal;
    std::string wantPhase;
    std::vector<std::string> wantOutcomes;
  };
  // Both errors meet the same heartbeat. A rejection is an answer, so the claim fails and is
  // reported. An outage says nothing about the execution, so the row stays claimed for a later
  // resume and no report is made.
  const Case cases[] = {
      {"refused", rejected("execution is not claimable"), "failed", {"failed control_plane_rejected"}},
      {"unavailable", unavailable(), "claimed", {}},
  };
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    auto b = started(runtimeOptions());
    // The first execution heartbeat of a run is the preparing one, so this single scripted reply
    // reaches exactly that one.
    control->executionReplies.push_back(base::fail(c.refusal));
    scriptClaim(assignment());
    b->claimTick(ctx());
    EXPECT_EQ(row().Phase, c.wantPhase) << c.name;
    EXPECT_EQ(outcomes(), c.wantOutcomes) << c.name;
    EXPECT_TRUE(launcher->requests().empty()) << c.name;
  }
}

TEST_F(PipelineTest, AnUnresolvableRepositoryBlocksTheAssignment) {
  auto b = started(runtimeOptions());
  auto a = assignment();
  a.repository_uuid = "repo-unknown";
  // No worktree is made for an unknown repository, so there is no head to read. The assignment's
  // own head is set here because the blocked report has to fall back on it.
  a.head_oid = baseOID;
  scriptClaim(a);
  b->claimTick(ctx());
  EXPECT_EQ(row().Phase, "blocked");
  EXPECT_EQ(row().LastErrorCode, "repository_not_registered");
  const auto completions = control->completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].outcome, "blocked");
  EXPECT_EQ(completions[0].head_oid, baseOID);
}

// A store that refuses the report (a trigger standing in for a full disk)
// leaves the row in flight and the outcome held: later ticks neither run
// the assignment again nor report it until the store takes both, and then
// it is reported once.
TEST_F(PipelineTest, AnOutcomeTheStoreRefusesIsHeldUntilATickStoresIt) {
  auto b = started(runtimeOptions());
  auto a = assignment();
  a.repository_uuid = "repo-unknown";
  a.head_oid = baseOID;
  scriptClaim(a);
  // The fault is set after the broker has started and before the first tick, so it meets the
  // outcome of this claim and no earlier write.
  refuseCompletions(storePath());
  for (int tick = 0; tick < 3; ++tick) (void)b->claimTick(ctx());
  // The trigger refuses only the outbox insert, yet the row has not moved to blocked either. The
  // new phase and the completion are stored together or not at all, so a row cannot look finished
  // while its report is lost.
  EXPECT_EQ(row().Phase, "claimed");
  EXPECT_TRUE(control->completions().empty());
  EXPECT_EQ(loggedCount("runner resumes execution execution-1 from phase claimed"), 0u);

  storetest::sqlite3(storePath(), kTakeCompletions);
  // The first tick stores and reports the held outcome. The second is there to show that it has
  // been let go and is not reported again.
  for (int tick = 0; tick < 2; ++tick) (void)b->claimTick(ctx());
  EXPECT_EQ(row().Phase, "blocked");
  EXPECT_EQ(row().LastErrorCode, "repository_not_registered");
  ASSERT_EQ(control->completions().size(), 1u);
  EXPECT_EQ(control->completions()[0].outcome, "blocked");
}

// A serve that stops while it holds an outcome stores it on the way out,
// once: the next start finds it in the outbox rather than taking the run up
// again.
TEST_F(PipelineTest, AHeldOutcomeIsStoredWhenTheServeDrains) {
  auto b = started(runtimeOptions());
  auto a = assignment();
  a.repository_uuid = "repo-unknown";
  a.head_oid = baseOID;
  scriptClaim(a);
  refuseCompletions(storePath());
  (void)b->claimTick(ctx());
  ASSERT_EQ(row().Phase, "claimed");

  // The store has to accept completions again before Drain runs, because Drain is the step under
  // test that writes the held outcome.
  storetest::sqlite3(storePath(), kTakeCompletions);
  (void)b->Drain(ctx(), "local shutdown");
  EXPECT_EQ(row().Phase, "blocked");
  EXPECT_EQ(row().LastErrorCode, "repository_not_registered");
  (void)b->claimTick(ctx());
  // The count is taken after one more tick, so it covers both ways of sending the report twice:
  // from the held outcome and from the outbox.
  ASSERT_EQ(control->completions().size(), 1u);
  EXPECT_EQ(control->completions()[0].outcome, "blocked");
}

// The issuer's own code and text do not reach the report. The control plane sees
// runtime_token_unavailable with a fixed summary, and the launcher is not called without a token.
TEST_F(PipelineTest, ATokenFailureBlocksTheAssignment) {
  issuer->error = runner::newDiagnostic("runtime_token_rejected", "core API refused the token request");
  auto b = started(runtimeOptions());
  scriptClaim(assignment());
  b->claimTick(ctx());
  EXPECT_EQ(row().Phase, "blocked");
  const auto completions = control->completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].outcome, "blocked");
  EXPECT_EQ(completions[0].failure_code, "runtime_token_unavailable");
  EXPECT_EQ(completions[0].failure_summary, "runtime token could not be issued for the owned assignment");
  EXPECT_TRUE(launcher->requests().empty());
}

TEST_F(PipelineTest, ALostLeaseStopsTheAgentAndAbandonsWithoutReport) {
  launcher->run = untilStopped;
  int running = 0;
  control->onExecutionHeartbeat = [&](const rp::ExecutionHeartbeatInput& beat) -> std::optional<base::Error> {
    // The counter moves only on running heartbeats because of the short circuit. The first is
    // accepted so that the agent is truly at work, and the second brings the lease loss.
    if (beat.phase == "running" && ++running > 1) return rejected("workspace lease is already terminal");
    return std::nullopt;
  };
  auto b = started(runtimeOptions());
  scriptClaim(assignment());
  b->claimTick(ctx());
  auto r = row();
  EXPECT_EQ(r.Phase, "abandoned");
  EXPECT_EQ(r.LastErrorCode, "workspace_lease_terminal");
  // Nothing is owed to a control plane that has ended the lease, so the row counts as acknowledged
  // without a completion. The loss also outranks the timeout diagnostic that untilStopped returns.
  EXPECT_TRUE(r.TerminalAcknowledged);
  EXPECT_TRUE(control->completions().empty());
  EXPECT_EQ(launcher->requests().size(), 1u);
}

// Uses a real limit of 100 ms. Unlike a lost lease, a timed-out run still belongs to this runner,
// so it is finalised: a second observation is made and the launcher's code and summary are
// reported.
TEST_F(PipelineTest, TheTimeLimitStopsTheAgentAndFailsTheRun) {
  launcher->run = untilStopped;
  auto cfg = config();
  cfg.MaxConcurrency = 1;
  cfg.RuntimeTimeout = std::chrono::milliseconds(100);
  auto b = pipelineBroker(runtimeOptions(), cfg);
  ASSERT_TRUE(b->Initialize(ctx()));
  scriptClaim(assignment());
  b->claimTick(ctx());
  EXPECT_EQ(row().Phase, "failed");
  const auto completions = control->completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].failure_code, "runtime_timeout");
  EXPECT_EQ(completions[0].failure_summary, "agent runtime exceeded its bounded execution time");
  EXPECT_EQ(completions[0].head_oid, baseOID);
  EXPECT_EQ(control->observations().size(), 2u);
}

// The runner paused past the limit: the run's end is seen before the
// launcher hands over what the child gave before it, which stands.
TEST_F(PipelineTest, WhatTheChildGaveBeforeTheTimeLimitWasSeenStands) {
  struct Case {
    const char* name;
    RuntimeLaunchOutcome outcome;
    std::string want;
  };
  // ChildEnded marks an outcome the child itself produced before the stop. With it set, exit 0
  // stays completed and exit 3 keeps runtime_exit_failed, although the 100 ms limit has passed in
  // both cases.
  const Case cases[] = {
      {"exit 0", {.Result = {.Status = "completed"}, .Error = std::nullopt, .ChildEnded = true}, "completed "},
      {"exit 3",
       {.Result = {},
        .Error = runner::newDiagnostic("runtime_exit_failed", "agent runtime exited unsuccessfully",
                                       base::Error("exit status 3")),
        .ChildEnded = true},
       "failed runtime_exit_failed"},
  };
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    launcher->run = [&](const base::Context& runCtx, const RuntimeLaunchRequest&) {
      while (!runCtx.done()) (void)runCtx.sleep(std::chrono::milliseconds(2));
      // Holds the result back for another 50 ms after the limit, so the broker has noticed the end
      // before the outcome arrives. A plain thread sleep is used as the run's context has already
      // ended at this point.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return c.outcome;
    };
    auto cfg = config();
    cfg.MaxConcurrency = 1;
    cfg.RuntimeTimeout = std::chrono::milliseconds(100);
    auto b = pipelineBroker(runtimeOptions(), cfg);
    ASSERT_TRUE(b->Initialize(ctx())) << c.name;
    scriptClaim(assignment());
    b->claimTick(ctx());
    EXPECT_EQ(outcomes(), std::vector<std::string>{c.want}) << c.name;
  }
}

TEST_F(PipelineTest, AShutdownDuringTheRunLeavesItRunningForTheNextStart) {
  auto b = started(runtimeOptions());
  // A context of its own lets the test cancel serving while the store reads afterwards still work
  // with the uncancelled ctx().
  const auto serving = base::Context::withCancel(ctx());
  launcher->run = [&](const base::Context& runCtx, const RuntimeLaunchRequest& request) {
    serving.cancel();  // interrupt or terminate while the agent works
    return untilStopped(runCtx, request);
  };
  scriptClaim(assignment());
  b->claimTick(serving);
  EXPECT_EQ(row().Phase, "running");
  EXPECT_TRUE(control->completions().empty());
  // The outbox is checked as well as the control plane, since a completion stored but not yet sent
  // would end the run at the next start instead of letting it be taken up again.
  EXPECT_EQ(store->pendingOutbox(ctx(), 100)->size(), 0u);
}

TEST_F(PipelineTest, HeartbeatsFailingLongerThanTheGraceStopTheAgent) {
  launcher->run = untilStopped;
  int running = 0;
  control->onExecutionHeartbeat = [&](const rp::ExecutionHeartbeatInput& beat) -> std::optional<base::Error> {
    // The first running heartbeat succeeds, so the grace is counted from the second one and not
    // from the start of the run.
    if (beat.phase == "running" && ++running > 1) return unavailable();
    return std::nullopt;
  };
  auto b = started(runtimeOptions());
  scriptClaim(assignment());
  b->claimTick(ctx());
  // The launcher returns runtime_timeout for the stopped agent, but the report names the outage
  // that made the broker stop it.
  EXPECT_EQ(outcomes(), std::vector<std::string>{"failed control_plane_unavailable"});
  // Failures at 30 s to 120 s of failing are deferred; the one past the 90 s
  // grace stops the run.
  EXPECT_EQ(warningsStartingWith("execution heartbeat deferred, agent still running (execution=execution-1): ").size(),
            4u);
}

// The first failure at 30 s sets the start. At 120 s the span is exactly 90 s and still within the
// grace, and at 121 s it is 91 s and over. After the reset the failure at 150 s starts a new span,
// so 200 s is just 50 s in. Without the reset, 150 - 30 = 120 s would have been too long.
TEST(HeartbeatGraceTest, CountsFromTheFirstFailureSinceTheLastSuccess) {
  using runner::interfaces::heartbeatFailedTooLong;
  const auto t0 = base::Clock::time_point{};
  // Passed by reference and filled in by the function at the first failure. The caller's part is
  // to clear it after a success.
  std::optional<base::Clock::time_point> since;
  EXPECT_FALSE(heartbeatFailedTooLong(since, t0 + std::chrono::seconds(30), std::chrono::seconds(90)));
  EXPECT_FALSE(heartbeatFailedTooLong(since, t0 + std::chrono::seconds(120), std::chrono::seconds(90)));
  EXPECT_TRUE(heartbeatFailedTooLong(since, t0 + std::chrono::seconds(121), std::chrono::seconds(90)));
  since.reset();  // a success in between
  EXPECT_FALSE(heartbeatFailedTooLong(since, t0 + std::chrono::seconds(150), std::chrono::seconds(90)));
  EXPECT_FALSE(heartbeatFailedTooLong(since, t0 + std::chrono::seconds(200), std::chrono::seconds(90)));
}

TEST_F(PipelineTest, FinalisationRetriesWithGrowingDelaysUntilItsBudgetIsSpent) {
  runner::interfaces::AssignmentHooks hooks;
  int attempts = 0;
  hooks.runIntegrationTests = [&](const base::Context&, const runner::interfaces::IntegrationTestRun&,
                                  const std::optional<rp::CodingArtifact>&, const rp::Assignment&,
                                  const runner::interfaces::WorktreeSnapshot&) -> base::Result<> {
    ++attempts;
    // The attempt's number goes into the cause, so the log check below can tell that the first
    // warning carries the error of the first attempt.
    return base::fail(runner::newDiagnostic("control_plane_unavailable", "integration tests unreachable",
                                            base::Error("attempt " + std::to_string(attempts))));
  };
  auto b = started(runtimeOptions(hooks));
  scriptClaim(assignment());
  b->claimTick(ctx());

  const auto completions = control->completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].failure_code, "finalize_retry_exhausted");
  EXPECT_EQ(completions[0].failure_summary, "runner could not finalize the execution within its retry budget");
  // The wait doubles from 5 s and is capped at one minute, so 40 s is followed by 60 s and not by
  // 80 s. With thirteen waits at the cap the total is 75 + 780 = 855 s.
  std::vector<std::string> want = {"5s", "10s", "20s", "40s"};
  for (int i = 0; i < 13; ++i) want.push_back("1m0s");
  std::vector<std::string> delays;
  for (const auto& m : warningsStartingWith("runner finalize deferred, retrying in ")) {
    // 38 is the length of the prefix searched for above, so the cut runs from the delay to the
    // next space: "5s (execution=..." gives "5s". A change to the wording of the warning has to
    // change this number too.
    delays.push_back(m.substr(38, m.find(' ', 38) - 38));
  }
  EXPECT_EQ(delays, want);
  // Seventeen waits lie between eighteen attempts. The last failure is followed by the exhaustion
  // report and not by another wait, so it adds no entry to the delays.
  EXPECT_EQ(attempts, 18);
  EXPECT_EQ(warningsStartingWith("runner finalize deferred, retrying in 5s (execution=execution-1): "
                                 "control_plane_unavailable: integration tests unreachable: attempt 1")
                .size(),
            1u);
  // The exhaustion report names the last attempt's cause in the log only.
  EXPECT_EQ(row().LastErrorCode, "finalize_retry_exhausted");
}

TEST_F(PipelineTest, AFinalisationThatFailsOnceCompletesOnTheSecondAttempt) {
  runner::interfaces::AssignmentHooks hooks;
  int attempts = 0;
  hooks.runIntegrationTests = [&](const base::Context&, const runner::interfaces::IntegrationTestRun&,
                                  const std::optional<rp::CodingArtifact>&, const rp::Assignment&,
                                  const runner::interfaces::WorktreeSnapshot&) -> base::Result<> {
    // An outage is worth another try, so the first attempt is put off and the second reaches the
    // end of finalisation.
    if (++attempts == 1) return base::fail(unavailable());
    return {};
  };
  auto b = started(runtimeOptions(hooks));
  scriptClaim(assignment());
  b->claimTick(ctx());
  EXPECT_EQ(outcomes(), std::vector<std::string>{"completed "});
  EXPECT_EQ(warningsStartingWith("runner finalize deferred, retrying in ").size(), 1u);
  EXPECT_EQ(control->observations().size(), 2u);  // the final one queued once
}

// The code decides whether finalisation is repeated. A failed test is a verdict on the work, so it
// is reported from the first attempt with its own code, where control_plane_unavailable would have
// led to a delay.
TEST_F(PipelineTest, AFailedIntegrationTestFailsTheRunAtOnce) {
  runner::interfaces::AssignmentHooks hooks;
  hooks.runIntegrationTests = [](const base::Context&, const runner::interfaces::IntegrationTestRun&,
                                 const std::optional<rp::CodingArtifact>&, const rp::Assignment&,
                                 const runner::interfaces::WorktreeSnapshot&) -> base::Result<> {
    return base::fail(runner::newDiagnostic("integration_test_failed", "api-smoke failed"));
  };
  auto b = started(runtimeOptions(hooks));
  scriptClaim(assignment());
  b->claimTick(ctx());
  EXPECT_EQ(outcomes(), std::vector<std::string>{"failed integration_test_failed"});
  EXPECT_TRUE(warningsStartingWith("runner finalize deferred").empty());
}

TEST_F(PipelineTest, IntegrationTestsRunWithTheBrokersIdentityAndItsVerifyingHeartbeat) {
  auto snapshotter = std::make_shared<FakeSnapshotter>();
  runner::interfaces::AssignmentHooks hooks;
  std::optional<runner::interfaces::IntegrationTestRun> lent;
  hooks.runIntegrationTests = [&](const base::Context& c, const runner::interfaces::IntegrationTestRun& run,
                                  const std::optional<rp::CodingArtifact>&, const rp::Assignment& a,
                                  const runner::interfaces::WorktreeSnapshot& snapshot) -> base::Result<> {
    // The run is copied so that its members can be checked after the tick. The snapshotter pointer
    // inside stays valid because the test holds a shared owner of it.
    lent = run;
    // The heartbeat's result is the hook's result, so the completed outcome below also shows that
    // the control plane took this heartbeat.
    return run.Heartbeat(c, a, snapshot.HeadOID);
  };
  auto options = runtimeOptions(hooks);
  options.push_back(runner::broker::WithIntegrationTests(snapshotter));
  auto b = started(std::move(options));
  scriptClaim(assignment());
  b->claimTick(ctx());

  ASSERT_TRUE(lent);
  EXPECT_EQ(lent->Snapshotter, snapshotter.get());
  EXPECT_NE(lent->Control, nullptr);
  EXPECT_EQ(lent->RunnerInstanceUUID, "instance-1");
  EXPECT_EQ(lent->ControlToken, kToken);
  EXPECT_EQ(lent->Time, time);  // the broker's own clock
  const auto beats = control->executionHeartbeats();
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.back().phase, "verifying");
  EXPECT_EQ(beats.back().head_oid, row().HeadOID);
  EXPECT_EQ(beats.back().control_token, kToken);
  EXPECT_EQ(outcomes(), std::vector<std::string>{"completed "});
}

// The agent has already finished here, so the lease is lost during finalisation and not while
// running. The text differs from that of a terminal lease, but a lease that was not found also
// ends in abandonment without a report.
TEST_F(PipelineTest, ALeaseLossAtVerifyingAbandonsWithoutReport) {
  control->onExecutionHeartbeat = [&](const rp::ExecutionHeartbeatInput& beat) -> std::optional<base::Error> {
    if (beat.phase == "verifying") return rejected("workspace lease was not found");
    return std::nullopt;
  };
  auto b = started(runtimeOptions());
  scriptClaim(assignment());
  b->claimTick(ctx());
  EXPECT_EQ(row().Phase, "abandoned");
  EXPECT_TRUE(control->completions().empty());
}

// A tool server that did not stop may still run commands in the worktree:
// no Git of the runner's own looks at it, so its dirt decides nothing.
TEST_F(PipelineTest, AnAgentErrorOnADirtyWorktreeWithAnExhaustedStepBudgetIsReportedAsSuch) {
  struct Case {
    const char* name;
    bool dirty;
    std::string error;
    bool sessionStopped;
    std::string wantCode;
  };
  // The stop reason is the same in all three cases. It replaces the error's code only if the
  // worktree is dirty and the session has stopped. A clean worktree keeps runtime_exit_failed, and
  // a server still running keeps its own code despite the dirt.
  const Case cases[] = {{"dirty", true, "runtime_exit_failed", true, "step_budget_exhausted"},
                        {"clean", false, "runtime_exit_failed", true, "runtime_exit_failed"},
                        {"server still running", true, "runner_local_server_shutdown_failed", false,
                         "runner_local_server_shutdown_failed"}};
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    const auto hooks = codingHooks();
    const bool dirty = c.dirty;
    const std::string error = c.error;
    const bool stopped = c.sessionStopped;
    launcher->run = [dirty, error, stopped](const base::Context&,
                                            const RuntimeLaunchRequest& request) -> RuntimeLaunchOutcome {
      // An untracked file is enough to make the worktree dirty, and no commit is needed.
      if (dirty) testkit::writeFile(request.WorktreePath + "/scratch.txt", "unfinished\n");
      return {.Result = {.StopReason = "step_budget_exhausted"},
              .Error = runner::newDiagnostic(error, "it ended"),
              .SessionStopped = stopped,
              .GitLinkRestored = stopped};
    };
    auto b = started(runtimeOptions(hooks));
    scriptClaim(codingAssignment(fixtures::sessionProfile()));
    b->claimTick(ctx());
    EXPECT_EQ(outcomes(), std::vector<std::string>{"failed " + c.wantCode}) << c.name;
  }
}

// Whatever ends a run whose tool session did not stop (the agent's own
// end, the time limit, failing heartbeats, a lost lease), its commands may
// still run in the worktree, which the launcher left with ".git" set aside:
// no Git of the runner's touches it (the re-verification would move the
// link back, a final observation would be due), the report names the head
// the run began at, and the row's last error says why.
TEST_F(PipelineTest, ARunWhoseToolSessionDidNotStopLeavesTheWorktreeAsTheLauncherLeftIt) {
  // The four ways a run can end here. Child returns at once, and the other three wait in the
  // launcher until the broker ends the run's context.
  enum class End { Child, TimeLimit, HeartbeatsFail, LeaseLost };
  struct Case {
    const char* name;
    End end;
    bool setAside;  // ".git" set aside for the run (Landlock), else left in place
    std::vector<std::string> want;  // the reports
    std::string phase;
  };
  const Case cases[] = {
      {"the agent ended", End::Child, true, {"failed runner_local_server_shutdown_failed"}, "failed"},
      {"the agent ended, .git in place", End::Child, false, {"failed runner_local_server_shutdown_failed"}, "failed"},
      {"the time limit", End::TimeLimit, true, {"failed runner_local_server_shutdown_failed"}, "failed"},
      {"failing heartbeats", End::HeartbeatsFail, true, {"failed runner_local_server_shutdown_failed"}, "failed"},
      {"a lost lease", End::LeaseLost, true, {}, "abandoned"},
  };
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    std::string worktree;
    launcher->run = [&](const base::Context& runCtx, const RuntimeLaunchRequest& request) -> RuntimeLaunchOutcome {
      worktree = request.WorktreePath;
      // Does what a launcher does under Landlock: the worktree's .git link is moved into a private
      // directory beside the worktree. The test leaves it there, as a launcher would whose tool
      // session has not stopped.
      if (c.setAside) EXPECT_TRUE(runner::worktrees::protectRuntimeGitMetadata(request.WorktreePath)) << c.name;
      testkit::writeFile(request.WorktreePath + "/a.txt", "rewritten by a command\n");
      if (c.end != End::Child) {
        while (!runCtx.done()) (void)runCtx.sleep(std::chrono::milliseconds(2));
      }
      return {.Error = runner::newDiagnostic("runner_local_server_shutdown_failed",
                                             "runner-local server did not stop before runtime completion"),
              .SessionStopped = false,
              .GitLinkRestored = !c.setAside};
    };
    int running = 0;
    control->onExecutionHeartbeat = [&](const rp::ExecutionHeartbeatInput& beat) -> std::optional<base::Error> {
      // Lets other phases and the first running heartbeat through, so the agent is at work before
      // the case's own ending starts. For the child's end and the time limit, later heartbeats
      // succeed as well.
      if (beat.phase != "running" || ++running == 1) return std::nullopt;
      if (c.end == End::HeartbeatsFail) return unavailable();
      if (c.end == End::LeaseLost) return rejected("workspace lease is already terminal");
      return std::nullopt;
    };
    auto cfg = config();
    cfg.MaxConcurrency = 1;
    if (c.end == End::TimeLimit) cfg.RuntimeTimeout = std::chrono::milliseconds(100);
    auto b = pipelineBroker(runtimeOptions(), cfg);
    ASSERT_TRUE(b->Initialize(ctx())) << c.name;
    scriptClaim(assignment());
    b->claimTick(ctx());

    EXPECT_EQ(outcomes(), c.want) << c.name;
    for (const auto& completion : control->completions()) EXPECT_EQ(completion.head_oid, baseOID) << c.name;
    // A run stopped at its limit with its session ended gives two observations. The missing second
    // one shows that Git was not asked about this worktree again.
    EXPECT_EQ(control->observations().size(), 1u) << c.name << ": only the preparation's";
    const auto r = row();
    EXPECT_EQ(r.Phase, c.phase) << c.name;
    // Holds for the lost lease too: the row is abandoned without a report, but its error names the
    // session that did not stop and not the lease.
    EXPECT_EQ(r.LastErrorCode, "runner_local_server_shutdown_failed") << c.name;
    // Checks both directions: a link that was set aside must not have been moved back, and one
    // left in place must not have been moved away.
    EXPECT_EQ(fs::exists(worktree + "/.git"), !c.setAside) << c.name << ": the link was moved";
    // There is no slash before the suffix, so the private directory is a sibling of the worktree
    // and not inside it.
    EXPECT_EQ(fs::is_regular_file(worktree + ".talvendo-runtime-private/git-link"), c.setAside) << c.name;
  }
}

// A serve hands each run a token of its own: the run's texts are masked
// while it may print it, and it is let go once its tool session stopped.
TEST_F(PipelineTest, ARunsAgentTokenIsForgottenOnceItsToolSessionStopped) {
  struct Case {
    const char* name;
    std::optional<base::Error> error;
    bool sessionStopped;
    bool forgotten;
  };
  const Case cases[] = {
      {"completed", std::nullopt, true, true},
      {"failed", base::Error("agent crashed"), true, true},
      {"its session still running", base::Error("agent crashed"), false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    // Masking is kept outside the fixture, so a token remembered by one case could still be masked
    // in the next. A token of its own for every case makes the final check speak for that case
    // alone.
    const std::string token = "pipeline-agent-token-" + std::to_string(++n);
    issuer->token = token;
    issuer->rememberToken = true;
    std::string maskedDuringRun;
    launcher->run = [&](const base::Context&, const RuntimeLaunchRequest& request) -> RuntimeLaunchOutcome {
      // Masked while the agent runs, because afterwards the token may already be forgotten and the
      // same call would return it in clear text.
      maskedDuringRun = base::secrets::mask("echo " + request.AgentToken);
      return {.Result = {.Status = c.error ? "" : "completed"}, .Error = c.error, .SessionStopped = c.sessionStopped};
    };
    auto b = started(runtimeOptions());
    scriptClaim(assignment());
    b->claimTick(ctx());
    ASSERT_EQ(control->completions().size(), 1u) << c.name;
    EXPECT_EQ(maskedDuringRun, "echo [redacted]") << c.name;
    // A forgotten token comes back from mask unchanged. In the last case commands of the running
    // session may still print it, so it has to stay redacted.
    EXPECT_EQ(base::secrets::mask(token), c.forgotten ? token : "[redacted]") << c.name;
  }
}

// One refusal of a store step during preparation (a trigger stands in for
// a failed write) is tried again: the run starts and completes.
TEST_F(PipelineTest, AStoreStepRefusedOnceDuringPreparationIsTriedAgain) {
  struct Case {
    const char* name;
    std::string trigger;
  };
  // One case for every store write between the claim and the launch. The observation trigger would
  // fit the final observation too, but by then it has been dropped.
  const Case cases[] = {
      {"the preparing row", "BEFORE UPDATE ON assignments WHEN NEW.local_phase = 'preparing'"},
      {"the first observation", "BEFORE INSERT ON outbox WHEN NEW.kind = 'git_observation'"},
      {"the ready row", "BEFORE UPDATE ON assignments WHEN NEW.local_phase = 'ready'"},
      {"the running row", "BEFORE UPDATE ON assignments WHEN NEW.local_phase = 'running'"},
  };
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    auto b = started(runtimeOptions());
    // Set after the broker has started, so the writes of the start itself are not affected and the
    // first matching write is one of this run.
    storetest::sqlite3(storePath(),
                       "CREATE TRIGGER fault " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    // The fault passes once the broker waits to try again.
    std::atomic<bool> dropped{false};
    time->onSleep([&](const base::Context& sleeping, base::Duration) {
      // exchange returns the old value, so just the first sleeper drops the trigger. A second DROP
      // would fail because the trigger no longer exists. The flag is atomic since waits can come
      // from more than one thread.
      if (!dropped.exchange(true)) storetest::sqlite3(storePath(), "DROP TRIGGER fault;");
      (void)sleeping.sleep(std::chrono::milliseconds(1));
    });
    scriptClaim(assignment());
    b->claimTick(ctx());
    EXPECT_EQ(outcomes(), std::vector<std::string>{"completed "}) << c.name;
    // The refused step is repeated by itself and not the whole run: the agent is started once, and
    // the two observations are those of a normal run.
    EXPECT_EQ(launcher->requests().size(), 1u) << c.name;
    EXPECT_EQ(control->observations().size(), 2u) << c.name;
    EXPECT_EQ(warningsStartingWith("runner store step deferred, retrying in 1s (execution=execution-1): ").size(), 1u)
        << c.name;
  }
}

// A coding run that commits: the session's dependencies reach the policy,
// the evidence is checked against the final head, the capture is retried
// once after a refusal of the unacknowledged head, and the completion
// carries the evidence.
class RecordingCapturer : public runner::interfaces::CodingArtifactCapturer {
 public:
  int calls = 0;
  base::Result<rp::CodingArtifact> Capture(const base::Context&, const rp::Assignment&,
                                           const runner::interfaces::WorktreeSnapshot& snapshot) override {
    // The refusal is tagged with the reserve stage and written in mixed case, so it passes only if
    // the broker's matching of the text ignores case. The second call succeeds and returns an
    // artifact for the head it was asked about.
    if (++calls == 1) {
      return base::fail(runner::interfaces::captureStagedError(
          "reserve", base::Error("head is not the Clean Latest ACKNOWLEDGED head")));
    }
    return rp::CodingArtifact{.head_oid = snapshot.HeadOID};
  }
};

TEST_F(PipelineTest, ACodingRunThatCommitsCompletesWithItsEvidence) {
  const auto hooks = codingHooks({.Kind = "python-uv",
                                  .LockDigest = "sha256:" + std::string(64, 'd'),
                                  .Duration = std::chrono::microseconds(1234567),
                                  .Environment = {{"UV_CACHE_DIR", "/deps/cache"}},
                                  .DependencyRoot = "/deps"});
  const auto profile = fixtures::sessionProfile();
  launcher->run = [&](const base::Context&, const RuntimeLaunchRequest& request) {
    // The evidence is made for the commit created right here, which becomes the final head.
    // Evidence for an earlier commit would not count, because the commands must have passed on
    // exactly that head.
    return completedWithPassingEvidence(profile, commitOneFile(request.WorktreePath));
  };
  auto capturer = std::make_shared<RecordingCapturer>();
  auto options = runtimeOptions(hooks);
  options.push_back(runner::broker::WithCodingArtifactManager(capturer));
  auto b = started(std::move(options));
  scriptClaim(codingAssignment(profile));
  b->claimTick(ctx());

  const auto completions = control->completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].outcome, "completed");
  EXPECT_NE(completions[0].head_oid, baseOID);
  EXPECT_EQ(completions[0].validation_evidence.size(), 2u);
  // One refused call and one accepted call. A second refusal is not covered here, as the capturer
  // gives just the first.
  EXPECT_EQ(capturer->calls, 2);
  EXPECT_EQ(warningsStartingWith("coding artifact reserve refused until the head is acknowledged").size(), 1u);
  EXPECT_EQ(loggedCount("prepared python-uv dependencies for session=session-1 lock_digest=sha256:" +
                        std::string(64, 'd') + " in 1.235s"),
            1u);
  const auto policy = launcher->requests().at(0).LocalToolPolicy;
  EXPECT_EQ(policy.CommandReadOnlyRoots.front(), "/deps");
  // The whole list is compared: the hook's policy was empty, so the prepared dependency root must
  // be its single entry.
  EXPECT_EQ(policy.CommandReadOnlyRoots, std::vector<std::string>{"/deps"});
  expectCommandGitView(policy);
  EXPECT_EQ(policy.CommandEnvironment, (std::map<std::string, std::string>{{"UV_CACHE_DIR", "/deps/cache"}}));
  EXPECT_EQ(policy.PreparedDependencyKind, "python-uv");
}

// The text after the fixed sentence depends on what is given: missing commands are listed as not
// run, a validation error is quoted, and with neither the sentence stands alone without a colon.
TEST(EvidenceSummaryTest, NamesTheGapsOrTheValidationErrorOrNeither) {
  auto profile = fixtures::sessionProfile();
  const std::string head(40, 'e');
  EXPECT_EQ(runner::broker::requiredCommandEvidenceSummary({"lint", "test"}, head, {}, profile, std::nullopt),
            "required repository commands have no passing evidence on the exact final Git head: lint not run, test "
            "not run");
  EXPECT_EQ(runner::broker::requiredCommandEvidenceSummary({}, head, {}, profile,
                                                           base::Error("no validation command is required")),
            "required repository commands have no passing evidence on the exact final Git head: no validation command "
            "is required");
  EXPECT_EQ(runner::broker::requiredCommandEvidenceSummary({}, head, {}, profile, std::nullopt),
            "required repository commands have no passing evidence on the exact final Git head");
}

// Three things must come together for a retry: a stage carried as the error's payload, that stage
// being reserve, and a text that names the clean latest acknowledged head in whatever case. The
// stage is also found inside a wrapping error.
TEST(CaptureRefusalTest, OnlyAReserveStageNamingTheUnacknowledgedHeadIsRetried) {
  using runner::broker::isUnacknowledgedHeadRefusal;
  using runner::interfaces::captureStagedError;
  EXPECT_TRUE(isUnacknowledgedHeadRefusal(captureStagedError("reserve", base::Error("not CLEAN LATEST acknowledged"))));
  EXPECT_TRUE(isUnacknowledgedHeadRefusal(
      base::Error::wrap("capture", {captureStagedError("reserve", base::Error("clean latest acknowledged head"))})));
  EXPECT_FALSE(isUnacknowledgedHeadRefusal(captureStagedError("upload", base::Error("clean latest acknowledged"))));
  EXPECT_FALSE(isUnacknowledgedHeadRefusal(captureStagedError("reserve", base::Error("quota exceeded"))));
  // The word reserve stands only in the text here and there is no stage payload, so the error is
  // not taken for a refusal of the reserve stage.
  EXPECT_FALSE(isUnacknowledgedHeadRefusal(base::Error("reserve: clean latest acknowledged")));
  // The summary leaves the runner with the report, so the address in the cause is replaced by
  // [redacted] while the stage and the rest of the text stay readable.
  EXPECT_EQ(runner::broker::codingArtifactCaptureSummary(
                captureStagedError("upload", base::Error("PUT https://store/x failed"))),
            "portable coding result could not be captured: upload: PUT [redacted] failed");
  // An error without a stage still gives a usable summary, with unknown in the place of the stage.
  EXPECT_EQ(runner::broker::codingArtifactCaptureSummary(base::Error("boom")),
            "portable coding result could not be captured: unknown: boom");
}

TEST(CaptureRefusalTest, TheSummaryNamesTheStageAndCutsTheCauseAtACharacterBoundary) {
  // The accented letter takes two bytes in UTF-8, bytes 200 and 201 of 250. A cut at 200 bytes
  // would keep half of it and leave invalid text, so the whole letter is dropped and 199 bytes
  // remain.
  const std::string cause = std::string(199, 'x') + "é" + std::string(49, 'y');  // é starts at byte 200
  // The stage is in the payload and the cause is a child error. The expected summary has "upload:
  // " once and no "outer: ", so it is put together from these two parts and not from the text of
  // the wrapping error.
  const base::Error stagedError =
      base::Error::withPayload("upload: " + cause, {base::Error(cause)}, runner::interfaces::CaptureStage{"upload"});
  EXPECT_EQ(
      runner::broker::codingArtifactCaptureSummary(base::Error::wrap("outer: " + stagedError.text(), {stagedError})),
      "portable coding result could not be captured: upload: " + std::string(199, 'x'));
}

}  // namespace

namespace {

// A verified environment with one bundle for the prebuilt profile's lock.
class BundleEnvironment : public runner::interfaces::VerifiedRuntimeEnvironment {
 public:
  // The members are public so that a case can change the environment before a broker is built on
  // it. Unchanged, they agree with the prebuilt profile.
  std::string lock = fixtures::prebuiltProfile().dependency_lock_digest;
  std::optional<runner::interfaces::AdmittedBundle> bundle =
      runner::interfaces::AdmittedBundle{.BundleDigest = "sha256:" + std::string(64, 'f'),
                                         .Root = "/bundles/python",
                                         .CommandEnvironment = {{"PYTHONPATH", "/bundles/python/lib"}}};
  std::string manifest = "sha256:" + std::string(64, '9');
  // Left unset, both checks succeed. A case that sets one of them makes the matching call fail
  // with that error.
  std::optional<base::Error> lockError;
  std::optional<base::Error> linkError;

  std::vector<std::string> DependencyLockDigests() const override { return {lock}; }
  std::optional<runner::interfaces::AdmittedBundle> Bundle(std::string_view digest) const override {
    // Knows a bundle for its own lock alone. After a case has reset the bundle, the lock is still
    // listed as admitted but nothing is found for it, which is a separate refusal from an unknown
    // lock.
    if (digest != lock) return std::nullopt;
    return bundle;
  }
  std::string RuntimeManifestDigest() const override { return manifest; }
  base::Result<> VerifyRepositoryLock(std::string_view, const std::string&) const override {
    if (lockError) return base::fail(*lockError);
    return {};
  }
  base::Result<> MaterializeWorkspaceLinks(const base::Context&, const std::string&,
                                           const runner::interfaces::AdmittedBundle&) const override {
    if (linkError) return base::fail(*linkError);
    return {};
  }
};

class EnvironmentPipelineTest : public PipelineTest {
 public:
  // Takes the digests and capabilities from the same profile the assignments use, so runner and
  // claim agree until a case changes one side.
  runner::broker::BrokerConfig environmentConfig() const {
    const auto profile = fixtures::prebuiltProfile();
    auto c = config();
    c.MaxConcurrency = 1;
    c.EnvironmentDigest = profile.environment_digest;
    c.DependencyLockDigests = {profile.dependency_lock_digest};
    c.Capabilities.push_back(profile.environment_capability);
    c.Capabilities.push_back(profile.dependency_capability);
    return c;
  }
  // Hides the base class's version, which takes a profile. The qualified call is needed because
  // the plain name would find this function, which has no parameter.
  rp::Assignment codingAssignment() const { return PipelineFixture::codingAssignment(fixtures::prebuiltProfile()); }
};

}  // namespace

TEST_F(EnvironmentPipelineTest, APrebuiltProfileMustMatchTheVerifiedEnvironmentExactly) {
  struct Case {
    const char* name;
    // Gets both sides, as a mismatch can come from the claim or from the environment.
    std::function<void(rp::Assignment&, BundleEnvironment&)> change;
    std::string wantError;  // empty: claimed
  };
  const std::string evidence =
      "runner claim: execution_environment_unavailable: claimed environment materialization evidence does not match "
      "this runner";
  // Build evidence is optional, but what is given has to agree. Empty digests are accepted,
  // matching ones are accepted, and one differing manifest or bundle digest is enough for a
  // refusal even with the rest left empty.
  const Case cases[] = {
      {"evidence digests left empty", [](rp::Assignment&, BundleEnvironment&) {}, ""},
      {"evidence digests matching",
       [](rp::Assignment& a, BundleEnvironment& e) {
         a.execution_profile->environment_build_uuid = "build-1";
         a.execution_profile->environment_build_request_digest = std::string(64, '5');
         // Read from the environment under test and not written out again, so the case keeps
         // matching if the fixture's digest changes.
         a.execution_profile->environment_runtime_manifest_digest = e.manifest;
         a.execution_profile->environment_dependency_bundle_digest = e.bundle->BundleDigest;
       },
       ""},
      {"other environment",
       [](rp::Assignment& a, BundleEnvironment&) {
         a.execution_profile->environment_digest = "sha256:" + std::string(64, '1');
       },
       "runner claim: execution_environment_unavailable: claimed execution profile does not match this runner "
       "environment"},
      {"unadmitted lock",
       [](rp::Assignment& a, BundleEnvironment&) {
         a.execution_profile->dependency_lock_digest = "sha256:" + std::string(64, '2');
       },
       "runner claim: execution_environment_unavailable: claimed execution profile does not match this runner "
       "environment"},
      {"no bundle", [](rp::Assignment&, BundleEnvironment& e) { e.bundle.reset(); },
       "runner claim: execution_environment_unavailable: claimed dependency bundle is not present in the verified "
       "runner environment"},
      {"other manifest",
       [](rp::Assignment& a, BundleEnvironment&) {
         a.execution_profile->environment_runtime_manifest_digest = "sha256:" + std::string(64, '3');
       },
       evidence},
      {"other bundle",
       [](rp::Assignment& a, BundleEnvironment&) {
         a.execution_profile->environment_dependency_bundle_digest = "sha256:" + std::string(64, '4');
       },
       evidence},
  };
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    auto environment = std::make_shared<BundleEnvironment>();
    auto a = codingAssignment();
    // Applied before the broker is built, so it makes no difference whether the broker reads the
    // environment when it is created or later.
    c.change(a, *environment);
    auto b = pipelineBroker({runner::broker::WithRuntimeEnvironment(environment)}, environmentConfig());
    ASSERT_TRUE(b) << c.name;
    ASSERT_TRUE(b->Initialize(ctx())) << c.name;
    scriptClaim(a);
    b->claimTick(ctx());
    EXPECT_EQ(b->claimError(), c.wantError) << c.name;
    // Ties storage to the error: an accepted claim has a row, and a refused one has none.
    EXPECT_EQ(bool(store->assignment(ctx(), "execution-1")), c.wantError.empty()) << c.name;
  }
}

TEST_F(EnvironmentPipelineTest, TheBundleReachesTheRunOrItsFailureFailsTheRun) {
  struct Case {
    const char* name;
    std::function<void(BundleEnvironment&)> change;
    std::string wantOutcome;
    size_t wantRuns;
  };
  // The first two faults arise in preparation, after the claim has been accepted, so they are
  // reported as failed runs with no launch. In the third the agent does start, and the run fails
  // later for want of evidence.
  const Case cases[] = {
      {"lock files differ", [](BundleEnvironment& e) { e.lockError = base::Error("uv.lock differs"); },
       "failed repository_dependency_lock_mismatch", 0},
      {"links fail", [](BundleEnvironment& e) { e.linkError = base::Error("node_modules exists"); },
       "failed repository_dependency_projection_failed", 0},
      // The run itself records no evidence, so the final check fails.
      {"projected", [](BundleEnvironment&) {}, "failed repository_validation_incomplete", 1},
  };
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    auto environment = std::make_shared<BundleEnvironment>();
    c.change(*environment);
    auto options = runtimeOptions(codingHooks());
    options.push_back(runner::broker::WithRuntimeEnvironment(environment));
    auto b = pipelineBroker(std::move(options), environmentConfig());
    ASSERT_TRUE(b->Initialize(ctx())) << c.name;
    scriptClaim(codingAssignment());
    b->claimTick(ctx());
    EXPECT_EQ(outcomes(), std::vector<std::string>{c.wantOutcome}) << c.name;
    const auto runs = launcher->requests();
    ASSERT_EQ(runs.size(), c.wantRuns) << c.name;
    // The cases that fail in preparation have no launch request to look at, and indexing the empty
    // list would be undefined.
    if (runs.empty()) continue;
    EXPECT_EQ(runs[0].LocalToolPolicy.CommandReadOnlyRoots.front(), "/bundles/python") << c.name;
    EXPECT_EQ(runs[0].LocalToolPolicy.CommandReadOnlyRoots, std::vector<std::string>{"/bundles/python"}) << c.name;
    expectCommandGitView(runs[0].LocalToolPolicy);
    EXPECT_EQ(runs[0].LocalToolPolicy.CommandEnvironment,
              (std::map<std::string, std::string>{{"PYTHONPATH", "/bundles/python/lib"}}));
    // Both required commands are listed as not run, since the launcher returned no evidence for
    // either of them.
    EXPECT_EQ(control->completions()[0].failure_summary,
              "required repository commands have no passing evidence on the exact final Git head: lint not run, test "
              "not run");
  }
}

namespace {

// Notes the calls and does nothing else. In particular it does not end the execution, so the tests
// write the completed and acknowledged row themselves before they start the next broker.
class RecordingSandbox : public runner::interfaces::SandboxRuntime {
 public:
  // The tests give one sandbox object to several brokers in turn, so this list runs on across
  // starts.
  std::vector<std::string> calls;
  bool removeFails = false;
  base::Result<> Run(const base::Context&, std::string_view phase, const rp::Assignment& a) override {
    calls.push_back("run " + std::string(phase) + " " + a.runner_execution_uuid);
    return {};
  }
  base::Result<> Remove(const base::Context&, const runner::state::LocalAssignment& row) override {
    // Noted before the failure is returned, so a removal that did not succeed counts as an attempt
    // as well.
    calls.push_back("remove " + row.Assignment.runner_execution_uuid);
    if (removeFails) return base::fail("remove /sandboxes/execution-1: device or resource busy");
    return {};
  }
};

// A broker with sandbox attached that has claimed and run execution-1.
std::unique_ptr<runner::broker::Broker> runOneSandboxExecution(PipelineTest& test,
                                                               const std::shared_ptr<RecordingSandbox>& sandbox) {
  // Uses EXPECT and not ASSERT throughout, because GoogleTest's ASSERT macros need a function
  // returning void and this one returns the broker.
  auto b = test.pipelineBroker({runner::broker::WithSandboxRuntime(sandbox)});
  EXPECT_TRUE(b->Initialize(ctx()));
  auto a = fixtures::sandboxAssignment();
  a.worktree_uuid = "echo";
  test.scriptClaim(a);
  EXPECT_TRUE(b->claimTick(ctx()));
  return b;
}

}  // namespace

TEST_F(PipelineTest, SandboxExecutionsLeaveThePipelineForTheSandboxRuntime) {
  auto sandbox = std::make_shared<RecordingSandbox>();
  auto b = runOneSandboxExecution(*this, sandbox);
  EXPECT_EQ(sandbox->calls, std::vector<std::string>{"run claimed execution-1"});
  // The pipeline's own heartbeats stay away: the sandbox runtime is called with the phase claimed,
  // and from there on the execution is its concern.
  EXPECT_TRUE(control->executionHeartbeats().empty());

  // Once its end is acknowledged, the next start removes its directory.
  ASSERT_TRUE(store->updateAssignment(ctx(), "execution-1", {.Phase = "completed", .TerminalAcknowledged = true}));
  auto next = pipelineBroker({runner::broker::WithSandboxRuntime(sandbox)});
  ASSERT_TRUE(next->Initialize(ctx()));
  // The removal may still be under way when Initialize returns, so the calls and the row can be
  // checked only after this wait.
  next->awaitStartupCleanup();
  EXPECT_EQ(sandbox->calls, (std::vector<std::string>{"run claimed execution-1", "remove execution-1"}));
  EXPECT_EQ(row().CleanupState, "cleaned");
}

TEST_F(PipelineTest, ASandboxDirectoryThatCouldNotBeRemovedIsTriedAgainAtTheNextStart) {
  auto sandbox = std::make_shared<RecordingSandbox>();
  auto b = runOneSandboxExecution(*this, sandbox);
  ASSERT_TRUE(store->updateAssignment(ctx(), "execution-1", {.Phase = "completed", .TerminalAcknowledged = true}));

  sandbox->removeFails = true;
  auto failing = pipelineBroker({runner::broker::WithSandboxRuntime(sandbox)});
  // A directory that cannot be removed must not keep the runner from starting. The failure shows
  // in the row's cleanup state alone.
  ASSERT_TRUE(failing->Initialize(ctx()));
  failing->awaitStartupCleanup();
  EXPECT_NE(row().CleanupState, "cleaned");

  sandbox->removeFails = false;
  auto next = pipelineBroker({runner::broker::WithSandboxRuntime(sandbox)});
  ASSERT_TRUE(next->Initialize(ctx()));
  next->awaitStartupCleanup();
  // The second remove is the new attempt of the third broker. It comes about because the failed
  // one did not mark the row as cleaned, which would have taken it off the list for good.
  EXPECT_EQ(sandbox->calls,
            (std::vector<std::string>{"run claimed execution-1", "remove execution-1", "remove execution-1"}));
  EXPECT_EQ(row().CleanupState, "cleaned");
}
