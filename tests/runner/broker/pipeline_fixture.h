// Shared by the assignment pipeline tests: the broker fixture with a real
// Git repository registered in the real registry, the real worktree
// manager, a scripted token issuer and agent runtime, and a clock that
// moves only when the broker waits.
#pragma once

#include <unistd.h>

#include <condition_variable>

#include "base/secrets.h"
#include "runner/broker/broker_fixture.h"
#include "runner/worktrees/manager.h"
#include "runnerprotocol/fixtures.h"
#include "testkit/git_repo.h"
#include "testkit/manual_clock.h"
#include "testkit/records.h"

namespace brokertest {

// The agent runtime: runs the test's function (default: a completed run).
class ScriptedLauncher : public runner::interfaces::RuntimeLauncher {
 public:
  std::function<runner::interfaces::RuntimeLaunchOutcome(const base::Context&,
                                                         const runner::interfaces::RuntimeLaunchRequest&)>
      run;
  runner::interfaces::RuntimeLaunchOutcome Run(const base::Context& ctx,
                                               const runner::interfaces::RuntimeLaunchRequest& request) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (run) return run(ctx, request);
    return {.Result = {.Status = "completed"}, .Error = std::nullopt};
  }
  std::vector<runner::interfaces::RuntimeLaunchRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<runner::interfaces::RuntimeLaunchRequest> requests_;
};

class ScriptedTokenIssuer : public runner::interfaces::RuntimeTokenIssuer {
 public:
  std::optional<base::Error> error;
  std::vector<runner::interfaces::RuntimeTokenRequest> requests;
  std::string token = "agent-token-1";
  // Remembered as the real issuer does; off by default, for a token the
  // other tests' texts may hold.
  bool rememberToken = false;
  base::Result<std::string> Issue(const base::Context&,
                                  const runner::interfaces::RuntimeTokenRequest& request) override {
    requests.push_back(request);
    if (error) return base::fail(*error);
    if (rememberToken) base::secrets::remember(token);
    return token;
  }
};

// The agent's commit of one file (b.txt) in the worktree; returns the new
// head.
inline std::string commitOneFile(const std::string& worktree) {
  testkit::writeFile(worktree + "/b.txt", "two\n");
  testkit::runGitIn(worktree, {"add", "b.txt"});
  testkit::runGitIn(worktree, {"commit", "-q", "-m", "work"});
  return testkit::runGitIn(worktree, {"rev-parse", "HEAD"}).substr(0, 40);
}

// A completed run whose every profile command passed on head.
inline runner::interfaces::RuntimeLaunchOutcome completedWithPassingEvidence(
    const rp::RepositoryExecutionProfile& profile, const std::string& head) {
  std::vector<rp::CommandEvidence> evidence;
  for (const auto& command : profile.commands) {
    evidence.push_back({.profile_digest = profile.profile_digest,
                        .command_catalog_digest = profile.command_catalog_digest,
                        .command_id = command.command_id,
                        .command_digest = *command.Digest(),
                        .head_oid = head,
                        .exit_code = 0,
                        .passed = true});
  }
  return {.Result = {.Status = "completed", .ValidationEvidence = evidence}, .Error = std::nullopt};
}

class PipelineFixture : public BrokerFixture {
 public:
  void SetUp() override {
    BrokerFixture::SetUp();
    resetPipeline();
  }

  void resetPipeline() {
    repo = std::make_unique<testkit::GitRepo>(reposRoot() + "/repo");
    repo->git({"config", "talvendo.repositoryFingerprint", "fp-1"});
    baseOID = repo->commitFile("a.txt", "one\n");
    auto added = registry->add(ctx(), "repo-1", repo->dir());
    ASSERT_TRUE(added) << added.error().text();
    auto manager = runner::worktrees::WorktreeManager::create(worktreeRoot());
    ASSERT_TRUE(manager) << manager.error().text();
    realWorktrees = *manager;
    launcher = std::make_shared<ScriptedLauncher>();
    issuer = std::make_shared<ScriptedTokenIssuer>();
    time = std::make_shared<testkit::ManualClock>();
    // Each of the broker's sleeps yields a moment of real time so the
    // agent's task can run.
    time->onSleep([](const base::Context& c, base::Duration) { (void)c.sleep(std::chrono::milliseconds(1)); });
    // The claim answers carry the worktree UUID the claim sent.
    control->onClaim = [](const rp::ExecutionClaimNextInput& input, rp::ExecutionClaimNextOutput& answer) {
      if (answer.assignment && answer.assignment->worktree_uuid == "echo")
        answer.assignment->worktree_uuid = input.worktree_uuid;
    };
  }

  // Each of the broker's ticks moves the clock on 30 s for a millisecond of
  // real time: under the default limit of an hour, an agent that does real
  // work (a Git commit) would run out of time. Tests of the limit set theirs.
  runner::broker::BrokerConfig config() const {
    auto c = BrokerFixture::config();
    c.RuntimeTimeout = std::chrono::hours(24 * 365);
    return c;
  }

  // A probe assignment of the registered repository, claimable here.
  rp::Assignment assignment(const std::string& execution = "execution-1", const std::string& work = "work-1") const {
    auto a = testkit::probeAssignment(
        {.execution = execution, .lease = "lease-" + execution, .work = work, .worktree = "echo"});
    a.base_oid = baseOID;
    a.branch_ref = "refs/heads/feature/" + work;
    a.timings = {.heartbeat_interval_seconds = 30, .lease_timeout_seconds = 90};
    return a;
  }
  // A coding assignment of the registered repository under profile.
  rp::Assignment codingAssignment(const rp::RepositoryExecutionProfile& profile) const {
    auto a = assignment();
    a.runtime_profile = "software-development-v1";
    a.local_tool_policy = fixtures::codingPolicy();
    a.execution_profile = profile;
    return a;
  }
  // A worktree id of this test process only, for a row a start finds in
  // flight: the start ends every process of this user whose environment
  // names that row's execution and worktree, and other test processes run
  // agents under the shared fixture ids meanwhile.
  static std::string ownWorktree(const std::string& name = "worktree-1") {
    return name + "-" + std::to_string(::getpid());
  }
  void scriptClaim(const rp::Assignment& a) {
    control->claimReplies.push_back(rp::ExecutionClaimNextOutput{.found = true, .claimable = true, .assignment = a});
  }

  std::vector<runner::broker::BrokerOption> runtimeOptions(runner::interfaces::AssignmentHooks hooks = {}) {
    return {runner::broker::WithRuntime(issuer, launcher), runner::broker::WithTimeSource(time),
            runner::broker::WithAssignmentHooks(std::move(hooks))};
  }
  std::unique_ptr<runner::broker::Broker> pipelineBroker(std::vector<runner::broker::BrokerOption> options,
                                                         runner::broker::BrokerConfig c) {
    auto b = runner::broker::NewBroker(control, store, registry, realWorktrees, std::move(c), std::move(options));
    EXPECT_TRUE(b) << b.error().text();
    return b ? std::move(*b) : nullptr;
  }
  std::unique_ptr<runner::broker::Broker> pipelineBroker(std::vector<runner::broker::BrokerOption> options) {
    auto c = config();
    c.MaxConcurrency = 1;
    return pipelineBroker(std::move(options), c);
  }
  // A broker that has registered (and recovered) and is ready to tick.
  std::unique_ptr<runner::broker::Broker> started(std::vector<runner::broker::BrokerOption> options) {
    auto b = pipelineBroker(std::move(options));
    if (!b) return nullptr;
    auto init = b->Initialize(ctx());
    EXPECT_TRUE(init) << init.error().text();
    // What the start found to clean up is cleaned beside serving; these
    // tests look at the state after it.
    b->awaitStartupCleanup();
    return b;
  }

  runner::state::LocalAssignment row(const std::string& execution = "execution-1") {
    auto r = store->assignment(ctx(), execution);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : runner::state::LocalAssignment{};
  }
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    for (const auto& c : control->completions()) out.push_back(c.outcome + " " + c.failure_code);
    return out;
  }

  std::unique_ptr<testkit::GitRepo> repo;
  std::string baseOID;
  std::shared_ptr<runner::worktrees::WorktreeManager> realWorktrees;
  std::shared_ptr<ScriptedLauncher> launcher;
  std::shared_ptr<ScriptedTokenIssuer> issuer;
  // Stands still until the broker sleeps.
  std::shared_ptr<testkit::ManualClock> time;
};

}  // namespace brokertest
