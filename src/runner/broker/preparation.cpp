// Preparation: the phase pipeline of one claimed (or recovered) assignment
// from its stored phase up to the start of the agent runtime: the preparing
// heartbeat and keep-alive, repository resolution, worktree provisioning,
// the first Git observation and "ready".
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/saturating.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/broker/pipeline.h"
#include "runner/diagnostics.h"
#include "runner/interfaces/runtime_task.h"
#include "runner/repositories/git_command.h"
#include "runner/state/store_retry.h"
#include "runnerprotocol/runtime_profiles.h"
#include "runnerprotocol/text.h"

namespace runner::broker {

// The numbers have to follow pipeline order, since prepareFromPhase compares them: below 3 the row
// must still move to ready, below 4 the ready heartbeat is due. A row resumed from running has
// rank 4 and skips both.
int phaseRank(std::string_view phase) {
  if (phase == state::kPhaseClaimed) return 1;
  if (phase == state::kPhasePreparing) return 2;
  if (phase == state::kPhaseReady) return 3;
  if (phase == state::kPhaseRunning) return 4;
  if (phase == state::kPhaseVerifying) return 5;
  return 0;
}

// phaseRank gives these four 0, the same as an unknown phase, so terminal rows have to be sorted
// out before ranks are compared, as recoverAssignments does.
bool isTerminalPhase(std::string_view phase) {
  return phase == state::kPhaseBlocked || phase == state::kPhaseFailed || phase == state::kPhaseAbandoned ||
         phase == state::kPhaseCompleted;
}

std::optional<bool> headContainsBase(const base::Context& ctx, const std::string& worktreePath,
                                     const std::string& baseOID, const std::string& headOID) {
  // A missing value means "unknown", not "no". An empty head would also leave a bare ^ as a
  // revision argument.
  if (base::trimSpace(baseOID).empty() || base::trimSpace(headOID).empty() || worktreePath.empty()) return std::nullopt;
  // Lists the base unless the head reaches it.
  auto listed = repositories::runGit(ctx, worktreePath, {"rev-list", "-n", "1", baseOID, "^" + headOID, "--"});
  if (!listed) return std::nullopt;
  // Only emptiness counts, so one commit is enough. In a history A-B-C with base A and head C,
  // everything A reaches is excluded and the output is empty: true. If the head's history lacks A,
  // A is listed: false.
  return listed->empty();
}

std::optional<bool> observationHeadContainsBase(const base::Context& ctx, const std::string& worktreePath,
                                                const std::string& baseOID, const std::string& headOID,
                                                const state::Repository& repository) {
  // The worktree's head can differ from the one the repository's answer was made for, for instance
  // after commits of an earlier run; Git is then asked afresh.
  if (repository.HeadContainsBase && !repository.WorkHeadOID.empty() &&
      base::equalFoldASCII(repository.WorkHeadOID, headOID)) {
    return repository.HeadContainsBase;
  }
  return headContainsBase(ctx, worktreePath, baseOID, headOID);
}

// The response content is dropped, so callers learn only whether the call succeeded. The head is a
// separate argument because it is the assigned one before provisioning and the snapshot's
// afterwards.
base::Result<> Broker::sendExecutionHeartbeat(const base::Context& ctx, std::string_view phase,
                                              const runnerprotocol::Assignment& assignment,
                                              const std::string& headOID) {
  auto sent = parts_.control->ExecutionHeartbeat(ctx, {.runner_instance_uuid = instance_.runner_instance_uuid,
                                                       .runner_execution_uuid = assignment.runner_execution_uuid,
                                                       .workspace_lease_uuid = assignment.workspace_lease_uuid,
                                                       .phase = std::string(phase),
                                                       .head_oid = headOID,
                                                       .control_token = controlToken_});
  if (!sent) return base::fail(sent.error());
  return {};
}

// Pairs the assigned base with the head actually found in the worktree. This only writes to the
// store; sending is left to FlushOutbox, so an unreachable control plane does not fail it.
base::Result<> Broker::queueObservation(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                        const interfaces::WorktreeSnapshot& snapshot,
                                        std::optional<bool> containsBase) {
  runnerprotocol::GitObservationInput observation{.work_uuid = assignment.ticket_git_work_uuid,
                                                  .ref_name = snapshot.BranchRef,
                                                  .base_oid = assignment.base_oid,
                                                  .head_oid = snapshot.HeadOID,
                                                  .dirty = snapshot.Dirty,
                                                  .ahead_count = snapshot.AheadCount,
                                                  .behind_count = snapshot.BehindCount,
                                                  .head_contains_base = containsBase,
                                                  .source = std::string(runnerprotocol::kGitObservationSource)};
  TRY(parts_.store->queueObservation(ctx, assignment.runner_execution_uuid, std::move(observation)));
  return {};
}

// A resumed row runs through resolution and provisioning again; its rank only decides which moves
// and heartbeats are left out. The assignment is taken by value because its head may be replaced
// on the way. recoverInFlight sets unprovisioned when the stored row has no worktree path.
base::Result<> Broker::prepareFromPhase(const base::Context& ctx, const std::string& phase,
                                        runnerprotocol::Assignment assignment, bool unprovisioned) {
  const int rank = phaseRank(phase);
  if (assignment.runtime_profile == runnerprotocol::kSandboxProfile) {
    // A resumed execution on a runner now without the sandbox still gets its report.
    if (!parts_.sandbox) {
      return fail(ctx, "", newDiagnostic("sandbox_unavailable", "this runner cannot run sandbox-v1 executions"),
                  assignment);
    }
    return runSandbox(ctx, phase, assignment);
  }
  // Sent in line, so a failure ends the preparation before any repository or worktree is touched.
  // The keep-alive started next ignores its failures.
  if (rank <= 2) TRY(sendExecutionHeartbeat(ctx, state::kPhasePreparing, assignment, assignment.head_oid));

  // A resumed row keeps its own phase: the control plane never sees one go
  // back.
  auto stopKeepAlive = keepClaimAlive(ctx, rank <= 2 ? std::string(state::kPhasePreparing) : phase, assignment);
  // With an acquirer, one preparation at a time resolves, discards and provisions; without one the
  // lock stays empty and they may overlap. It is taken after the keep-alive starts, since the
  // claim has to survive the wait for it.
  std::unique_lock<std::mutex> acquisition;
  if (parts_.acquirer) acquisition = std::unique_lock(acquisitionMu_);
  auto repository = resolveForAssignment(ctx, assignment);
  if (!repository) {
    // Released first, because stopping the keep-alive joins a thread that may be in the middle of
    // a heartbeat, and other preparations should not wait for that or for the blocking report.
    acquisition = {};
    stopKeepAlive();
    return block(ctx, repository.error(), assignment);
  }
  // Provisioning and the later steps use the head the repository resolved to; a difference in
  // letter case alone is no change. The keep-alive thread has its own copy of the assignment, so
  // this write does not race with it.
  if (!repository->WorkHeadOID.empty() && !base::equalFoldASCII(repository->WorkHeadOID, assignment.head_oid)) {
    assignment.head_oid = repository->WorkHeadOID;
  }
  // Without a stored path, an earlier attempt may have stopped partway through provisioning. Its
  // remains go first, and if they cannot be removed the assignment is blocked instead of
  // provisioned over them.
  if (unprovisioned) {
    if (auto discarded = parts_.worktrees->DiscardUnfinished(ctx, *repository, assignment); !discarded) {
      acquisition = {};
      stopKeepAlive();
      return block(ctx, discarded.error(), assignment);
    }
  }
  auto snapshot = parts_.worktrees->Provision(ctx, *repository, assignment);
  // Lock and keep-alive end here for success and failure alike. The store steps below start a
  // keep-alive of their own while they wait.
  acquisition = {};
  stopKeepAlive();
  if (!snapshot) return block(ctx, snapshot.error(), assignment);

  const std::string& execution = assignment.runner_execution_uuid;
  const std::string keptPhase = rank <= 2 ? std::string(state::kPhasePreparing) : phase;
  // Storing the path marks the row as provisioned: a later resume no longer discards this
  // worktree. A claimed row becomes preparing, while a running one stays running.
  state::AssignmentUpdate update{.Phase = rank < 2 ? std::string(state::kPhasePreparing) : phase,
                                 .WorktreePath = snapshot->Path,
                                 .HeadOID = snapshot->HeadOID,
                                 .CleanupState = std::string(state::kCleanupRetained)};
  TRY(retryStoreStep(ctx, assignment, keptPhase, [&] { return ledger_->move(ctx, execution, update); }));
  // Counted again at each attempt: a commit that failed may have landed.
  TRY(retryStoreStep(ctx, assignment, keptPhase, [&]() -> base::Result<> {
    // A resumed row that already has an observation queues no second one.
    if (TRY(parts_.store->observationCount(ctx, execution)) > 0) return {};
    return queueObservation(
        ctx, assignment, *snapshot,
        observationHeadContainsBase(ctx, snapshot->Path, assignment.base_oid, snapshot->HeadOID, *repository));
  }));
  // Comes after the observation is stored, so a stop between the two leaves the row in preparing
  // and a resume repeats the missing step.
  if (rank < 3) {
    update.Phase = std::string(state::kPhaseReady);
    TRY(retryStoreStep(ctx, assignment, keptPhase, [&] { return ledger_->move(ctx, execution, update); }));
  }
  // The observation is queued; a report stuck in front of it must not hold
  // up this assignment.
  if (auto flushed = FlushOutbox(ctx); !flushed) {
    logging::logf(logging::Level::Warn, "runner outbox deferred during preparation (execution=%s): %s", execution,
                  DiagnosticDetail(flushed.error()));
  }
  // Running and verifying rows skip this, or they would be reported as having gone back. If it
  // fails, the row stays in its stored phase for resumeParked to take up.
  if (rank < 4) TRY(sendExecutionHeartbeat(ctx, state::kPhaseReady, assignment, snapshot->HeadOID));

  // Without a runtime, preparation ends successfully at this point. A row stored as verifying only
  // needs finalising; a running one goes through executeRuntime again.
  if (!parts_.runtime) return {};
  if (phase == state::kPhaseVerifying) return finalizeRuntimeBounded(ctx, "", assignment, *snapshot);
  return executeRuntime(ctx, assignment, *repository, *snapshot);
}

// The step may run several times, so it has to cope with an earlier attempt that took effect. The
// lease timeout bounds the retries, and the claim is kept alive during each wait.
base::Result<> Broker::retryStoreStep(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                      const std::string& phase, const std::function<base::Result<>()>& step) {
  const base::Duration grace =
      base::saturatingSecondsOr(assignment.timings.lease_timeout_seconds, kDefaultHeartbeatGrace);
  return state::retryWithin(
             ctx, *parts_.time, {.delay = kStoreRetryDelay, .maxDelay = kStoreRetryMaxDelay, .budget = grace}, step,
             {.retryable =
                  [](const base::Error& err) {
                    // A move the ledger refused stays refused.
                    return !state::isMoveRefused(err) && state::transientStoreError(err);
                  },
              .deferred =
                  [&](const base::Error& err, base::Duration delay) {
                    logging::logf(logging::Level::Warn, "runner store step deferred, retrying in %s (execution=%s): %s",
                                  base::formatDuration(delay), assignment.runner_execution_uuid, DiagnosticDetail(err));
                  },
              .whileWaiting = [&] { return keepClaimAlive(ctx, phase, assignment); }})
      .result;
}

std::function<void()> Broker::keepClaimAlive(const base::Context& ctx, const std::string& phase,
                                             const runnerprotocol::Assignment& assignment) {
  base::Duration interval = kDefaultHeartbeatInterval;
  // An instance value of zero or less counts as unset, since it would leave the heartbeat loop
  // without a pause.
  if (instance_.heartbeat_interval_seconds > 0)
    interval = base::saturatingSeconds(instance_.heartbeat_interval_seconds);
  auto alive = base::Context::withCancel(ctx);
  // The captures are copies because the thread runs beside code that changes its own assignment.
  // The thread sits in a shared_ptr since std::function needs a copyable callable. The first
  // heartbeat goes out after one interval, not at once.
  auto task = std::make_shared<std::thread>([this, alive, phase, assignment, interval] {
    while (base::waitFor(*parts_.time, alive, interval)) {
      // Only the claim's survival matters here; the answer is not used.
      (void)sendExecutionHeartbeat(alive, phase, assignment, assignment.head_oid);
    }
  });
  return [alive, task] {
    // Cancelling has to come before the join, which would otherwise wait on a loop nobody stops.
    // The joinable test makes a second call harmless. Every caller has to run this function, as
    // destroying a joinable std::thread terminates the process.
    alive.cancel();
    if (task->joinable()) task->join();
  };
}

base::Result<state::Repository> Broker::resolveForAssignment(const base::Context& ctx,
                                                             const runnerprotocol::Assignment& assignment) {
  // prepareFromPhase holds acquisitionMu_ around the call when there is an acquirer; the registry
  // lookup runs without it.
  if (parts_.acquirer) return parts_.acquirer->Ensure(ctx, assignment);
  return parts_.registry->resolve(ctx, assignment.repository_uuid);
}

base::Result<> Broker::reportPrepareFailure(const base::Context& ctx, const base::Error& err,
                                            const runnerprotocol::Assignment& assignment) {
  // An outage says nothing about the assignment itself, so the row is left as it is for a later
  // resume.
  if (diagnosticCode(err) == "control_plane_unavailable") return base::fail(err);
  // Its outcome is decided already, and waits for the store.
  if (!ledger_->mayAct(assignment.runner_execution_uuid)) return base::fail(err);
  // Read afresh, because the steps before the failure may have moved the row. If the read fails
  // too, the caller gets the original error, not the store's.
  auto row = parts_.store->assignment(ctx, assignment.runner_execution_uuid);
  if (!row) return base::fail(err);
  // Resolution and provisioning failures were blocked already; this catches
  // those that left the row "claimed".
  if (row->Phase == state::kPhaseClaimed && !row->TerminalAcknowledged && row->LastErrorCode.empty()) {
    return fail(ctx, "", err, assignment);
  }
  // The row has moved on or already carries an error, so the failure is passed up without a second
  // report.
  return base::fail(err);
}

}  // namespace runner::broker
