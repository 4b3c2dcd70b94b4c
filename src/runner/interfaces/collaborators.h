// The broker's collaborators that live in other parts of the runner: the
// assignment worktrees, the agent runtime, trusted Git delivery, hosted
// repository acquisition, coding artifacts, the retention janitors,
// integration-test snapshots, the verified runtime environment and the
// runner of sandbox executions. Each interface holds only what the broker calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "base/time_source.h"
#include "runner/state/store.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/coding_artifact.h"
#include "runnerprotocol/execution_profile.h"
#include "runnerprotocol/integration_test.h"
#include "runnertools/policy.h"

namespace runnertools {
class SandboxPackager;
}
namespace runner::controlplane {
class IntegrationTestControlPlane;
}  // namespace runner::controlplane

namespace runner::interfaces {

// The state of an assignment's worktree as provisioning or re-verification
// found it.
struct WorktreeSnapshot {
  std::string Path;
  std::string BranchRef;
  std::string HeadOID;
  bool Dirty = false;
  std::optional<int64_t> AheadCount;   // absent when unknown
  std::optional<int64_t> BehindCount;  // absent when unknown
  std::string AdoptionRule;
};

// The isolated worktrees of assignments under the runner's worktree root.
class AssignmentWorktrees {
 public:
  virtual ~AssignmentWorktrees() = default;
  // Creates, adopts or resumes the assignment's worktree, or re-verifies the
  // one that exists for it, and returns its snapshot. Failures are coded.
  [[nodiscard]] virtual base::Result<WorktreeSnapshot> Provision(const base::Context& ctx,
                                                                 const state::Repository& repository,
                                                                 const runnerprotocol::Assignment& assignment) = 0;
  // Removes the clean worktree of a terminal-acknowledged row and deletes
  // its branch. Keeps a dirty one ("cleanup_retained_dirty"); refuses an
  // unacknowledged row ("cleanup_not_acknowledged"). Leaves the store alone.
  [[nodiscard]] virtual base::Result<> Cleanup(const base::Context& ctx, const state::Repository& repository,
                                               const state::LocalAssignment& local) = 0;
  // Pins the uncommitted changes of a terminal-acknowledged row's worktree
  // under a retained-work ref and cleans the worktree; returns the ref's
  // name (empty when there was nothing to pin).
  [[nodiscard]] virtual base::Result<std::string> PreserveRetainedChanges(const base::Context& ctx,
                                                                          const state::Repository& repository,
                                                                          const state::LocalAssignment& local) = 0;
  // Removes what an interrupted provisioning of the assignment left at its
  // worktree path (a worktree without its marker, its registration and
  // lock) so that Provision can start again. A complete worktree is left
  // for Provision to verify.
  [[nodiscard]] virtual base::Result<> DiscardUnfinished(const base::Context&, const state::Repository&,
                                                         const runnerprotocol::Assignment&) {
    return {};
  }
  // Whether a new worktree fits now; no claim is made while one does not,
  // since a claim that cannot be provisioned is lost to the platform.
  [[nodiscard]] virtual base::Result<> CheckRoom() const { return {}; }
};

// Who an agent runtime token is for.
struct RuntimeTokenRequest {
  std::string SessionUUID;  // the agent session, part of the request path
  std::string RunnerInstanceUUID;
  std::string RunnerExecutionUUID;
  std::string WorkspaceLeaseUUID;
  std::string WorktreeUUID;
  bool LeaseLess = false;  // false for broker runs
};

// Mints the agent runtime's token for one execution.
class RuntimeTokenIssuer {
 public:
  virtual ~RuntimeTokenIssuer() = default;
  // Failures are coded: "runtime_token_request_invalid",
  // "runtime_token_unavailable", "runtime_token_rejected",
  // "runtime_token_response_invalid".
  [[nodiscard]] virtual base::Result<std::string> Issue(const base::Context& ctx,
                                                        const RuntimeTokenRequest& request) = 0;
};

// The sandbox tools of one sandbox execution's agent run: where command
// logs go and who packages results. Absent for runs of other assignments.
struct RuntimeSandbox {
  std::string LogRoot;  // an existing private directory outside the workspace
  std::shared_ptr<runnertools::SandboxPackager> Packager;
};

struct RuntimeLaunchRequest {
  runnerprotocol::Assignment Assignment;
  std::string WorktreePath;
  std::string AgentToken;
  runnertools::Policy LocalToolPolicy;
  std::shared_ptr<RuntimeSandbox> Sandbox;
};

struct RuntimeLaunchResult {
  std::string Status;  // "completed" on success
  // What the local tool session recorded for the profile commands it ran.
  std::vector<runnerprotocol::CommandEvidence> ValidationEvidence;
  // The last allowed stop reason the runtime announced
  // ("step_budget_exhausted"), or empty.
  std::string StopReason;
};

// The error of a run whose tool server did not stop: its commands may still
// run in the worktree, which the launcher leaves isolated and masked.
inline constexpr std::string_view kLocalServerShutdownFailed = "runner_local_server_shutdown_failed";

// How a runtime run ended: the result, and the error when it failed. The
// stop reason is set on success and with "runtime_exit_failed", and empty
// with every other error. ChildEnded: the outcome is how the child ended by
// itself (its status and what it printed), not by the end of the run's
// context nor a failure of the launcher's own; it stands even when the
// context's end is seen after the child's (a runner paused past its bound).
// SessionStopped: the run's tool session stopped, so no command of the run
// is left; false: its commands may still run in the worktree, which stays
// isolated and masked (the error is kLocalServerShutdownFailed).
// GitLinkRestored: the worktree's ".git" is the link the run began with
// (put back, or never set aside); false: it is still set aside, or what
// came back is not what was set aside.
struct RuntimeLaunchOutcome {
  RuntimeLaunchResult Result;
  std::optional<base::Error> Error;
  bool ChildEnded = false;
  bool SessionStopped = true;
  bool GitLinkRestored = true;
};

// Starts and supervises the agent runtime child.
class RuntimeLauncher {
 public:
  virtual ~RuntimeLauncher() = default;
  // Runs the child to its end in the worktree with its local tool session.
  // Returns only after the child has ended. A run cut short by the end of
  // ctx fails with "runtime_timeout"; a child that ended by itself first
  // keeps its own outcome, completed or coded ("runtime_exit_failed",
  // "runtime_output_exceeded", ...).
  [[nodiscard]] virtual RuntimeLaunchOutcome Run(const base::Context& ctx, const RuntimeLaunchRequest& request) = 0;
};

// What one delivery pass did. Both may be set: a pass that handled an
// attempt for one repository and failed to claim for another worked.
struct DeliveryPass {
  bool worked = false;                // an attempt was handled, whatever its outcome
  std::optional<base::Error> error;  // the first of the pass
};

// Trusted Git delivery: pushes exact heads for the platform's delivery
// attempts.
class TrustedDelivery {
 public:
  virtual ~TrustedDelivery() = default;
  // Both must be safe opaque identifiers.
  [[nodiscard]] virtual base::Result<> BindIdentity(const std::string& brokerIdentity,
                                                    const std::string& instanceUUID) = 0;
  // One delivery pass.
  [[nodiscard]] virtual DeliveryPass PollOnce(const base::Context& ctx) = 0;
};

// Hosted repository acquisition for assignments of unregistered
// repositories.
class RepositorySource {
 public:
  virtual ~RepositorySource() = default;
  // The assignment's repository: a resolvable registered one for a "resume"
  // assignment, else fetched from the hosting provider with a leased
  // read-only credential and registered. The record carries the acquired
  // work head and, when known, whether it contains the base. Serialised by
  // the acquirer's own lock. Failures are coded
  // ("repository_acquisition_invalid", "repository_credential_unavailable",
  // "repository_credential_contract_mismatch",
  // "repository_acquisition_registry_failed" and the transport's codes).
  [[nodiscard]] virtual base::Result<state::Repository> Ensure(const base::Context& ctx,
                                                               const runnerprotocol::Assignment& assignment) = 0;
};

// The payload of a capture failure: the stage that failed ("reserve",
// "prepare", "upload", "mark_available", ...).
struct CaptureStage {
  std::string Stage;
};

// A capture failure at stage: its text is "<stage>: <cause text>" and it
// wraps cause.
base::Error captureStagedError(std::string stage, const base::Error& cause);

// Captures an assignment's finished work as a portable coding artifact.
class CodingArtifactCapturer {
 public:
  virtual ~CodingArtifactCapturer() = default;
  // Registers, exports, uploads and makes available the artifact of the
  // snapshot's clean head (which differs from the base) and returns its
  // record; an artifact already available or verified is returned as it is.
  // Every failure carries a CaptureStage; a reservation refused because the
  // head is not yet the latest acknowledged clean head has a "reserve" cause
  // containing "clean latest acknowledged".
  [[nodiscard]] virtual base::Result<runnerprotocol::CodingArtifact> Capture(
      const base::Context& ctx, const runnerprotocol::Assignment& assignment, const WorktreeSnapshot& snapshot) = 0;
};

// Purges expired coding artifacts.
class ArtifactRetention {
 public:
  virtual ~ArtifactRetention() = default;
  // The registered instance; must be a safe opaque identifier.
  [[nodiscard]] virtual base::Result<> BindWorkerUUID(const std::string& instanceUUID) = 0;
  // Purges at most one artifact; true when it did. An unbound janitor fails.
  [[nodiscard]] virtual base::Result<bool> PollOnce(const base::Context& ctx) = 0;
};

// Removes delivered worktrees, branches and published refs when the
// platform asks.
class DeliveredWorkCleanup {
 public:
  virtual ~DeliveredWorkCleanup() = default;
  // The registered instance, the broker identity and the instance's control
  // token (32 to 256 characters, no blanks or controls).
  [[nodiscard]] virtual base::Result<> Bind(const std::string& workerUUID, const std::string& brokerUUID,
                                            const std::string& controlToken) = 0;
  // One clean-up claim and its work; true when it did any. An unbound
  // janitor fails.
  [[nodiscard]] virtual base::Result<bool> PollOnce(const base::Context& ctx) = 0;
};

// Where a prepared integration-test snapshot lies.
struct IntegrationSnapshot {
  std::string Path;     // absolute, below the snapshotter's root
  std::string Subpath;  // "integration-snapshots/<execution UUID>/<test id>"
  std::string HeadOID;  // lower case
};

// Exact snapshots of a head for integration tests, below the runner's
// worktree root where the platform's isolated worker finds them.
class IntegrationSnapshotStore {
 public:
  virtual ~IntegrationSnapshotStore() = default;
  // Makes the standalone, clean, remote-less copy of the worktree's clean
  // head for one test, or reuses a verified one at its path. Failures are
  // plain texts without cause.
  [[nodiscard]] virtual base::Result<IntegrationSnapshot> Prepare(const base::Context& ctx,
                                                                  const runnerprotocol::Assignment& assignment,
                                                                  const WorktreeSnapshot& snapshot,
                                                                  const runnerprotocol::IntegrationTestSpec& test) = 0;
  // Removes one test's snapshot; an absent one is no error.
  [[nodiscard]] virtual base::Result<> Cleanup(std::string_view executionUUID, std::string_view testID) = 0;
  // Removes every snapshot of an execution; none is no error.
  [[nodiscard]] virtual base::Result<> CleanupExecution(std::string_view executionUUID) = 0;
};

// What the broker lends one run of an assignment's required integration
// tests. The pointers are null when integration tests are not attached; they
// and the functions live as long as the broker.
struct IntegrationTestRun {
  IntegrationSnapshotStore* Snapshotter = nullptr;
  controlplane::IntegrationTestControlPlane* Control = nullptr;
  std::string RunnerInstanceUUID;
  std::string ControlToken;
  // Sends the execution heartbeat of phase "verifying" with headOID; the
  // control plane's error unchanged.
  std::function<base::Result<>(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                               const std::string& headOID)>
      Heartbeat;
  // The broker's clock: the wait's ticks and deadline.
  std::shared_ptr<const base::TimeSource> Time = base::realTime();
};

// The prebuilt dependencies of one repository lock in a verified runtime
// environment.
struct AdmittedBundle {
  std::string BundleDigest;
  std::string Root;  // read-only for the commands
  std::map<std::string, std::string> CommandEnvironment;
};

// The verified runtime environment this runner advertises. The operations
// with bodies answer as an environment without bundles would.
class VerifiedRuntimeEnvironment {
 public:
  virtual ~VerifiedRuntimeEnvironment() = default;
  // The admitted repository-lock digests ("sha256:..."), sorted ascending.
  virtual std::vector<std::string> DependencyLockDigests() const = 0;
  // The bundle admitted for the lock digest, if any.
  virtual std::optional<AdmittedBundle> Bundle(std::string_view) const { return std::nullopt; }
  // The manifest's "sha256:" digest.
  virtual std::string RuntimeManifestDigest() const { return ""; }
  // Fails when a lock file recorded for the digest's bundle is missing from
  // root or differs.
  [[nodiscard]] virtual base::Result<> VerifyRepositoryLock(std::string_view, const std::string&) const {
    return base::fail("runner environment has no dependency bundles");
  }
  // Links the bundle's workspace directories into the worktree, removing
  // what it made when it fails.
  [[nodiscard]] virtual base::Result<> MaterializeWorkspaceLinks(const base::Context&, const std::string&,
                                                                 const AdmittedBundle&) const {
    return base::fail("runner environment has no dependency bundles");
  }
};

// What the broker does on behalf of a sandbox execution: its reports,
// heartbeats and stored phases, and the agent runtime it was given. Valid
// for the call it is passed to; callable from any thread.
class SandboxBrokerServices {
 public:
  virtual ~SandboxBrokerServices() = default;
  // This runner's registered instance.
  virtual std::string instanceUUID() const = 0;
  // Absent when the broker has no agent runtime.
  virtual RuntimeTokenIssuer* tokenIssuer() const = 0;
  virtual RuntimeLauncher* launcher() const = 0;
  // The bound of one agent runtime run, on time().
  virtual base::Duration runtimeTimeout() const = 0;
  // The pipeline's clock: heartbeat ticks, their grace and the run's bound.
  virtual const base::TimeSource& time() const = 0;
  // One execution heartbeat without a workspace lease or head.
  [[nodiscard]] virtual base::Result<> heartbeat(const base::Context& ctx, std::string_view phase,
                                                 const runnerprotocol::Assignment& assignment) = 0;
  // Starts the claim keep-alive; the returned function stops it and waits.
  virtual std::function<void()> keepClaimAlive(const base::Context& ctx, std::string_view phase,
                                               const runnerprotocol::Assignment& assignment) = 0;
  // Whether a heartbeat refusal means the execution's lease is gone.
  virtual bool leaseLost(const base::Error& err) const = 0;
  // Marks the assignment abandoned (no completion), its row keeping code
  // as its last error.
  [[nodiscard]] virtual base::Result<> dropLost(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                                const base::Error& refusal, std::string_view code) = 0;
  virtual void logHeartbeatDeferred(const base::Error& err, const runnerprotocol::Assignment& assignment) = 0;
  // The failure report with an empty head: stored phase "failed", a failed
  // completion queued and the outbox flushed; returns err when all worked.
  [[nodiscard]] virtual base::Result<> fail(const base::Context& ctx, const base::Error& err,
                                            const runnerprotocol::Assignment& assignment) = 0;
  // Stores the local phase with head and clean-up state "retained".
  [[nodiscard]] virtual base::Result<> storePhase(const base::Context& ctx,
                                                  const runnerprotocol::Assignment& assignment, std::string_view phase,
                                                  const std::string& headOID) = 0;
  // Stores phase "completed" with head and clean-up state "retained" and
  // queues the "completed" completion (no lease, head, failure or evidence)
  // in one transaction: both or neither.
  [[nodiscard]] virtual base::Result<> complete(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                                const std::string& headOID) = 0;
  [[nodiscard]] virtual base::Result<> flushOutbox(const base::Context& ctx) = 0;
};

// Runs sandbox executions. Without an implementation of these, a broker
// refuses sandbox work.
class SandboxRuntime {
 public:
  virtual ~SandboxRuntime() = default;
  // The whole sandbox execution from the stored phase, its outcome reported
  // by itself; an error when it failed or could not run.
  [[nodiscard]] virtual base::Result<> Run(const base::Context&, std::string_view, const runnerprotocol::Assignment&) {
    return base::fail("sandbox runtime cannot run executions");
  }
  // Run with the broker's services; the broker calls this one.
  [[nodiscard]] virtual base::Result<> Execute(const base::Context& ctx, std::string_view storedPhase,
                                               const runnerprotocol::Assignment& assignment, SandboxBrokerServices&) {
    return Run(ctx, storedPhase, assignment);
  }
  // Removes the execution's sandbox directory.
  [[nodiscard]] virtual base::Result<> Remove(const base::Context&, const state::LocalAssignment&) { return {}; }
};

// What the broker needs of session dependency preparation.
struct SessionDependencies {
  std::string Kind;
  std::string LockDigest;
  base::Duration Duration{0};
  std::map<std::string, std::string> Environment;
  std::string DependencyRoot;  // may be empty
  std::string ToolchainRoot;   // may be empty
};

// The assignment work of neighbouring parts of the runner that the broker
// calls through functions. An empty one behaves as a runner without that
// part: no local tool policy beyond the empty one for non-coding profiles,
// no session dependency preparation, no integration tests.
struct AssignmentHooks {
  // The local tool policy of the assignment (empty for profiles other than
  // software-development-v1).
  std::function<base::Result<runnertools::Policy>(const runnerprotocol::Assignment&, const state::Repository&,
                                                  const WorktreeSnapshot&)>
      localToolPolicy;
  // Installs the session's dependencies in the worktree.
  std::function<base::Result<SessionDependencies>(const base::Context&, const std::string& worktreePath,
                                                  const runnerprotocol::RepositoryExecutionProfile&)>
      prepareSessionDependencies;
  // The path of a toolchain executable; the executable search path when
  // empty.
  std::function<base::Result<std::string>(std::string_view executable)> resolveToolchain;
  // Runs the profile's required integration tests against the head, with
  // what the broker lends it.
  std::function<base::Result<>(const base::Context&, const IntegrationTestRun&,
                               const std::optional<runnerprotocol::CodingArtifact>&, const runnerprotocol::Assignment&,
                               const WorktreeSnapshot&)>
      runIntegrationTests;
};

// ---- implementation details ----

inline base::Error captureStagedError(std::string stage, const base::Error& cause) {
  std::string text = stage + ": " + cause.text();
  return base::Error::withPayload(std::move(text), {cause}, CaptureStage{std::move(stage)});
}

}  // namespace runner::interfaces
