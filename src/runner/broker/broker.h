// The broker behind `runner serve`: it registers (or resumes) this machine's
// runner instance under its executor key, keeps it alive with heartbeats,
// runs claim ticks with an idle back-off (outbox, Git delivery, artifact
// retention, delivery clean-up, claiming) and drains the instance when
// stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "base/time_source.h"
#include "runner/broker/stop_budget.h"
#include "runner/controlplane/adapter.h"
#include "runner/interfaces/collaborators.h"
#include "runner/interfaces/run_end.h"
#include "runner/interfaces/runtime_task.h"
#include "runner/repositories/registry.h"
#include "runner/state/integrity_watch.h"
#include "runner/state/outbox.h"
#include "runner/state/outcome_ledger.h"
#include "runner/state/serve_lock.h"
#include "runner/state/store.h"
#include "runnerprotocol/instance.h"

namespace runner::broker {

// The drain reason the serve loop records when it stops by itself; the next
// start resumes an instance drained for this reason (or for none).
inline constexpr std::string_view kLocalShutdownReason = "local shutdown";

inline constexpr base::Duration kDefaultClaimInterval = std::chrono::seconds(5);
inline constexpr base::Duration kDefaultMaxClaimInterval = std::chrono::seconds(60);
inline constexpr base::Duration kDefaultRuntimeTimeout = std::chrono::hours(1);
inline constexpr base::Duration kDefaultHeartbeatInterval = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultShutdownTimeout = std::chrono::seconds(15);
inline constexpr int64_t kMaxBrokerConcurrency = 64;
inline constexpr size_t kMaxClaimErrorBytes = 512;

// Whether this broker claims and runs assignments and answers safe-retry
// requests; runner serve advertises the capabilities that promise either
// only when it does.
inline constexpr bool kRunsAssignments = true;

// Bounded finalisation: the budget from the first attempt, and the delay
// before the second attempt, doubling up to the cap.
inline constexpr base::Duration kFinalizeRetryBudget = std::chrono::seconds(900);
inline constexpr base::Duration kFinalizeRetryDelay = std::chrono::seconds(5);
inline constexpr base::Duration kFinalizeRetryMaxDelay = std::chrono::seconds(60);

// A store step of an assignment's pipeline is tried again after this delay,
// doubling up to the cap, while its failures last no longer than the
// execution heartbeats' grace (the assignment's lease timeout, else the
// default).
inline constexpr base::Duration kStoreRetryDelay = std::chrono::seconds(1);
inline constexpr base::Duration kStoreRetryMaxDelay = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultHeartbeatGrace = std::chrono::seconds(90);

// The last error of a row dropped because the control plane ended its lease.
inline constexpr std::string_view kLeaseTerminalCode = interfaces::kLeaseTerminalCode;

// The limit of the outbox flush before a coding-artifact capture.
inline constexpr base::Duration kCaptureFlushTimeout = std::chrono::seconds(15);

// The broker's configuration; normalizeBrokerConfig fills the defaults.
struct BrokerConfig {
  std::string RunnerGroupUUID;                     // a safe opaque identifier
  std::string ExecutorKey;                         // a safe opaque identifier
  std::string SoftwareVersion;                     // "dev" when empty
  std::vector<std::string> Capabilities;           // sorted; two defaults when empty
  int64_t MaxConcurrency = 0;                      // 1 when 0; 1..64
  base::Duration ClaimInterval{0};                 // after a tick that worked; 5 s when <= 0
  base::Duration MaxClaimInterval{0};              // idle back-off cap; 60 s when <= 0, at least ClaimInterval
  base::Duration RuntimeTimeout{0};                // 1 h when <= 0
  std::string EnvironmentDigest;                   // "sha256:<64 hex>" or empty
  std::string DependencyLockDigest;                // the single admitted digest, else empty
  std::vector<std::string> DependencyLockDigests;  // distinct, sorted

  // Where executor-id lives: ConfigDir() when empty.
  std::string ExecutorIdentityDir;
  // The instance heartbeat period when the control plane names none: 30 s
  // when <= 0.
  base::Duration HeartbeatInterval{0};
  // The bound of the shutdown publish and drain: 15 s when <= 0.
  base::Duration ShutdownTimeout{0};
};

// Checks and completes a configuration. Plain errors, first failure wins:
// "runner group UUID is required" (empty), "runner group UUID is not a
// valid UUID: expected ..." (not a safe opaque identifier), "stable
// executor key is required",
// "runner environment digest: <cause>", "runner environment digest
// capability is not advertised", "runner dependency lock digest: <cause>",
// "runner dependency lock capability is not advertised", "max concurrency
// must be between 1 and 64".
[[nodiscard]] base::Result<BrokerConfig> normalizeBrokerConfig(BrokerConfig config);

// The claim interval after a tick: ClaimInterval after work (or when below
// it), otherwise twice the current one up to MaxClaimInterval.
base::Duration nextClaimInterval(base::Duration current, bool worked, const BrokerConfig& config);

// Whether err (its whole text) is the control plane's refusal of a terminal
// instance, which only a fresh executor key gets past.
bool terminalInstanceRefused(const base::Error& err);

// Whether err is the control plane's refusal of an execution whose
// workspace lease is gone (a control_plane_rejected error whose text or
// detail names it).
bool executionLeaseLost(const base::Error& err);

// What a broker is built from. NewBroker sets the four required parts and
// the normalised configuration; options fill the rest.
struct BrokerParts {
  std::shared_ptr<controlplane::ControlPlane> control;
  std::shared_ptr<state::Store> store;
  std::shared_ptr<repositories::Registry> registry;
  std::shared_ptr<interfaces::AssignmentWorktrees> worktrees;
  BrokerConfig config;
  std::shared_ptr<interfaces::RuntimeTokenIssuer> tokenIssuer;
  std::shared_ptr<interfaces::RuntimeLauncher> runtime;
  std::shared_ptr<interfaces::TrustedDelivery> publisher;
  std::shared_ptr<interfaces::RepositorySource> acquirer;
  std::shared_ptr<interfaces::CodingArtifactCapturer> artifacts;
  std::shared_ptr<interfaces::ArtifactRetention> janitor;
  std::shared_ptr<interfaces::DeliveredWorkCleanup> deliveryJanitor;
  std::shared_ptr<interfaces::IntegrationSnapshotStore> integrationSnapshots;
  std::shared_ptr<controlplane::IntegrationTestControlPlane> integrationControl;
  std::shared_ptr<interfaces::VerifiedRuntimeEnvironment> runtimeEnvironment;
  std::shared_ptr<interfaces::SandboxRuntime> sandbox;
  interfaces::AssignmentHooks hooks;
  // The broker's clock: the serve loop's ticks and heartbeats, the shutdown
  // bound, keep-alives, agent heartbeats and the run's time limit,
  // finalisation back-off, integration-test waits.
  std::shared_ptr<const base::TimeSource> time = base::realTime();
  std::shared_ptr<const state::ServeLock> serveLock;  // checked before each claim
  std::shared_ptr<state::IntegrityWatch> integrity;   // damage it finds ends the serve
  bool deliveryOnly = false;
};

// Checks its argument and attaches it; never calls the control plane.
using BrokerOption = std::function<base::Result<>(BrokerParts&)>;

// Adds a capability unless present, keeping the list sorted. For options.
void addCapability(BrokerParts& parts, std::string_view capability);

// The options, with their refusals:
//   WithGitPublisher            "git publisher is required"
//   WithDeliveryCleanupJanitor  "delivery cleanup janitor is required";
//                               adds local-git-retention-v1 and
//                               runner-outbox-retention-v1
//   WithDeliveryOnly            "delivery-only mode requires the trusted Git
//                               delivery loop" (before WithGitPublisher),
//                               "delivery-only mode cannot be combined with
//                               an agent runtime" (after WithRuntime)
//   WithRuntime                 "runtime token issuer and launcher are
//                               required together"
//   WithRuntimeEnvironment      "verified runtime environment is required"
//   WithIntegrationTests        "integration test snapshotter is required",
//                               "integration test control plane is required"
//                               (the control plane lacks those operations);
//                               adds integration-test-worker-v1
//   WithRepositoryAcquirer      "repository acquirer is required"; adds
//                               hosted-repository-acquisition-v1
//   WithCodingArtifactManager   "coding artifact manager is required"; adds
//                               coding-artifact-export-v1
//   WithCodingArtifactJanitor   "coding artifact janitor is required"; adds
//                               coding-artifact-retention-v1
BrokerOption WithGitPublisher(std::shared_ptr<interfaces::TrustedDelivery> publisher);
BrokerOption WithDeliveryCleanupJanitor(std::shared_ptr<interfaces::DeliveredWorkCleanup> janitor);
BrokerOption WithDeliveryOnly();
BrokerOption WithRuntime(std::shared_ptr<interfaces::RuntimeTokenIssuer> tokenIssuer,
                         std::shared_ptr<interfaces::RuntimeLauncher> launcher);
BrokerOption WithRuntimeEnvironment(std::shared_ptr<interfaces::VerifiedRuntimeEnvironment> environment);
BrokerOption WithIntegrationTests(std::shared_ptr<interfaces::IntegrationSnapshotStore> snapshotter);
BrokerOption WithRepositoryAcquirer(std::shared_ptr<interfaces::RepositorySource> acquirer);
BrokerOption WithCodingArtifactManager(std::shared_ptr<interfaces::CodingArtifactCapturer> manager);
BrokerOption WithCodingArtifactJanitor(std::shared_ptr<interfaces::ArtifactRetention> janitor);
//   WithSandboxRuntime          "sandbox runtime is required"
//   WithAssignmentHooks         never refuses; replaces the hooks whole
//   WithTimeSource              never refuses; a null clock is the real one
//   WithServeLock               "serve lock is required"; no claim is made
//                               while the lock's path leads elsewhere
//   WithIntegrityWatch          "integrity watch is required"; damage it
//                               finds stops claiming and ends Serve with it
BrokerOption WithSandboxRuntime(std::shared_ptr<interfaces::SandboxRuntime> sandbox);
BrokerOption WithAssignmentHooks(interfaces::AssignmentHooks hooks);
BrokerOption WithTimeSource(std::shared_ptr<const base::TimeSource> time);
BrokerOption WithServeLock(std::shared_ptr<const state::ServeLock> lock);
BrokerOption WithIntegrityWatch(std::shared_ptr<state::IntegrityWatch> watch);

// The error of a failed report: the summary of a check on the final head
// whose required commands lack passing evidence.
std::string requiredCommandEvidenceSummary(const std::vector<std::string>& enforcedIDs, std::string_view finalHead,
                                           const std::vector<runnerprotocol::CommandEvidence>& evidence,
                                           const runnerprotocol::RepositoryExecutionProfile& profile,
                                           const std::optional<base::Error>& validationError);

// Whether err holds a capture failure at stage "reserve" whose cause says
// the head is not yet the clean latest acknowledged one.
bool isUnacknowledgedHeadRefusal(const base::Error& err);

// "portable coding result could not be captured: <stage>: <cause>", the
// cause redacted and cut to 200 bytes.
std::string codingArtifactCaptureSummary(const base::Error& err);

// Deep equality of two optional execution profiles, field by field through
// their record forms (both absent are equal; an absent list of integration
// tests differs from an empty one).
bool sameExecutionProfile(const std::optional<runnerprotocol::RepositoryExecutionProfile>& a,
                          const std::optional<runnerprotocol::RepositoryExecutionProfile>& b);

class Broker;

// Builds a broker: the four collaborators are required ("control plane,
// store, registry and worktree manager are required"), the configuration is
// normalised (its error unchanged), the options run in order ("broker option
// is required" for an empty one; an option's error unchanged), then:
// "sandbox-v1 is advertised without a sandbox runtime", "runner environment
// capabilities require a verified runtime environment", "verified runtime
// environment does not match advertised capabilities".
[[nodiscard]] base::Result<std::unique_ptr<Broker>> NewBroker(
    std::shared_ptr<controlplane::ControlPlane> control, std::shared_ptr<state::Store> store,
    std::shared_ptr<repositories::Registry> registry, std::shared_ptr<interfaces::AssignmentWorktrees> worktrees,
    BrokerConfig config, std::vector<BrokerOption> options = {});

// Threads: Serve, Initialize, Heartbeat, Drain and claimTick run on one
// task (the serve task). The draining flag, claim notes and last claim error
// are safe to read from any thread.
class Broker {
 public:
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  // Stops the start's clean-up task and waits for it.
  ~Broker();

  // The runner's main loop: Initialize (its error is returned at once), one
  // heartbeat, then heartbeats at the instance's interval and claim ticks
  // with the idle back-off until ctx is cancelled. Then, under a fresh
  // context bounded by ShutdownTimeout, one more Git delivery pass and
  // Drain(kLocalShutdownReason). Returns success after a cancellation; no
  // heartbeat, poll, claim or flush error ends the loop. Damage the
  // integrity watch finds is logged at ERROR, becomes the claim error and
  // ends the loop like a cancellation; Serve then fails with it.
  [[nodiscard]] base::Result<> Serve(const base::Context& ctx);

  // Start-up: the credential's identity, registration or resumption (a
  // terminal refusal rotates the executor key once), the control token,
  // binding of the workers' identities, the identity row, and recovery.
  // Coded errors: executor_key_mismatch, registration_group_mismatch,
  // registration_contract_mismatch, runner_instance_terminal,
  // executor_key_rotation_failed, git_delivery_identity_invalid,
  // coding_artifact_janitor_identity_invalid,
  // delivery_cleanup_janitor_authority_invalid; control-plane and store
  // errors unchanged, but for the identity lookup's, whose text adds its
  // direct cause (at most 512 bytes of it): "identity_unavailable:
  // authenticated identity could not be resolved: Get "<url>": dial tcp
  // ...: connection refused".
  [[nodiscard]] base::Result<> Initialize(const base::Context& ctx);

  // One instance heartbeat and what its answer implies: drain, safe-retry
  // requests, execution heartbeats of the active assignments, an outbox
  // flush. A terminal refusal re-registers under a new key once. An answer
  // without drain clears a drain recorded before the beat (an operator's
  // that the control plane lifted), so the stop records its own reason; the
  // serve itself goes on draining.
  [[nodiscard]] base::Result<> Heartbeat(const base::Context& ctx);

  // Drains locally (storing the outcomes the store refused before) and at
  // the control plane with the redacted reason, and records the drain (the
  // drain columns only) in the identity row even when the control plane
  // cannot be reached. The shutdown's own reason replaces only an empty one
  // (or its own), so the next start resumes the instance; an operator's
  // reason stays, and is what the control plane is told. Returns the
  // control-plane error first.
  [[nodiscard]] base::Result<> Drain(const base::Context& ctx, std::string_view reason);

  // One claim tick; true when any work was done.
  bool claimTick(const base::Context& ctx);

  // Waits until the clean-up of acknowledged work that Initialize left to go
  // on beside serving has ended (at once when there was none).
  void awaitStartupCleanup();

  // Delivers the pending outbox events in order. While serving, a request
  // already sent outlives ctx's end within the stop's budget, and its
  // answer is recorded.
  [[nodiscard]] base::Result<> FlushOutbox(const base::Context& ctx);

  bool isDraining() const;
  // The first error of the last claim tick, at most 512 bytes.
  std::string claimError() const;
  // The last retired outbox event's text.
  std::string outboxRetired() const { return outbox_->lastRetired(); }

 private:
  friend base::Result<std::unique_ptr<Broker>> NewBroker(std::shared_ptr<controlplane::ControlPlane>,
                                                         std::shared_ptr<state::Store>,
                                                         std::shared_ptr<repositories::Registry>,
                                                         std::shared_ptr<interfaces::AssignmentWorktrees>, BrokerConfig,
                                                         std::vector<BrokerOption>);
  explicit Broker(BrokerParts parts);

  // Registration and identity.
  [[nodiscard]] base::Result<runnerprotocol::InstanceRegisterOutput> registerInstance(const base::Context& ctx,
                                                                                      state::RunnerMeta& stored);
  runnerprotocol::InstanceRegisterInput registerInput(const std::string& controlToken) const;
  [[nodiscard]] base::Result<> rotateExecutorKey(const base::Context& ctx, state::RunnerMeta& stored);
  [[nodiscard]] base::Result<> recoverTerminalInstance(const base::Context& ctx);
  [[nodiscard]] base::Result<> bindRegistration(const base::Context& ctx, const controlplane::Identity& identity,
                                                const state::RunnerMeta& stored,
                                                const runnerprotocol::InstanceRegisterOutput& reply);
  [[nodiscard]] base::Result<> bindWorkers(const std::string& brokerIdentity, const std::string& instanceUUID,
                                           const std::string& controlToken);
  runnerprotocol::InstanceHeartbeatInput heartbeatInput(const std::string& requestedStatus) const;

  // Claiming (claiming.cpp).
  [[nodiscard]] base::Result<int64_t> claimAssignments(const base::Context& ctx);
  [[nodiscard]] base::Result<runnerprotocol::ExecutionClaimNextOutput> claimNext(const base::Context& ctx,
                                                                                 std::string& worktreeUUID);
  [[nodiscard]] base::Result<> validateOwnership(const std::string& worktreeUUID,
                                                 const runnerprotocol::Assignment& assignment) const;
  [[nodiscard]] base::Result<> validateEnvironment(const runnerprotocol::Assignment& assignment) const;
  bool supportsDependencyLock(std::string_view digest) const;
  [[nodiscard]] base::Result<> prepareAssignments(const base::Context& ctx,
                                                  const std::vector<runnerprotocol::Assignment>& claimed);
  [[nodiscard]] base::Result<int64_t> freeSlots(const base::Context& ctx);
  void handBack(const base::Context& ctx, const runnerprotocol::Assignment& assignment, const base::Error& reason);
  bool reportReissued(const base::Context& ctx, const state::LocalAssignment& row,
                      const runnerprotocol::Assignment& offered);
  // Stores a claim, of either claim path, through the ledger: a failed save
  // whose row does not read back keeps the claim there, one whose row is
  // another's is handed back; either fails with "claim_not_stored".
  [[nodiscard]] base::Result<> storeClaim(const base::Context& ctx, const runnerprotocol::Assignment& assignment);
  [[nodiscard]] base::Result<int64_t> prepareClaims(const base::Context& ctx,
                                                    const std::vector<runnerprotocol::Assignment>& claimed,
                                                    const base::Result<>& claiming);

  // Preparation (preparation.cpp).
  // unprovisioned: the stored row has no worktree path yet, so anything at
  // the assignment's worktree path was left half-made by an interrupted run.
  [[nodiscard]] base::Result<> prepareFromPhase(const base::Context& ctx, const std::string& phase,
                                                runnerprotocol::Assignment assignment, bool unprovisioned = false);
  // Runs a store step of the pipeline until it succeeds, or until its
  // failures have lasted longer than the execution heartbeats' grace and
  // then fails as its last attempt did: a passing fault (a failed write,
  // another process holding the write lock a while) is outlasted as a
  // failing heartbeat is. The claim is kept alive (in phase) meanwhile.
  // REQUIRES: step may run again after a failed commit that landed.
  [[nodiscard]] base::Result<> retryStoreStep(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                              const std::string& phase, const std::function<base::Result<>()>& step);
  std::function<void()> keepClaimAlive(const base::Context& ctx, const std::string& phase,
                                       const runnerprotocol::Assignment& assignment);
  [[nodiscard]] base::Result<state::Repository> resolveForAssignment(const base::Context& ctx,
                                                                     const runnerprotocol::Assignment& assignment);
  [[nodiscard]] base::Result<> reportPrepareFailure(const base::Context& ctx, const base::Error& err,
                                                    const runnerprotocol::Assignment& assignment);
  [[nodiscard]] base::Result<> sendExecutionHeartbeat(const base::Context& ctx, std::string_view phase,
                                                      const runnerprotocol::Assignment& assignment,
                                                      const std::string& headOID);
  [[nodiscard]] base::Result<> queueObservation(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                                const interfaces::WorktreeSnapshot& snapshot,
                                                std::optional<bool> headContainsBase);

  // Sandbox executions (sandbox_execution.cpp).
  friend class SandboxServices;
  [[nodiscard]] base::Result<> runSandbox(const base::Context& ctx, const std::string& phase,
                                          const runnerprotocol::Assignment& assignment);

  // Recovery (recovery.cpp).
  [[nodiscard]] base::Result<> recoverAssignments(const base::Context& ctx);
  [[nodiscard]] base::Result<> recoverInFlight(const base::Context& ctx, const state::LocalAssignment& row);
  void resumeInFlight(const base::Context& ctx, const state::LocalAssignment& row);
  bool resumeParked(const base::Context& ctx);
  // Whether nothing of the row's earlier run lives, as one search that
  // ended what it found (endEarlierRuns) left it: left names the executions
  // with processes left. The row's RunMayLive mark follows.
  bool runEndedAsFound(const base::Context& ctx, const state::LocalAssignment& row, const std::set<std::string>& left);
  void keepFromCleanup(const base::Context& ctx, const state::LocalAssignment& row);
  void markRunMayLive(const base::Context& ctx, const state::LocalAssignment& row, bool mayLive);
  void confirmHeldOutcome(const base::Context& ctx, const state::LocalAssignment& row);
  [[nodiscard]] base::Result<std::optional<runnerprotocol::Assignment>> ownedCopy(const base::Context& ctx,
                                                                                 const state::LocalAssignment& row);
  [[nodiscard]] base::Result<> settleDisowned(const base::Context& ctx, const state::LocalAssignment& row,
                                              const base::Error& err);
  [[nodiscard]] base::Result<> validateRecovered(const runnerprotocol::Assignment& stored,
                                                 const runnerprotocol::Assignment& fetched) const;
  [[nodiscard]] base::Result<> cleanup(const base::Context& ctx, const state::LocalAssignment& row);
  // cleanup of the row as stored now, when due says it still is; one per
  // execution at a time.
  [[nodiscard]] base::Result<> cleanupExclusively(const base::Context& ctx, const state::LocalAssignment& row,
                                                  bool (*due)(const state::LocalAssignment&));
  [[nodiscard]] base::Result<> removeRetained(const base::Context& ctx, const state::LocalAssignment& row);
  void startStartupCleanup(const base::Context& ctx, std::vector<state::LocalAssignment> rows);
  void stopStartupCleanup();

  // Runtime execution (runtime_execution.cpp).
  [[nodiscard]] base::Result<> executeRuntime(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                              const state::Repository& repository,
                                              const interfaces::WorktreeSnapshot& snapshot);
  [[nodiscard]] base::Result<runnertools::Policy> runtimePolicy(const base::Context& ctx,
                                                                const runnerprotocol::Assignment& assignment,
                                                                const state::Repository& repository,
                                                                const interfaces::WorktreeSnapshot& snapshot);
  [[nodiscard]] base::Result<> prepareDependencies(const base::Context& ctx,
                                                   const runnerprotocol::Assignment& assignment,
                                                   const std::string& worktreePath, runnertools::Policy& policy);
  [[nodiscard]] base::Result<> superviseRuntime(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                                const state::Repository& repository,
                                                const interfaces::WorktreeSnapshot& snapshot,
                                                interfaces::RuntimeLaunchRequest request);
  // Every way a supervised run ends (the child's end, the time limit, a
  // store that keeps refusing writes, failing heartbeats, a lost lease),
  // turned into its report. Where the tool session did not stop, no Git
  // step of the runner's touches the worktree: the run is reported
  // runner_local_server_shutdown_failed at the head it began at (or, with
  // a lost lease, only its row says so).
  [[nodiscard]] base::Result<> endRuntime(const base::Context& ctx, interfaces::RuntimeTask& task,
                                          const interfaces::SupervisionEnd& end,
                                          const runnerprotocol::Assignment& assignment,
                                          const state::Repository& repository,
                                          const interfaces::WorktreeSnapshot& snapshot);
  [[nodiscard]] base::Result<> completeRuntime(const base::Context& ctx,
                                               const interfaces::RuntimeLaunchOutcome& outcome,
                                               const runnerprotocol::Assignment& assignment,
                                               const state::Repository& repository,
                                               const interfaces::WorktreeSnapshot& snapshot);
  void logHeartbeatDeferred(const base::Error& err, const runnerprotocol::Assignment& assignment);
  [[nodiscard]] base::Result<> failRuntimeStopped(const base::Context& ctx, const base::Error& err,
                                                  const std::string& stopReason,
                                                  const runnerprotocol::Assignment& assignment,
                                                  const state::Repository& repository,
                                                  const interfaces::WorktreeSnapshot& snapshot);
  void captureFailedRuntimeArtifact(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                    const interfaces::WorktreeSnapshot& snapshot);

  // Terminal reports (terminal_reports.cpp).
  [[nodiscard]] base::Result<> fail(const base::Context& ctx, const std::string& headOID, const base::Error& err,
                                    const runnerprotocol::Assignment& assignment);
  [[nodiscard]] base::Result<> block(const base::Context& ctx, const base::Error& err,
                                     const runnerprotocol::Assignment& assignment);
  [[nodiscard]] base::Result<> report(const base::Context& ctx, std::string_view outcome, const std::string& headOID,
                                      const base::Error& err, const runnerprotocol::Assignment& assignment);
  // Stores an outcome with its report through the ledger, which holds and
  // keeps it when the store refuses: the run is over, and each claim tick
  // tries the store again rather than running the execution again.
  [[nodiscard]] base::Result<> recordOutcome(const base::Context& ctx, const std::string& executionUUID,
                                             const state::AssignmentUpdate& update,
                                             runnerprotocol::ExecutionCompleteInput completion);

  // Finalisation (finalisation.cpp).
  [[nodiscard]] base::Result<> finalizeRuntimeBounded(const base::Context& ctx, const std::string& stopReason,
                                                      const runnerprotocol::Assignment& assignment,
                                                      const interfaces::WorktreeSnapshot& snapshot);
  [[nodiscard]] base::Result<> finalizeRuntime(const base::Context& ctx, const std::string& stopReason,
                                               const runnerprotocol::Assignment& assignment,
                                               const interfaces::WorktreeSnapshot& snapshot);
  [[nodiscard]] base::Result<> checkCommandEvidence(const base::Context& ctx, const std::string& stopReason,
                                                    const runnerprotocol::Assignment& assignment,
                                                    const interfaces::WorktreeSnapshot& snapshot);
  [[nodiscard]] base::Result<> retryFinalize(const base::Context& ctx, const std::string& exhaustionHead,
                                             const std::function<base::Result<>()>& step,
                                             const runnerprotocol::Assignment& assignment);
  bool assignmentSettled(const base::Context& ctx, const std::string& executionUUID);
  [[nodiscard]] base::Result<runnerprotocol::CodingArtifact> captureAcknowledgedArtifact(
      const base::Context& ctx, const runnerprotocol::Assignment& assignment,
      const interfaces::WorktreeSnapshot& snapshot);
  void flushForCapture(const base::Context& ctx, const std::string& executionUUID);
  [[nodiscard]] base::Result<> runRequiredIntegrationTests(
      const base::Context& ctx, const std::optional<runnerprotocol::CodingArtifact>& artifact,
      const runnerprotocol::Assignment& assignment, const interfaces::WorktreeSnapshot& snapshot);

  // Safe retry (safe_retry.cpp).
  [[nodiscard]] base::Result<> processRetryRequest(const base::Context& ctx,
                                                   const runnerprotocol::RetryRequest& request);
  [[nodiscard]] base::Result<> validateRetryRequest(const runnerprotocol::RetryRequest& request,
                                                    const state::LocalAssignment& row) const;
  [[nodiscard]] base::Result<> cleanupForRetry(const base::Context& ctx, const state::LocalAssignment& row);
  [[nodiscard]] base::Result<> rejectRetry(const base::Context& ctx, const base::Error& err,
                                           const runnerprotocol::RetryRequest& request,
                                           const state::LocalAssignment* row);
  [[nodiscard]] base::Result<int64_t> claimRetainedAvailable(const base::Context& ctx);

  // Heartbeats.
  [[nodiscard]] base::Result<std::vector<state::LocalAssignment>> activeAssignments(const base::Context& ctx);
  void applyHeartbeatAnswer(const runnerprotocol::InstanceHeartbeatOutput& answer);
  // Resumes the instance when a heartbeat answer drains it with a drain that
  // is none of this serve's nor on record: the stop drain of the serve
  // before it, applied late. True when it resumed.
  bool resumeLateStopDrain(const base::Context& ctx, runnerprotocol::InstanceHeartbeatOutput& answer);
  [[nodiscard]] base::Result<> heartbeatExecutions(const base::Context& ctx,
                                                   const std::vector<state::LocalAssignment>& active);
  std::string phaseReported(const state::LocalAssignment& row) const;
  // Settles the row abandoned and acknowledged; code is its last error.
  [[nodiscard]] base::Result<> dropLostAssignment(const base::Context& ctx, const std::string& executionUUID,
                                                  const base::Error& refusal,
                                                  std::string_view code = kLeaseTerminalCode);
  // The reason in force afterwards.
  [[nodiscard]] base::Result<std::string> recordDrain(const base::Context& ctx, const std::string& reason);
  // Clears the recorded drain that a heartbeat answer no longer holds, when
  // it is still the one read before that heartbeat went out.
  void forgetLiftedDrain(const base::Context& ctx, const state::DrainMark& before);

  // The loop's parts.
  base::Duration heartbeatPeriod() const;
  // Sends instance heartbeats from a task of its own until the returned
  // function is called (it joins the task).
  std::function<void()> keepInstanceAlive(const base::Context& ctx);
  bool pollDeliveryCleanup(const base::Context& ctx);
  void publishBeforeShutdown(const base::Context& ctx);
  void shutDown();
  // What a request begun under ctx runs on: the stop's budget while
  // serving (ctx's deadline kept, its cancel not), else ctx.
  base::Context stopBounded(const base::Context& ctx) const;

  // State under mu_.
  void setDraining(bool draining);
  void recordClaimError(std::string_view text);
  void logClaimSkip(const std::string& reason);
  void logClaimScope(const std::string& note);

  BrokerParts parts_;
  // Every execution's outcome from claim to retirement; the outbox keeps
  // its deliveries there.
  std::unique_ptr<state::OutcomeLedger> ledger_;
  std::unique_ptr<state::Outbox> outbox_;

  // Written only on the serve task while no assignment task runs.
  controlplane::Identity identity_;
  runnerprotocol::InstanceRegisterOutput instance_;
  std::string controlToken_;

  // Held from acquiring a hosted repository until its worktree is
  // provisioned: acquisition moves the repository's target branch, which
  // provisioning checks against the assignment's base.
  std::mutex acquisitionMu_;

  // Set while start-up recovery runs, which keeps the instance alive itself.
  std::atomic<bool> recovering_{false};
  // The bound of the serve's stop, from its start to its end; set by Serve
  // before any task runs.
  std::unique_ptr<StopBudget> stop_;
  // The start found this runner's own stop drain on record: the control
  // plane may apply it after this serve registered, and that drain is not
  // this serve's.
  std::atomic<bool> ownDrainMayLand_{false};

  // The clean-up of the work acknowledged before the start, on a task of its
  // own; set while it runs.
  std::thread startupCleanup_;
  std::optional<base::Context> startupCleanupStop_;
  std::atomic<bool> startupCleanupRunning_{false};
  // Executions whose clean-up runs now, under cleaningMu_.
  std::mutex cleaningMu_;
  std::condition_variable cleaningDone_;
  std::set<std::string> cleaning_;

  mutable std::shared_mutex mu_;
  bool draining_ = false;
  std::string claimSkip_;
  std::string claimScope_;
  std::string lastClaimError_;
};

}  // namespace runner::broker
