// `runner serve` whose state database lives on a small file system (a tmpfs
// mounted for the test) that fills: no claim is made that the store cannot
// keep, the heartbeat says why, and claiming resumes once there is room; a
// start on the full file system names the cause. The same holds for the
// worktree root's file system. An agent that fills the file system both
// share is ended, and its outcome is reported once there is room.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/loopback_control_plane.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::FJson;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;

// A tmpfs of the size (2 MiB by default) on dir for the life of the test.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string dir, const std::string& size = "2m") : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + size + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes a filler file until the file system refuses more.
  void fill() {
    std::ofstream out(dir_ + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  void free() { std::filesystem::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(RunnerServeFullDisk, NothingIsClaimedWhileTheStoreRefusesWritesAndClaimingResumesAfter) {
  RecoveryRun run;
  SmallFileSystem fs(run.dir.join("config/quarnel-sabrel"));
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  LoopbackControlPlane control = run.offerProbes();
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  control.outage("runner.execution-claim-next");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(control.api.waitForStarts("runner.execution-claim-next", 1, 60s)) << run.log(1);

  // The claims are lifted once the runner has seen the full disk, or has
  // had three claim ticks to see it: a tick already past its check when the
  // disk filled would claim and then hand the assignment back.
  fs.fill();
  const size_t claims = control.api.starts("runner.execution-claim-next").size();
  ASSERT_TRUE(run.waitFor([&] {
    return control.lastClaimError().find("refuses writes") != std::string::npos ||
           control.api.starts("runner.execution-claim-next").size() >= claims + 3;
  })) << run.log(1);
  control.lift("runner.execution-claim-next");
  // A few more ticks and heartbeats while full.
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 2; })) << run.log(1);
  EXPECT_EQ(control.executions(), 0u) << run.log(1);
  EXPECT_NE(control.lastClaimError().find("runner claim: the state store refuses writes: "), std::string::npos)
      << control.lastClaimError();
  EXPECT_NE(run.log(1).find("runner is not claiming coding work: the state store refuses writes"), std::string::npos)
      << run.log(1);

  fs.free();
  ASSERT_TRUE(run.waitFor([&] { return control.completedWorks().size() == 1; })) << run.log(1);
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(1);
  run.term(1);
  EXPECT_EQ(control.executions(), 1u);
  EXPECT_NE(run.log(1).find("runner is claiming coding work again"), std::string::npos);
}

// A start on the full file system, after a run that left everything a
// start needs in place, says which error the system gave.
TEST(RunnerServeFullDisk, AStartOnAFullStateFileSystemNamesTheCause) {
  RecoveryRun run;
  SmallFileSystem fs(run.dir.join("config/quarnel-sabrel"));
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  LoopbackControlPlane control = run.offerProbes();
  control.outage("runner.execution-claim-next");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(control.api.waitForStarts("runner.execution-claim-next", 1, 60s)) << run.log(1);
  run.term(1);

  fs.fill();
  run.startServe(control.api.url(), 2);
  const auto exited = run.serve->wait(60s);
  ASSERT_TRUE(exited.has_value()) << run.log(2);
  EXPECT_EQ(*exited, 10) << run.log(2);
  EXPECT_NE(run.log(2).find("no space left on device"), std::string::npos) << run.log(2);
  EXPECT_EQ(control.executions(), 0u);
}

// The worktree root's file system takes more than a worktree needs when
// it is empty, and nothing when full.
constexpr const char* kWorktreeFileSystemSize = "80m";

// With the worktree root full, no claim is made (each would end blocked at
// provisioning, lost to the platform), the heartbeat says why, and the
// offered work is claimed and completed once there is room.
TEST(RunnerServeFullDisk, NothingIsClaimedWhileTheWorktreeRootIsFullAndClaimingResumesAfter) {
  RecoveryRun run;
  const std::string root = run.dir.join("worktrees");
  SmallFileSystem fs(root, kWorktreeFileSystemSize);
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  LoopbackControlPlane control = run.offerProbes(3);
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  run.serveFlags = {"--worktree-root", root};
  control.outage("runner.execution-claim-next");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(control.api.waitForStarts("runner.execution-claim-next", 1, 60s)) << run.log(1);

  fs.fill();
  ASSERT_TRUE(run.waitFor([&] { return control.lastClaimError().find("cannot take a worktree") != std::string::npos; }))
      << run.log(1);
  control.lift("runner.execution-claim-next");
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 2; })) << run.log(1);
  EXPECT_EQ(control.executions(), 0u) << run.log(1);
  EXPECT_NE(control.lastClaimError().find("runner claim: the worktree root cannot take a worktree: worktree root "),
            std::string::npos)
      << control.lastClaimError();
  EXPECT_NE(control.lastClaimError().find("no space left on device"), std::string::npos) << control.lastClaimError();
  EXPECT_NE(run.log(1).find("runner is not claiming coding work: the worktree root cannot take a worktree"),
            std::string::npos)
      << run.log(1);

  fs.free();
  ASSERT_TRUE(run.waitFor([&] { return control.completedWorks().size() == 3; })) << run.log(1);
  run.term(1);
  EXPECT_EQ(control.executions(), 3u);
  for (const auto& [execution, sent] : control.completions()) {
    ASSERT_EQ(sent.size(), 1u) << execution;
    EXPECT_EQ(sent.front().value("outcome", ""), "completed") << execution;
  }
  EXPECT_EQ(run.log(1).find("worktree_create_failed"), std::string::npos) << run.log(1);
  EXPECT_NE(run.log(1).find("runner is claiming coding work again"), std::string::npos);
}

// A worktree file system that fills between the claim and the provisioning
// ends the assignment blocked, and the log says what Git said, not its exit
// status alone.
TEST(RunnerServeFullDisk, AFailedProvisioningLogsWhatGitSaid) {
  RecoveryRun run;
  const std::string root = run.dir.join("worktrees");
  SmallFileSystem fs(root, kWorktreeFileSystemSize);
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  LoopbackControlPlane control = run.offerProbes();
  run.serveFlags = {"--worktree-root", root};
  control.beforeClaim([&fs, filled = false]() mutable {
    if (!filled) fs.fill();
    filled = true;
  });
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return control.completions().contains("execution-1"); })) << run.log(1);
  run.term(1);
  const std::string log = run.log(1);
  EXPECT_NE(log.find("worktree_create_failed"), std::string::npos) << log;
  EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
}

// An agent fills the one file system of the state store and the worktrees,
// then waits or exits. Its run is ended, no claim or resume is made while
// the store refuses writes, execution heartbeats keep to the instance's
// beat (at most one each), and once there is room the outcome is stored and
// reported exactly once.
TEST(RunnerServeFullDisk, AnAgentThatFillsTheSharedFileSystemIsEndedAndReportedOnceThereIsRoom) {
  struct Case {
    std::string name;
    std::string after;  // what the agent does once the disk is full
    std::string code;   // of the failed report
  };
  const std::vector<Case> cases = {{"waits", "exec sleep 600\n", "runner_state_unwritable"},
                                   {"exits", "exit 3\n", "runtime_exit_failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryRun run;
    // A store that keeps refusing ends the run once this grace is over.
    run.leaseTimeoutSeconds = 3;
    const std::string shared = run.dir.join("config/quarnel-sabrel");
    SmallFileSystem fs(shared, kWorktreeFileSystemSize);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    LoopbackControlPlane control = run.offerProbes(2);
    run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
    run.serveFlags = {"--worktree-root", shared + "/worktrees"};
    // The first agent fills the disk; the second is the probe.
    const std::string filled = run.dir.join("filled");
    run.runtimeScript = "if [ ! -e '" + filled + "' ]; then touch '" + filled + "'; echo $$ >> '" +
                        run.dir.join("agent-pids") + "'; head -c 200000000 /dev/zero > '" + shared +
                        "/filler' 2>/dev/null\n" + c.after + "fi\n" + e2e::probeAgent(run.dir.str());
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] { return run.agentPids().size() == 1; })) << run.log(1);
    ASSERT_TRUE(run.waitFor([&] { return !run.aliveHere(run.agentPids().front()); })) << run.log(1);
    // The run is over once its outcome waits for the store.
    ASSERT_TRUE(run.waitFor([&] {
      return run.log(1).find("runner holds the failed outcome of execution execution-1") != std::string::npos;
    })) << run.log(1);

    // Several beats on the full disk: nothing more is claimed, the run is
    // not started again, and the execution is beaten no faster than the
    // instance.
    const size_t beats = control.heartbeats();
    const size_t executionBeats = control.api.starts("runner.execution-heartbeat").size();
    ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 4; })) << run.log(1);
    EXPECT_EQ(control.executions(), 1u) << run.log(1);
    EXPECT_EQ(run.agentPids().size(), 1u) << run.log(1);
    EXPECT_LE(control.api.starts("runner.execution-heartbeat").size() - executionBeats,
              control.heartbeats() - beats + 2)
        << run.log(1);
    EXPECT_EQ(run.sql("SELECT COUNT(*) FROM assignments a WHERE local_phase IN ('completed', 'failed', 'blocked') "
                      "AND NOT EXISTS (SELECT 1 FROM outbox o WHERE o.runner_execution_uuid = "
                      "a.runner_execution_uuid AND o.kind = 'execution_completion');"),
              "0\n");

    fs.free();
    ASSERT_TRUE(run.waitFor([&] { return control.completions().size() == 2; })) << run.log(1);
    run.term(1);
    const auto sent = control.completions();
    ASSERT_EQ(sent.at("execution-1").size(), 1u) << run.log(1);
    EXPECT_EQ(sent.at("execution-1").front().value("outcome", ""), "failed") << run.log(1);
    EXPECT_EQ(sent.at("execution-1").front().value("failure_code", ""), c.code) << run.log(1);
    EXPECT_NE(run.log(1).find("runner is not claiming coding work: the state store refuses writes"), std::string::npos);
    ASSERT_EQ(sent.at("execution-2").size(), 1u) << run.log(1);
    EXPECT_EQ(run.agentPids().size(), 2u) << "the first run was started again";
  }
}

}  // namespace
