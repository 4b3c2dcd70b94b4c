// `runner serve` whose state database lives on a small file system (a tmpfs
// mounted for the test) that fills: no claim is made that the store cannot
// keep, the heartbeat says why, and claiming resumes once there is room; a
// start on the full file system names the cause.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/loopback_control_plane.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::FJson;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;

// A 2 MiB tmpfs on dir for the life of the test.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") == 0;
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

std::string lastClaimError(const LoopbackControlPlane& control) {
  const auto beats = control.api.starts("runner.instance-heartbeat");
  if (beats.empty()) return "";
  return beats.back().initialData.value("last_claim_error", "");
}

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
    return lastClaimError(control).find("refuses writes") != std::string::npos ||
           control.api.starts("runner.execution-claim-next").size() >= claims + 3;
  })) << run.log(1);
  control.lift("runner.execution-claim-next");
  // A few more ticks and heartbeats while full.
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 2; })) << run.log(1);
  EXPECT_EQ(control.executions(), 0u) << run.log(1);
  EXPECT_NE(lastClaimError(control).find("runner claim: the state store refuses writes: "), std::string::npos)
      << lastClaimError(control);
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

// Provisioning that fails on a full worktree file system logs what Git
// said, not its exit status alone.
TEST(RunnerServeFullDisk, AFailedProvisioningLogsWhatGitSaid) {
  RecoveryRun run;
  const std::string root = run.dir.join("worktrees");
  SmallFileSystem fs(root);
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  LoopbackControlPlane control = run.offerProbes();
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  run.serveFlags = {"--worktree-root", root};
  control.outage("runner.execution-claim-next");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(control.api.waitForStarts("runner.execution-claim-next", 1, 60s)) << run.log(1);
  fs.fill();
  control.lift("runner.execution-claim-next");
  ASSERT_TRUE(run.waitFor([&] { return control.completions().contains("execution-1"); })) << run.log(1);
  run.term(1);
  const std::string log = run.log(1);
  EXPECT_NE(log.find("worktree_create_failed"), std::string::npos) << log;
  EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
}

}  // namespace
