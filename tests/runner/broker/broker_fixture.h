// Shared by the broker tests: a scripted, recording control plane, recording
// fakes of the broker's collaborators, and a fixture with a real store, a
// real registry, an executor identity file and captured log lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "logging/level.h"
#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/controlplane/adapter.h"
#include "runner/diagnostics.h"
#include "runner/executor_identity.h"
#include "runner/repositories/registry.h"
#include "runner/state/store.h"
#include "testkit/testkit.h"

namespace brokertest {

namespace rp = runnerprotocol;
using namespace std::chrono_literals;

// The two tokens differ only in their last character, so a check that tells them apart has to
// compare the whole string.
inline const std::string kToken = "control-token-0123456789abcdef-0001";
inline const std::string kNewToken = "control-token-0123456789abcdef-0002";

inline base::Context ctx() { return testkit::timedCtx(); }

// The reason ends up in the message only. Every rejection carries the same code,
// control_plane_rejected, which is what sets it apart from unavailable() below.
inline base::Error rejected(const std::string& reason) {
  return runner::newDiagnostic("control_plane_rejected", "control-plane workflow failed: " + reason);
}
inline base::Error unavailable() {
  return runner::newDiagnostic("control_plane_unavailable", "control-plane workflow is unavailable",
                               base::Error("connection refused"));
}
// Has the same code as any other rejection, so only the reason text tells it from a refusal that
// is not terminal.
inline base::Error terminalRefusal() { return rejected("runner instance is Not Heartbeat-Eligible"); }

// The drain argument sets the status and the flag together, so an answer never says "draining"
// with drain false. Resume and Drain pass an empty token, which leaves kToken to the default
// Register answer.
inline rp::InstanceRegisterOutput registerAnswer(const std::string& instance = "instance-1",
                                                 const std::string& token = kToken, bool drain = false) {
  rp::InstanceRegisterOutput out;
  out.runner_group_uuid = "group-1";
  out.runner_instance_uuid = instance;
  out.instance_status = drain ? "draining" : "active";
  out.protocol_version = "v2";
  out.max_concurrency = 2;
  out.lease_timeout_seconds = 90;
  out.drain = drain;
  out.control_token = token;
  return out;
}

// Answers from per-operation scripts (the defaults once a script runs out)
// and records every request. Safe to call from the serve thread while the
// test reads. Without the integration-test operations.
class FakeRunnerControl : public runner::controlplane::ControlPlane {
 public:
  // Replies are used from the front, and an element may be an error, so a script can mix successes
  // and failures. Fill the scripts and set the hooks before the broker runs: the fake pops under
  // its mutex, but a test's own push takes no lock.
  template <class T>
  using Script = std::deque<base::Result<T>>;

  runner::controlplane::Identity identity{"user-1", "org-1", "agent-1"};
  // Not a script: while it is set, each Whoami fails. Whoami is not recorded either.
  std::optional<base::Error> whoamiError;
  Script<rp::InstanceRegisterOutput> registerReplies;
  Script<rp::InstanceRegisterOutput> resumeReplies;
  Script<rp::InstanceHeartbeatOutput> heartbeatReplies;
  Script<rp::ExecutionHeartbeatOutput> executionReplies;
  Script<rp::ExecutionCompleteOutput> completeReplies;
  Script<rp::ExecutionClaimNextOutput> claimReplies;  // then found false
  Script<rp::AssignmentGetOutput> assignmentReplies;  // then found false
  Script<bool> retryReplies;                          // true: delivered
  // Runs inside ClaimNext with the request; may rewrite the scripted answer
  // (e.g. to echo the fresh worktree UUID).
  std::function<void(const rp::ExecutionClaimNextInput&, rp::ExecutionClaimNextOutput&)> onClaim;
  // Runs inside ExecutionHeartbeat before it answers; a returned error is
  // the answer.
  std::function<std::optional<base::Error>(const rp::ExecutionHeartbeatInput&)> onExecutionHeartbeat;
  // Stays in force for each Drain until the test clears it, unlike a scripted reply, which is used
  // once.
  std::optional<base::Error> drainError;
  // Run inside Register, Heartbeat and Drain before they answer.
  std::function<void()> onRegister;
  std::function<void()> onHeartbeat;
  // Gets the call's context, so a hook can hold the drain up and still notice when the caller's
  // deadline or cancellation ends it.
  std::function<void(const base::Context&)> onDrain;

  // This and the getters below return copies taken under the mutex, so a test can walk the result
  // while the serve thread goes on recording.
  std::vector<rp::InstanceRegisterInput> registers() const { return locked(registers_); }
  std::vector<rp::InstanceResumeInput> resumes() const { return locked(resumes_); }
  std::vector<rp::InstanceHeartbeatInput> heartbeats() const { return locked(heartbeats_); }
  std::vector<rp::InstanceDrainInput> drains() const { return locked(drains_); }
  std::vector<rp::ExecutionHeartbeatInput> executionHeartbeats() const { return locked(executionHeartbeats_); }
  // Counted under the same lock as completions(), so the two agree once the calls are over.
  int completes() const {
    std::lock_guard lock(mu_);
    return completes_;
  }
  std::vector<rp::ExecutionCompleteInput> completions() const { return locked(completions_); }
  std::vector<rp::GitObservationInput> observations() const { return locked(observations_); }
  std::vector<rp::ExecutionClaimNextInput> claims() const { return locked(claims_); }
  std::vector<rp::AssignmentGetInput> assignmentReads() const { return locked(assignmentReads_); }
  std::vector<rp::ExecutionRetryReadyInput> retryReadies() const { return locked(retryReadies_); }
  std::vector<rp::ExecutionRetryRejectInput> retryRejects() const { return locked(retryRejects_); }
  // The phases of the execution heartbeats, in order.
  std::vector<std::string> executionPhases() const {
    // Works on the copy that executionHeartbeats() returns. Taking mu_ here as well would
    // deadlock, as that getter locks it and std::mutex is not recursive.
    std::vector<std::string> out;
    for (const auto& beat : executionHeartbeats()) out.push_back(beat.phase);
    return out;
  }

  base::Result<runner::controlplane::Identity> Whoami(const base::Context&) override {
    if (whoamiError) return base::fail(*whoamiError);
    return identity;
  }
  base::Result<rp::InstanceRegisterOutput> Register(const base::Context&,
                                                    const rp::InstanceRegisterInput& input) override {
    // Runs before the lock is taken, so the hook may call the getters without deadlocking. The
    // request is not recorded yet: during the first Register, registers() is still empty.
    if (onRegister) onRegister();
    std::lock_guard lock(mu_);
    registers_.push_back(input);
    return next(registerReplies, registerAnswer());
  }
  base::Result<rp::InstanceRegisterOutput> Resume(const base::Context&, const rp::InstanceResumeInput& input) override {
    std::lock_guard lock(mu_);
    resumes_.push_back(input);
    // Without a script, a resume confirms the instance the caller named and carries no control
    // token.
    return next(resumeReplies, registerAnswer(input.runner_instance_uuid, ""));
  }
  base::Result<rp::InstanceHeartbeatOutput> Heartbeat(const base::Context&,
                                                      const rp::InstanceHeartbeatInput& input) override {
    if (onHeartbeat) onHeartbeat();
    std::lock_guard lock(mu_);
    heartbeats_.push_back(input);
    // The default is built for each call, even when a scripted reply is then used instead. It
    // echoes the caller's instance, so a beat for instance-2 is answered for instance-2.
    rp::InstanceHeartbeatOutput answer;
    answer.runner_group_uuid = "group-1";
    answer.runner_instance_uuid = input.runner_instance_uuid;
    answer.instance_status = "active";
    answer.protocol_version = "v2";
    return next(heartbeatReplies, answer);
  }
  base::Result<rp::InstanceRegisterOutput> Drain(const base::Context& ctx,
                                                 const rp::InstanceDrainInput& input) override {
    if (onDrain) onDrain(ctx);
    std::lock_guard lock(mu_);
    drains_.push_back(input);
    // Checked after the request is recorded, so drains() also counts the attempts that failed.
    if (drainError) return base::fail(*drainError);
    return registerAnswer(input.runner_instance_uuid, "", true);
  }
  base::Result<rp::ExecutionHeartbeatOutput> ExecutionHeartbeat(const base::Context&,
                                                                const rp::ExecutionHeartbeatInput& input) override {
    // The hook runs unlocked because it may block or take locks of its own; each path then locks
    // for itself. A refused beat is still recorded but takes nothing from executionReplies, so the
    // next scripted reply is kept for the next beat that gets through.
    if (onExecutionHeartbeat) {
      if (auto refused = onExecutionHeartbeat(input)) {
        std::lock_guard lock(mu_);
        executionHeartbeats_.push_back(input);
        return base::fail(*refused);
      }
    }
    std::lock_guard lock(mu_);
    executionHeartbeats_.push_back(input);
    return next(executionReplies, rp::ExecutionHeartbeatOutput{});
  }
  base::Result<rp::ExecutionCompleteOutput> Complete(const base::Context&,
                                                     const rp::ExecutionCompleteInput& input) override {
    std::lock_guard lock(mu_);
    ++completes_;
    completions_.push_back(input);
    // Without a script, the outcome the caller reported is confirmed unchanged.
    return next(completeReplies, rp::ExecutionCompleteOutput{.outcome = input.outcome});
  }
  base::Result<> Observe(const base::Context&, const rp::GitObservationInput& input) override {
    std::lock_guard lock(mu_);
    observations_.push_back(input);
    return {};
  }
  base::Result<rp::AssignmentGetOutput> Assignment(const base::Context&, const rp::AssignmentGetInput& input) override {
    std::lock_guard lock(mu_);
    assignmentReads_.push_back(input);
    return next(assignmentReplies, rp::AssignmentGetOutput{});
  }
  base::Result<rp::ExecutionClaimNextOutput> ClaimNext(const base::Context&,
                                                       const rp::ExecutionClaimNextInput& input) override {
    // Recording the claim and taking its reply are one step under the lock, so two concurrent
    // claims never get the same scripted reply. The lock is released before onClaim, which may
    // then call the getters; concurrent claims can therefore run the hook at the same time.
    std::unique_lock lock(mu_);
    claims_.push_back(input);
    auto answer = next(claimReplies, rp::ExecutionClaimNextOutput{});
    lock.unlock();
    // A scripted error skips the hook, as there is no answer to rewrite.
    if (answer && onClaim) onClaim(input, *answer);
    return answer;
  }
  base::Result<> RetryReady(const base::Context&, const rp::ExecutionRetryReadyInput& input) override {
    std::lock_guard lock(mu_);
    retryReadies_.push_back(input);
    return retryAnswer();
  }
  base::Result<> RetryReject(const base::Context&, const rp::ExecutionRetryRejectInput& input) override {
    std::lock_guard lock(mu_);
    retryRejects_.push_back(input);
    return retryAnswer();
  }

 private:
  // The caller must hold mu_, as the script is changed here without a lock. With two scripted
  // replies, the first two calls get them in order and the third gets the fallback.
  template <class T>
  static base::Result<T> next(Script<T>& script, T fallback) {
    if (script.empty()) return fallback;
    auto answer = std::move(script.front());
    script.pop_front();
    return answer;
  }
  // Also needs mu_ held. True or an exhausted script means delivered. False and a scripted error
  // both come back as unavailable(), so the text of a scripted error never reaches the caller.
  // RetryReady and RetryReject draw from the same script, in the order they are called.
  base::Result<> retryAnswer() {
    auto delivered = next(retryReplies, true);
    if (delivered && *delivered) return {};
    return base::fail(unavailable());
  }
  template <class T>
  std::vector<T> locked(const std::vector<T>& v) const {
    // The copy is made before the guard is released, so the caller never sees a vector that is
    // halfway through a push.
    std::lock_guard lock(mu_);
    return v;
  }

  // Guards the recorded requests and the popping of the scripts; mutable so that the const getters
  // can lock it. The hooks and the error fields are read without it.
  mutable std::mutex mu_;
  std::vector<rp::InstanceRegisterInput> registers_;
  std::vector<rp::InstanceResumeInput> resumes_;
  std::vector<rp::InstanceHeartbeatInput> heartbeats_;
  std::vector<rp::InstanceDrainInput> drains_;
  std::vector<rp::ExecutionHeartbeatInput> executionHeartbeats_;
  std::vector<rp::ExecutionCompleteInput> completions_;
  std::vector<rp::GitObservationInput> observations_;
  std::vector<rp::ExecutionClaimNextInput> claims_;
  std::vector<rp::AssignmentGetInput> assignmentReads_;
  std::vector<rp::ExecutionRetryReadyInput> retryReadies_;
  std::vector<rp::ExecutionRetryRejectInput> retryRejects_;
  int completes_ = 0;
};

// The same with the integration-test operations, as the real adapter has.
// Dispatch and status answer through the test's functions; unset, they
// fail as unexpected.
class FakeControlPlane : public FakeRunnerControl, public runner::controlplane::IntegrationTestControlPlane {
 public:
  std::function<base::Result<rp::IntegrationTestDispatchOutput>(const rp::IntegrationTestDispatchInput&)> onDispatch;
  std::function<base::Result<rp::IntegrationTestDispatchOutput>(const rp::IntegrationTestStatusInput&)> onStatus;

  base::Result<rp::IntegrationTestDispatchOutput> DispatchIntegrationTest(
      const base::Context&, const rp::IntegrationTestDispatchInput& input) override {
    // Runs without the fake's mutex and records nothing; a test that wants to see the requests
    // collects them in its own function.
    if (onDispatch) return onDispatch(input);
    return base::fail(base::Error("unexpected DispatchIntegrationTest"));
  }
  base::Result<rp::IntegrationTestDispatchOutput> IntegrationTestStatus(
      const base::Context&, const rp::IntegrationTestStatusInput& input) override {
    if (onStatus) return onStatus(input);
    return base::fail(base::Error("unexpected IntegrationTestStatus"));
  }
  // Has no hook, so each call fails.
  base::Result<rp::IntegrationTestCompleteOutput> CompleteIntegrationTest(
      const base::Context&, const rp::IntegrationTestCompleteInput&) override {
    return base::fail(base::Error("unexpected CompleteIntegrationTest"));
  }
};

// A journal the collaborator fakes write to, so tests see their order.
struct Journal {
  // The fakes of one run share a single journal and may write from the serve thread while the test
  // reads, so go through add, all and count rather than touching entries.
  mutable std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu);
    return entries;
  }
  // Matches whole entries only: "publisher.poll" is counted, but "publisher.bind" without its two
  // arguments finds nothing.
  size_t count(const std::string& entry) const {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry));
  }
};

// A poll answer script shared by the three polling fakes.
struct Polls {
  // An element may be an error, which makes that one poll fail; an empty script answers false.
  // There is no lock here, so fill it before polling starts.
  std::deque<base::Result<bool>> answers;
  base::Result<bool> next() {
    if (answers.empty()) return false;
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

class FakePublisher : public runner::interfaces::TrustedDelivery {
 public:
  explicit FakePublisher(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  std::optional<base::Error> bindError;
  std::deque<runner::interfaces::DeliveryPass> passes;  // then idle passes
  std::function<void()> onPoll;  // runs first in each poll
  base::Result<> BindIdentity(const std::string& broker, const std::string& instance) override {
    // Journalled before the error is checked, so a refused bind shows up too. For broker b-1 and
    // instance instance-1 the entry reads "publisher.bind b-1 instance-1".
    journal_->add("publisher.bind " + broker + " " + instance);
    if (bindError) return base::fail(*bindError);
    return {};
  }
  runner::interfaces::DeliveryPass PollOnce(const base::Context&) override {
    // Comes before the journal entry, so a hook that counts "publisher.poll" entries sees only the
    // earlier polls, none at the first.
    if (onPoll) onPoll();
    journal_->add("publisher.poll");
    if (passes.empty()) return {};
    auto pass = std::move(passes.front());
    passes.pop_front();
    return pass;
  }

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeArtifactJanitor : public runner::interfaces::ArtifactRetention {
 public:
  explicit FakeArtifactJanitor(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  std::optional<base::Error> bindError;
  Polls polls;
  base::Result<> BindWorkerUUID(const std::string& instance) override {
    // Names the instance alone, as this interface is not given a broker.
    journal_->add("artifacts.bind " + instance);
    if (bindError) return base::fail(*bindError);
    return {};
  }
  base::Result<bool> PollOnce(const base::Context&) override {
    journal_->add("artifacts.poll");
    return polls.next();
  }

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeCleanupJanitor : public runner::interfaces::DeliveredWorkCleanup {
 public:
  explicit FakeCleanupJanitor(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  std::optional<base::Error> bindError;
  Polls polls;
  base::Result<> Bind(const std::string& worker, const std::string& broker, const std::string& token) override {
    // The order is worker, broker, token. The token is written out in full so that a test can tell
    // which one the janitor was bound with.
    journal_->add("cleanup.bind " + worker + " " + broker + " " + token);
    if (bindError) return base::fail(*bindError);
    return {};
  }
  base::Result<bool> PollOnce(const base::Context&) override {
    journal_->add("cleanup.poll");
    return polls.next();
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Touches no disk: it only makes up paths and records calls. All three operations write to one
// list, so provisioned() shows their order relative to each other.
class FakeWorktrees : public runner::interfaces::AssignmentWorktrees {
 public:
  base::Result<runner::interfaces::WorktreeSnapshot> Provision(const base::Context&,
                                                               const runner::state::Repository& repository,
                                                               const rp::Assignment& assignment) override {
    std::lock_guard lock(mu_);
    // Recorded as repository then execution, e.g. "repo-1 execution-1", while the other two
    // operations put a verb before the execution.
    provisioned_.push_back(repository.UUID + " " + assignment.runner_execution_uuid);
    // The path is built from the assignment's worktree UUID, so claim replies need one, or every
    // snapshot gets the same "/worktrees/". The head is 40 hex digits, the length of a Git SHA-1
    // object name.
    return runner::interfaces::WorktreeSnapshot{.Path = "/worktrees/" + assignment.worktree_uuid,
                                                .HeadOID = std::string(40, 'c')};
  }
  base::Result<> Cleanup(const base::Context&, const runner::state::Repository&,
                         const runner::state::LocalAssignment& local) override {
    std::lock_guard lock(mu_);
    provisioned_.push_back("cleanup " + local.Assignment.runner_execution_uuid);
    return {};
  }
  base::Result<std::string> PreserveRetainedChanges(const base::Context&, const runner::state::Repository&,
                                                    const runner::state::LocalAssignment& local) override {
    std::lock_guard lock(mu_);
    provisioned_.push_back("preserve " + local.Assignment.runner_execution_uuid);
    // The same ref for each call, so it does not tell assignments apart; the recorded entry does.
    return std::string("refs/sabrel/retained/x");
  }
  std::vector<std::string> provisioned() const {
    std::lock_guard lock(mu_);
    return provisioned_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> provisioned_;
};

// The other collaborators are only held.
struct FakeTokenIssuer : runner::interfaces::RuntimeTokenIssuer {
  base::Result<std::string> Issue(const base::Context&, const runner::interfaces::RuntimeTokenRequest&) override {
    return base::fail("no token issuer in this test");
  }
};
struct FakeLauncher : runner::interfaces::RuntimeLauncher {
  runner::interfaces::RuntimeLaunchOutcome Run(const base::Context&,
                                               const runner::interfaces::RuntimeLaunchRequest&) override {
    // Failure is reported inside the outcome, next to an empty Result, because Run does not return
    // a base::Result.
    return {.Result = {}, .Error = base::Error("no launcher in this test")};
  }
};
struct FakeAcquirer : runner::interfaces::RepositorySource {
  base::Result<runner::state::Repository> Ensure(const base::Context&, const rp::Assignment&) override {
    return base::fail("no acquirer in this test");
  }
};
struct FakeCapturer : runner::interfaces::CodingArtifactCapturer {
  base::Result<rp::CodingArtifact> Capture(const base::Context&, const rp::Assignment&,
                                           const runner::interfaces::WorktreeSnapshot&) override {
    return base::fail("no capturer in this test");
  }
};
struct FakeSnapshotter : runner::interfaces::IntegrationSnapshotStore {
  base::Result<runner::interfaces::IntegrationSnapshot> Prepare(const base::Context&, const rp::Assignment&,
                                                                const runner::interfaces::WorktreeSnapshot&,
                                                                const rp::IntegrationTestSpec&) override {
    return base::fail("no snapshots in this test");
  }
  // Both cleanups succeed although Prepare fails, so a cleanup made without any snapshot does not
  // add an error of its own.
  base::Result<> Cleanup(std::string_view, std::string_view) override { return {}; }
  base::Result<> CleanupExecution(std::string_view) override { return {}; }
};
struct FakeSandbox : runner::interfaces::SandboxRuntime {};
struct FakeEnvironment : runner::interfaces::VerifiedRuntimeEnvironment {
  // Returned as they stand; empty unless a test fills them.
  std::vector<std::string> digests;
  std::vector<std::string> DependencyLockDigests() const override { return digests; }
};

// reset() builds the store, registry and fakes, config() describes a runner that matches them, and
// broker() passes both to NewBroker. The members are public and shared, so a test can script or
// replace a fake first and inspect it afterwards. Replace one before calling broker(), which takes
// the pointers as they are then.
class BrokerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to install another before the object goes.
    // The view is copied because it need not outlive the call, and the lock is there because a
    // serve thread may log while the test reads.
    logging::Init([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logLines_.emplace_back(line);
    });
    logging::setLevel(logging::Level::Debug);
    // Comes after the logger is set up, so lines logged while the store opens go to the capture. A
    // failed ASSERT inside reset() leaves only reset(), not SetUp.
    reset();
  }

  // A fresh runner: its own state database, repository root, identity file,
  // fakes and log. Table tests call it once per row.
  void reset() {
    // The environment belongs to the whole process, so a value set by an earlier table row or by
    // the calling shell would otherwise carry over into this run.
    unsetenv("QUARNEL_EXECUTOR_KEY");
    {
      std::lock_guard lock(logMu_);
      logLines_.clear();
    }
    // Counted up before use, so the first run is "runner-1" and the next "runner-2". Each run gets
    // an unused directory under the same temporary one, so no state is inherited.
    root_ = dir_.join("runner-" + std::to_string(++runs_));
    control = std::make_shared<FakeControlPlane>();
    worktrees = std::make_shared<FakeWorktrees>();
    // Must exist before the three fakes below, which keep their own pointer to it. Swapping the
    // journal later would leave them writing to the old one.
    journal = std::make_shared<Journal>();
    publisher = std::make_shared<FakePublisher>(journal);
    artifactJanitor = std::make_shared<FakeArtifactJanitor>(journal);
    cleanupJanitor = std::make_shared<FakeCleanupJanitor>(journal);

    // The registry was created from the store, so the old one is released before the store it came
    // from is replaced.
    registry.reset();
    auto opened = runner::state::Store::open(root_ + "/state/runner.db");
    ASSERT_TRUE(opened) << opened.error().text();
    // Moved to its lasting place first, so the registry below is created from the same object the
    // broker gets and not from the local result.
    store = std::make_shared<runner::state::Store>(std::move(*opened));
    // The directory has to be there before the registry is created with it as a root.
    ASSERT_TRUE(base::makePrivateDir(reposRoot()));
    auto created = runner::repositories::Registry::create(*store, {reposRoot()});
    ASSERT_TRUE(created) << created.error().text();
    registry = std::make_shared<runner::repositories::Registry>(std::move(*created));
    // Uses the same directory that config() names as ExecutorIdentityDir, so the key in the config
    // and the identity on disk belong together.
    auto key = runner::EnsureExecutorKey(identityDir());
    ASSERT_TRUE(key) << key.error().text();
    executorKey = *key;
  }

  void TearDown() override {
    unsetenv("QUARNEL_EXECUTOR_KEY");
    // Replaces the sink that captured this fixture; a line logged later would otherwise reach a
    // destroyed object.
    logging::Init();
  }

  std::string identityDir() const { return root_ + "/config"; }
  std::string reposRoot() const { return root_ + "/repos"; }
  std::string worktreeRoot() const { return root_ + "/worktrees"; }
  std::string identityFile() const { return runner::executorIdentityFile(identityDir()); }

  // Returned by value, so a test can change single fields and pass the result to the second
  // broker() overload.
  runner::broker::BrokerConfig config() const {
    runner::broker::BrokerConfig c;
    c.RunnerGroupUUID = "group-1";
    c.ExecutorKey = executorKey;
    c.SoftwareVersion = "1.2.3";
    // Not in alphabetical order. RegistersBeatsAndDrainsOnTheWire expects arch-amd64 first in the
    // register request.
    c.Capabilities = {"workspace-probe-v1", "arch-amd64"};
    // The same limit that registerAnswer() grants, so by default the local and the granted
    // concurrency agree.
    c.MaxConcurrency = 2;
    c.ExecutorIdentityDir = identityDir();
    return c;
  }

  std::unique_ptr<runner::broker::Broker> broker(std::vector<runner::broker::BrokerOption> options = {}) {
    return broker(config(), std::move(options));
  }
  std::unique_ptr<runner::broker::Broker> broker(runner::broker::BrokerConfig c,
                                                 std::vector<runner::broker::BrokerOption> options = {}) {
    auto b = runner::broker::NewBroker(control, store, registry, worktrees, std::move(c), std::move(options));
    EXPECT_TRUE(b) << b.error().text();
    // A failed construction is recorded as a non-fatal failure and gives null, so callers need
    // ASSERT_TRUE on the pointer before they use it.
    return b ? std::move(*b) : nullptr;
  }

  // The whole set of workers, bound at start and polled each tick.
  std::vector<runner::broker::BrokerOption> workers() {
    // Wraps the current fakes, so call it after reset(); options kept from an earlier table row
    // would still point at that row's fakes.
    return {runner::broker::WithGitPublisher(publisher), runner::broker::WithCodingArtifactJanitor(artifactJanitor),
            runner::broker::WithDeliveryCleanupJanitor(cleanupJanitor)};
  }

  runner::state::RunnerMeta meta() {
    // Read from the store on each call, so it shows what was saved and not what a broker holds in
    // memory. On a read error the test is marked failed and goes on with an empty value.
    auto m = store->meta(ctx());
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : runner::state::RunnerMeta{};
  }

  // Log messages (the text after "msg="), in order.
  std::vector<std::string> logged() const {
    std::lock_guard lock(logMu_);
    std::vector<std::string> out;
    for (const auto& line : logLines_) {
      // Only the first "msg=" counts, and a line without one is kept whole. Whatever follows the
      // message on the line stays part of the result.
      auto at = line.find("msg=");
      std::string msg = at == std::string::npos ? line : line.substr(at + 4);
      // The newline goes first, as otherwise the closing quote would not be the last character. A
      // line ending in msg="claim failed" and a newline gives: claim failed.
      if (!msg.empty() && msg.back() == '\n') msg.pop_back();
      // The size check keeps a lone quote from being taken as both the opening and the closing
      // one. Escapes inside the quotes are left as they are.
      if (msg.size() >= 2 && msg.front() == '"' && msg.back() == '"') msg = msg.substr(1, msg.size() - 2);
      out.push_back(msg);
    }
    return out;
  }
  // The state database of the current run, for the sqlite3 shell.
  std::string storePath() const { return root_ + "/state/runner.db"; }
  size_t loggedCount(const std::string& message) const {
    // logged() takes the lock and returns a copy, so none is taken here. The message has to match
    // in full, not just in part.
    auto all = logged();
    return static_cast<size_t>(std::count(all.begin(), all.end(), message));
  }

  // Declared first and so destroyed last, after the registry and store members whose files lie
  // below it.
  testkit::TempDir dir_;
  std::shared_ptr<runner::state::Store> store;
  std::shared_ptr<runner::repositories::Registry> registry;
  std::shared_ptr<FakeControlPlane> control;
  std::shared_ptr<FakeWorktrees> worktrees;
  std::shared_ptr<Journal> journal;
  std::shared_ptr<FakePublisher> publisher;
  std::shared_ptr<FakeArtifactJanitor> artifactJanitor;
  std::shared_ptr<FakeCleanupJanitor> cleanupJanitor;
  std::string executorKey;

 private:
  std::string root_;
  int runs_ = 0;
  // Guards logLines_ alone; mutable because logged() is const.
  mutable std::mutex logMu_;
  std::vector<std::string> logLines_;
};

}  // namespace brokertest
