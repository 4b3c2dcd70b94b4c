// Safe retry: a retry request for a settled execution is checked against
// the stored row, its worktree removed (uncommitted changes pinned first)
// and the row left "retry_pending"; while draining, only resume assignments
// that match such a row exactly are claimed, and the row is retired.
#include <algorithm>

#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/broker/pipeline.h"
#include "runner/diagnostics.h"

namespace runner::broker {

namespace {

using logging::Level;

// Two entry points meet on one row state. Heartbeat passes the retry requests in its answer to
// processRetryRequest, which validates, clears the worktree, moves the row and only then sends
// RetryReady, so readiness is announced after the store has it. claimRetainedAvailable reads
// candidate rows back and pairs incoming resume assignments with the pending ones, moving a
// matched row to cleaned. Both change rows through the ledger and share one code for ownership
// errors.
base::Error retryOwnershipMismatch(std::string_view summary) {
  return newDiagnostic("retry_ownership_mismatch", summary);
}

}  // namespace

// A refusal is itself an answer: rejectRetry returns the result of sending it, so a bad request
// that was duly refused counts as success and Heartbeat goes on to the next one. An error comes
// back only when the ledger move or the sending of an answer fails.
base::Result<> Broker::processRetryRequest(const base::Context& ctx, const runnerprotocol::RetryRequest& request) {
  if (request.request_uuid.empty() || request.runner_execution_uuid.empty() || request.workspace_lease_uuid.empty() ||
      request.blocker_code.empty()) {
    return rejectRetry(ctx,
                       newDiagnostic("retry_request_invalid", "retry request is missing a required opaque correlation"),
                       request, nullptr);
  }
  auto row = parts_.store->assignment(ctx, request.runner_execution_uuid);
  if (!row) {
    return rejectRetry(
        ctx, newDiagnostic("retry_assignment_missing", "retry request has no matching local assignment", row.error()),
        request, nullptr);
  }
  if (auto valid = validateRetryRequest(request, *row); !valid) return rejectRetry(ctx, valid.error(), request, &*row);
  // A request repeated after the move, say because RetryReady did not get out, finds the row
  // pending: clean-up and move are skipped and the answer is sent again. A cleaned row skips the
  // removal but still needs the move.
  const bool pending = row->CleanupState == state::kCleanupRetryPending;
  if (!pending && row->CleanupState != state::kCleanupCleaned) {
    if (auto cleaned = cleanupForRetry(ctx, *row); !cleaned) return rejectRetry(ctx, cleaned.error(), request, &*row);
  }
  if (!pending) {
    // A failed move returns here, so RetryReady is not sent for a row that is not on record as
    // pending. Phase and head are carried over; claimRetainedAvailable later matches on the head.
    TRY(ledger_->move(ctx, request.runner_execution_uuid,
                      {.Phase = row->Phase,
                       .HeadOID = row->HeadOID,
                       .CleanupState = std::string(state::kCleanupRetryPending),
                       .TerminalAcknowledged = true}));
  }
  return parts_.control->RetryReady(ctx, {.request_uuid = request.request_uuid,
                                          .runner_instance_uuid = instance_.runner_instance_uuid,
                                          .runner_execution_uuid = request.runner_execution_uuid,
                                          .workspace_lease_uuid = request.workspace_lease_uuid,
                                          .worktree_uuid = row->Assignment.worktree_uuid,
                                          .control_token = controlToken_});
}

base::Result<> Broker::validateRetryRequest(const runnerprotocol::RetryRequest& request,
                                            const state::LocalAssignment& row) const {
  const auto& stored = row.Assignment;
  // A stored row without a worktree UUID is refused even when the other IDs agree, since the
  // RetryReady answer has to name the worktree.
  if (stored.runner_execution_uuid != request.runner_execution_uuid ||
      stored.workspace_lease_uuid != request.workspace_lease_uuid ||
      stored.runner_instance_uuid != instance_.runner_instance_uuid ||
      stored.runner_group_uuid != parts_.config.RunnerGroupUUID ||
      stored.organization_uuid != identity_.OrganizationUUID || stored.worktree_uuid.empty()) {
    return base::fail(retryOwnershipMismatch("retry request does not match the exact local execution ownership"));
  }
  const bool retryable =
      row.Phase == state::kPhaseBlocked || row.Phase == state::kPhaseFailed || row.Phase == state::kPhaseAbandoned;
  // Both conditions must hold: a completed row is refused although acknowledged, and a failed row
  // is refused until its outcome is acknowledged.
  if (!row.TerminalAcknowledged || !retryable) {
    return base::fail(newDiagnostic("retry_terminal_unconfirmed",
                                    "retry request is not backed by a terminal acknowledged local execution"));
  }
  // The explicit empty check matters if both codes are empty: a plain comparison would then call
  // them a match.
  if (row.LastErrorCode.empty() || row.LastErrorCode != request.blocker_code) {
    return base::fail(
        newDiagnostic("retry_blocker_mismatch", "retry blocker does not match the last local execution error"));
  }
  return {};
}

base::Result<> Broker::cleanupForRetry(const base::Context& ctx, const state::LocalAssignment& row) {
  auto cleaned = cleanup(ctx, row);
  // Only the dirty refusal leads to a second attempt; success or another error goes straight back
  // to the caller.
  if (cleaned || diagnosticCode(cleaned.error()) != "cleanup_retained_dirty") return cleaned;
  const auto repository = TRY(parts_.registry->resolve(ctx, row.Assignment.repository_uuid));
  // Must succeed before the second cleanup: if pinning fails, TRY returns and the uncommitted
  // changes stay in the worktree.
  const std::string ref = TRY(parts_.worktrees->PreserveRetainedChanges(ctx, repository, row));
  if (!ref.empty()) {
    logging::logf(Level::Warn, "retry preserved uncommitted changes of execution %s at %s before a safe retry",
                  row.Assignment.runner_execution_uuid, ref);
  }
  return cleanup(ctx, row);
}

// A null row means none was loaded, and the worktree UUID then goes out empty. With a row, its
// stored worktree is named even if the request failed validation.
base::Result<> Broker::rejectRetry(const base::Context& ctx, const base::Error& err,
                                   const runnerprotocol::RetryRequest& request, const state::LocalAssignment* row) {
  return parts_.control->RetryReject(ctx, {.request_uuid = request.request_uuid,
                                           .runner_instance_uuid = instance_.runner_instance_uuid,
                                           .runner_execution_uuid = request.runner_execution_uuid,
                                           .workspace_lease_uuid = request.workspace_lease_uuid,
                                           .worktree_uuid = row ? row->Assignment.worktree_uuid : "",
                                           .failure_code = diagnosticCode(err),
                                           .failure_summary = FailureSummary(err),
                                           .control_token = controlToken_});
}

base::Result<int64_t> Broker::claimRetainedAvailable(const base::Context& ctx) {
  const int64_t free = TRY(freeSlots(ctx));
  if (free == 0) return 0;
  auto candidates = TRY(parts_.store->retryClaimCandidates(ctx));

  std::vector<runnerprotocol::Assignment> claimed;
  auto claimedAll = [&]() -> base::Result<> {
    // The candidate count bounds the asks and the free slots bound the claims: with 3 candidates
    // and 2 free slots it asks at most 3 times and stops once 2 are claimed. An empty answer uses
    // up one ask.
    for (size_t position = 0; position < candidates.size() && static_cast<int64_t>(claimed.size()) < free; ++position) {
      std::string worktreeUUID;
      auto answer = TRY(claimNext(ctx, worktreeUUID));
      if (!answer.found || !answer.assignment) continue;
      const auto& assignment = *answer.assignment;
      TRY(validateOwnership(worktreeUUID, assignment));
      if (assignment.provisioning_mode != "resume") {
        return base::fail(retryOwnershipMismatch("draining runner received a non-resume assignment"));
      }
      // All three values must agree, the head included, so a resume from another commit does not
      // take over this row. If several rows fit, the first in candidate order is used.
      auto predecessor = std::find_if(candidates.begin(), candidates.end(), [&](const state::LocalAssignment& row) {
        return row.CleanupState == state::kCleanupRetryPending &&
               row.Assignment.ticket_git_work_uuid == assignment.ticket_git_work_uuid &&
               row.Assignment.repository_uuid == assignment.repository_uuid && row.HeadOID == assignment.head_oid;
      });
      if (predecessor == candidates.end()) {
        return base::fail(retryOwnershipMismatch("resume assignment has no exact retained local predecessor"));
      }
      // The new claim is stored before the old row is retired: if the store refuses it, the
      // predecessor stays pending.
      TRY(storeClaim(ctx, assignment));
      TRY(ledger_->move(ctx, predecessor->Assignment.runner_execution_uuid,
                        {.Phase = predecessor->Phase,
                         .HeadOID = predecessor->HeadOID,
                         .CleanupState = std::string(state::kCleanupCleaned),
                         .TerminalAcknowledged = true}));
      // The candidates were read once, so the local copy must change too. Otherwise a second
      // assignment with the same ticket, repository and head would match this row again instead of
      // failing as a mismatch.
      predecessor->CleanupState = std::string(state::kCleanupCleaned);
      claimed.push_back(assignment);
    }
    return {};
  }();
  // An error in the loop does not discard earlier claims: if the second of two fails validation,
  // the first is still passed on, together with that error.
  return prepareClaims(ctx, claimed, claimedAll);
}

}  // namespace runner::broker
