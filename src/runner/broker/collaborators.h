// The broker's collaborators that live in other parts of the runner: the
// assignment worktrees, the agent runtime, trusted Git delivery, hosted
// repository acquisition, coding artifacts, the retention janitors,
// integration-test snapshots, the verified runtime environment and the
// sandbox runtime. Each interface holds only what the broker calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "runner/state/store.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/coding_artifact.h"
#include "runnerprotocol/execution_profile.h"
#include "runnertools/policy.h"

namespace runner::broker {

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
class WorktreeManager {
 public:
  virtual ~WorktreeManager() = default;
  // Creates, adopts or resumes the assignment's worktree, or re-verifies the
  // one that exists for it, and returns its snapshot. Failures are coded.
  [[nodiscard]] virtual base::Result<WorktreeSnapshot> Provision(const base::Context& ctx,
                                                                 const state::Repository& repository,
                                                                 const runnerprotocol::Assignment& assignment) = 0;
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

// Runs the sandbox tools of one sandbox execution; defined with the sandbox
// runtime. Absent for broker runs of other assignments.
struct SandboxLaunch;

struct RuntimeLaunchRequest {
  runnerprotocol::Assignment Assignment;
  std::string WorktreePath;
  std::string AgentToken;
  runnertools::Policy LocalToolPolicy;
  std::shared_ptr<SandboxLaunch> Sandbox;
};

struct RuntimeLaunchResult {
  std::string Status;  // "completed" on success
  // What the local tool session recorded for the profile commands it ran.
  std::vector<runnerprotocol::CommandEvidence> ValidationEvidence;
  // The last allowed stop reason the runtime announced
  // ("step_budget_exhausted"), or empty.
  std::string StopReason;
};

// What a runtime run gave: the result, and the error when it failed. The
// stop reason is set on success and with "runtime_exit_failed", and empty
// with every other error.
struct RuntimeLaunchOutcome {
  RuntimeLaunchResult Result;
  std::optional<base::Error> Error;
};

// Starts and supervises the agent runtime child.
class RuntimeLauncher {
 public:
  virtual ~RuntimeLauncher() = default;
  // Runs the child to its end in the worktree with its local tool session.
  // Returns only after the child has ended. A run cut short by the end of
  // ctx fails with "runtime_timeout"; other failures are coded
  // ("runtime_exit_failed", "runtime_output_exceeded", ...).
  [[nodiscard]] virtual RuntimeLaunchOutcome Run(const base::Context& ctx, const RuntimeLaunchRequest& request) = 0;
};

// Trusted Git delivery: pushes exact heads for the platform's delivery
// attempts.
class GitPublisher {
 public:
  virtual ~GitPublisher() = default;
  // Both must be safe opaque identifiers.
  [[nodiscard]] virtual base::Result<> BindIdentity(const std::string& brokerIdentity,
                                                    const std::string& instanceUUID) = 0;
  // One delivery pass; true when it did any work.
  [[nodiscard]] virtual base::Result<bool> PollOnce(const base::Context& ctx) = 0;
};

// Hosted repository acquisition for assignments of unregistered
// repositories.
class RepositoryAcquirer {
 public:
  virtual ~RepositoryAcquirer() = default;
};

// Captures an assignment's finished work as a portable coding artifact.
class CodingArtifactCapturer {
 public:
  virtual ~CodingArtifactCapturer() = default;
  // Registers, exports, uploads and makes available the artifact of the
  // snapshot's clean head (which differs from the base) and returns its
  // record; an artifact already available or verified is returned as it is.
  // Every failure names its stage ("<stage>: <cause>"); a reservation refused
  // because the head is not yet the latest acknowledged clean head has a
  // "reserve" cause containing "clean latest acknowledged" in some case.
  [[nodiscard]] virtual base::Result<runnerprotocol::CodingArtifact> Capture(
      const base::Context& ctx, const runnerprotocol::Assignment& assignment, const WorktreeSnapshot& snapshot) = 0;
};

// Purges expired coding artifacts.
class CodingArtifactJanitor {
 public:
  virtual ~CodingArtifactJanitor() = default;
  // The registered instance; must be a safe opaque identifier.
  [[nodiscard]] virtual base::Result<> BindWorkerUUID(const std::string& instanceUUID) = 0;
  // Purges at most one artifact; true when it did. An unbound janitor fails.
  [[nodiscard]] virtual base::Result<bool> PollOnce(const base::Context& ctx) = 0;
};

// Removes delivered worktrees, branches and published refs when the
// platform asks.
class DeliveryCleanupJanitor {
 public:
  virtual ~DeliveryCleanupJanitor() = default;
  // The registered instance, the broker identity and the instance's control
  // token (32 to 256 characters, no blanks or controls).
  [[nodiscard]] virtual base::Result<> Bind(const std::string& workerUUID, const std::string& brokerUUID,
                                            const std::string& controlToken) = 0;
  // One clean-up claim and its work; true when it did any. An unbound
  // janitor fails.
  [[nodiscard]] virtual base::Result<bool> PollOnce(const base::Context& ctx) = 0;
};

// Exact snapshots of a head for integration tests.
class IntegrationSnapshotter {
 public:
  virtual ~IntegrationSnapshotter() = default;
};

// The verified runtime environment this runner advertises.
class VerifiedRuntimeEnvironment {
 public:
  virtual ~VerifiedRuntimeEnvironment() = default;
  // The admitted repository-lock digests ("sha256:..."), sorted ascending.
  virtual std::vector<std::string> DependencyLockDigests() const = 0;
};

// Runs sandbox executions.
class SandboxRuntime {
 public:
  virtual ~SandboxRuntime() = default;
};

}  // namespace runner::broker
