// A coding run whose profile requires an integration test, from the claim to
// its completion: the real broker, worktrees over a real repository, real
// snapshots on the worktree root and the required-test run as runner serve
// attaches it; the control plane scripts the test's outcome, the agent
// commits and the capture hands back the durable artifact of its head.
#include <sys/stat.h>

#include <filesystem>

#include "runner/broker/pipeline_fixture.h"
#include "runner/integration/orchestration.h"
#include "runner/integration/snapshot.h"
#include "runnerprotocol/fixtures.h"

namespace {

using namespace brokertest;
namespace fs = std::filesystem;
using runner::interfaces::RuntimeLaunchOutcome;
using runner::interfaces::RuntimeLaunchRequest;

// Builds the artifact from its inputs instead of exporting anything. The head comes from the
// worktree snapshot and the execution and lease from the assignment, so the artifact names the
// very commit that the later dispatch must carry. The fixed "artifact-1" has to match the id that
// attempt() answers with.
class ExactCapturer : public runner::interfaces::CodingArtifactCapturer {
 public:
  base::Result<rp::CodingArtifact> Capture(const base::Context&, const rp::Assignment& a,
                                           const runner::interfaces::WorktreeSnapshot& snapshot) override {
    return rp::CodingArtifact{.artifact_uuid = "artifact-1",
                              .repository_uuid = a.repository_uuid,
                              .work_uuid = a.ticket_git_work_uuid,
                              .state = "available",
                              .head_oid = snapshot.HeadOID,
                              .execution_uuid = a.runner_execution_uuid,
                              .workspace_lease_uuid = a.workspace_lease_uuid};
  }
};

class RequiredIntegrationTestRun : public PipelineFixture {
 public:
  void SetUp() override {
    PipelineFixture::SetUp();
    // The snapshotter gets the same root as the real worktree manager, so its snapshots lie beside
    // the worktrees and snapshotPath() can be built from root().
    auto created = runner::integration::IntegrationSnapshotter::create(worktreeRoot());
    ASSERT_TRUE(created) << created.error().text();
    snapshots = *created;
    // Replaces the launcher's default run, which would report completion without a commit or any
    // command evidence.
    launcher->run = [this](const base::Context&, const RuntimeLaunchRequest& request) { return commitWork(request); };
    // "requested" is not a final outcome, so the broker has to go on to the status query, which
    // each test scripts for itself.
    control->onDispatch = [this](const rp::IntegrationTestDispatchInput& input) {
      dispatched.push_back(input);
      return attempt(input.head_oid, "requested");
    };
  }

  // The agent commits one file; its commands passed on that head.
  RuntimeLaunchOutcome commitWork(const RuntimeLaunchRequest& request) {
    // Stored in the fixture because look() and the status callbacks compare against it; they run
    // only after the agent has committed.
    head = commitOneFile(request.WorktreePath);
    return completedWithPassingEvidence(profile, head);
  }

  static rp::IntegrationTestDispatchOutput attempt(const std::string& headOID, const std::string& outcome,
                                                   const std::string& failureCode = "") {
    // These ids repeat what the claimed assignment holds: assignment() defaults to "execution-1"
    // and derives the lease as "lease-" + "execution-1".
    return {.runner_instance_uuid = "instance-1",
            .runner_execution_uuid = "execution-1",
            .workspace_lease_uuid = "lease-execution-1",
            .integration_test_attempt_uuid = "attempt-1",
            .coding_artifact_uuid = "artifact-1",
            .test_id = "api-smoke",
            .head_oid = headOID,
            .outcome = outcome,
            .failure_code = failureCode};
  }

  // The policy, toolchain and session dependencies are stubs that succeed at once; only the
  // integration test hook is the production function.
  runner::interfaces::AssignmentHooks hooks() const {
    runner::interfaces::AssignmentHooks h;
    h.localToolPolicy = [](const rp::Assignment&, const runner::state::Repository&,
                           const runner::interfaces::WorktreeSnapshot&) -> base::Result<runnertools::Policy> {
      return runnertools::Policy{};
    };
    h.resolveToolchain = [](std::string_view) -> base::Result<std::string> { return std::string("/usr/bin/uv"); };
    h.prepareSessionDependencies = [](const base::Context&, const std::string&, const rp::RepositoryExecutionProfile&)
        -> base::Result<runner::interfaces::SessionDependencies> { return runner::interfaces::SessionDependencies{}; };
    h.runIntegrationTests = runner::integration::runRequiredIntegrationTests;
    return h;
  }

  // Claims and runs the coding assignment to its end.
  void run() {
    // The snapshotter and the capturer join the runtime options before the start. The claim is
    // scripted once the broker has initialized, and the tests read completions and the row as soon
    // as this returns.
    auto options = runtimeOptions(hooks());
    options.push_back(runner::broker::WithCodingArtifactManager(std::make_shared<ExactCapturer>()));
    options.push_back(runner::broker::WithIntegrationTests(snapshots));
    auto b = started(std::move(options));
    scriptClaim(codingAssignment(profile));
    b->claimTick(ctx());
  }

  std::string snapshotPath() const { return snapshots->root() + "/integration-snapshots/execution-1/api-smoke"; }

  // What the control plane saw at each status query.
  struct Seen {
    bool snapshotAtHead = false;
    ino_t inode = 0;
    size_t completions = 0;
    std::string phase;
  };
  // Called from inside the status callback, so it records the state while the broker is still
  // waiting for the outcome, not the state left at the end.
  Seen look() {
    Seen seen;
    // The existence check comes first so that Git is not run in a missing directory; substr drops
    // the newline after the 40-digit commit id.
    seen.snapshotAtHead =
        fs::exists(snapshotPath()) && testkit::runGitIn(snapshotPath(), {"rev-parse", "HEAD"}).substr(0, 40) == head;
    // If stat fails the inode stays 0, so two missing snapshots would compare equal; a test
    // comparing inodes must also check snapshotAtHead.
    struct stat st {};
    if (::stat(snapshotPath().c_str(), &st) == 0) seen.inode = st.st_ino;
    seen.completions = control->completions().size();
    seen.phase = row().Phase;
    return seen;
  }

  rp::RepositoryExecutionProfile profile = [] {
    auto p = fixtures::sessionProfile();
    p.integration_tests = std::vector<rp::IntegrationTestSpec>{fixtures::smokeSpec()};
    return p;
  }();
  std::shared_ptr<runner::integration::IntegrationSnapshotter> snapshots;
  std::vector<rp::IntegrationTestDispatchInput> dispatched;
  std::string head;
};

TEST_F(RequiredIntegrationTestRun, CompletesOnlyAfterTheTestPassed) {
  std::vector<Seen> seen;
  control->onStatus = [&](const rp::IntegrationTestStatusInput&) {
    // The push comes before the size check, so queries 1 to 19 answer "running" and the 20th
    // answers "passed".
    seen.push_back(look());
    return attempt(head, seen.size() < 20 ? "running" : "passed");
  };
  run();

  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].head_oid, head);
  EXPECT_EQ(dispatched[0].snapshot_subpath, "integration-snapshots/execution-1/api-smoke");
  EXPECT_EQ(dispatched[0].coding_artifact_uuid, "artifact-1");
  ASSERT_EQ(seen.size(), 20u);
  for (const auto& s : seen) {
    EXPECT_TRUE(s.snapshotAtHead);
    EXPECT_EQ(s.completions, 0u);
    EXPECT_EQ(s.phase, "verifying");
  }
  // One verifying heartbeat before the wait, one 30 s into it.
  size_t verifying = 0;
  // The comparison adds 1 for a match and 0 otherwise, which leaves other phases out of the count.
  for (const auto& phase : control->executionPhases()) verifying += phase == "verifying";
  EXPECT_EQ(verifying, 2u);
  // outcomes() joins outcome and failure code with a space, so an empty code leaves the trailing
  // space.
  EXPECT_EQ(outcomes(), std::vector<std::string>{"completed "});
  EXPECT_EQ(row().Phase, "completed");
  // Checks the execution's directory, one level above the snapshot, so an empty parent left behind
  // would fail too.
  EXPECT_FALSE(fs::exists(snapshots->root() + "/integration-snapshots/execution-1"));
}

TEST_F(RequiredIntegrationTestRun, AFailedTestFailsTheExecutionWithItsCode) {
  control->onStatus = [&](const rp::IntegrationTestStatusInput&) {
    return attempt(head, "failed", "integration_test_command_failed");
  };
  run();
  const auto completions = control->completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].outcome, "failed");
  EXPECT_EQ(completions[0].failure_code, "integration_test_command_failed");
  EXPECT_EQ(completions[0].failure_summary, "a required isolated integration test failed");
  // A failed execution still reports the commit the agent made.
  EXPECT_EQ(completions[0].head_oid, head);
  EXPECT_EQ(row().LastErrorCode, "integration_test_command_failed");
  EXPECT_FALSE(fs::exists(snapshots->root() + "/integration-snapshots/execution-1"));
}

TEST_F(RequiredIntegrationTestRun, AnUnreachableControlPlaneRetriesOnTheKeptSnapshot) {
  std::vector<Seen> seen;
  // The return type is spelled out because one branch returns an error and the other an output,
  // which a lambda cannot deduce.
  control->onStatus = [&](const rp::IntegrationTestStatusInput&) -> base::Result<rp::IntegrationTestDispatchOutput> {
    seen.push_back(look());
    if (seen.size() == 1) return base::fail(unavailable());
    return attempt(head, "passed");
  };
  run();
  // The failed status query leads to a second dispatch before the next query, hence two of each.
  EXPECT_EQ(dispatched.size(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].snapshotAtHead);
  // An equal inode is the sign that the directory was kept between the attempts; the check above
  // rules out that both are 0.
  EXPECT_EQ(seen[1].inode, seen[0].inode);
  EXPECT_EQ(outcomes(), std::vector<std::string>{"completed "});
  EXPECT_FALSE(fs::exists(snapshots->root() + "/integration-snapshots/execution-1"));
}

TEST_F(RequiredIntegrationTestRun, ALeaseLostDuringTheWaitAbandonsWithoutReport) {
  // The test never finishes, so only the refused heartbeat can end the wait.
  control->onStatus = [&](const rp::IntegrationTestStatusInput&) { return attempt(head, "running"); };
  int verifying = 0;
  control->onExecutionHeartbeat = [&](const rp::ExecutionHeartbeatInput& beat) -> std::optional<base::Error> {
    // The counter moves only on verifying beats, because && stops at other phases. The first such
    // beat is accepted and the second, sent during the wait, is refused.
    if (beat.phase == "verifying" && ++verifying == 2) return rejected("workspace lease was not found");
    return std::nullopt;
  };
  run();
  EXPECT_EQ(verifying, 2);
  // With the lease gone nothing is reported to the control plane; the reason is kept only in the
  // local row.
  EXPECT_TRUE(control->completions().empty());
  EXPECT_EQ(row().Phase, "abandoned");
  EXPECT_EQ(row().LastErrorCode, "workspace_lease_terminal");
}

}  // namespace
