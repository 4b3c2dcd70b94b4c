// Recovery at start: acknowledged rows are cleaned up, finished ones get
// their reports delivered, and every in-flight assignment resumes from its
// stored phase once the control plane's copy matches the stored one.
#include "base/json_record.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/broker/pipeline.h"
#include "runner/diagnostics.h"
#include "runnerprotocol/runtime_profiles.h"
#include "runnerprotocol/text.h"

namespace runner::broker {

namespace {

using logging::Level;

template <class T>
bool sameRecord(const std::optional<T>& a, const std::optional<T>& b) {
  if (!a || !b) return !a && !b;
  return base::json::toValue(*a) == base::json::toValue(*b);
}

}  // namespace

bool sameExecutionProfile(const std::optional<runnerprotocol::RepositoryExecutionProfile>& a,
                          const std::optional<runnerprotocol::RepositoryExecutionProfile>& b) {
  return sameRecord(a, b);
}

// Strictly one row after another on the serve task; the first error ends
// the start.
base::Result<> Broker::recoverAssignments(const base::Context& ctx) {
  const auto rows = TRY(parts_.store->recoverableAssignments(ctx));
  for (const auto& row : rows) {
    if (row.TerminalAcknowledged) {
      if (row.CleanupState == state::kCleanupRetryPending) continue;
      if (auto cleaned = cleanup(ctx, row); !cleaned) {
        logging::logf(Level::Warn, "runner cleanup retained: %s", DiagnosticDetail(cleaned.error()));
      }
      continue;
    }
    if (isTerminalPhase(row.Phase)) {
      TRY(FlushOutbox(ctx));
      continue;
    }
    if (auto resumed = recoverInFlight(ctx, row); !resumed) {
      // Start-up stops here on purpose; say which execution held it.
      logging::logf(Level::Error, "runner recovery stopped at execution %s (phase %s): %s",
                    row.Assignment.runner_execution_uuid, row.Phase, DiagnosticDetail(resumed.error()));
      return resumed;
    }
  }
  return FlushOutbox(ctx);
}

base::Result<> Broker::recoverInFlight(const base::Context& ctx, const state::LocalAssignment& row) {
  const std::string& execution = row.Assignment.runner_execution_uuid;
  auto fetched = TRY(parts_.control->Assignment(ctx, {.runner_instance_uuid = instance_.runner_instance_uuid,
                                                      .runner_execution_uuid = execution,
                                                      .control_token = controlToken_}));
  if (!fetched.found || !fetched.assignment) {
    (void)parts_.store->updateAssignment(
        ctx, execution,
        {.Phase = row.Phase, .CleanupState = std::string(state::kCleanupRetained), .LastErrorCode = "ownership_lost"});
    return base::fail(newDiagnostic("ownership_lost", "retained assignment is no longer owned by this runner"));
  }
  TRY(validateRecovered(row.Assignment, *fetched.assignment));
  return prepareFromPhase(ctx, row.Phase, *fetched.assignment);
}

base::Result<> Broker::validateRecovered(const runnerprotocol::Assignment& stored,
                                         const runnerprotocol::Assignment& fetched) const {
  const bool same = fetched.organization_uuid == identity_.OrganizationUUID &&
                    fetched.runner_instance_uuid == instance_.runner_instance_uuid &&
                    stored.runner_execution_uuid == fetched.runner_execution_uuid &&
                    stored.workspace_lease_uuid == fetched.workspace_lease_uuid &&
                    stored.worktree_uuid == fetched.worktree_uuid &&
                    stored.repository_uuid == fetched.repository_uuid && stored.branch_ref == fetched.branch_ref &&
                    base::equalFoldASCII(stored.base_oid, fetched.base_oid) &&
                    sameExecutionProfile(stored.execution_profile, fetched.execution_profile) &&
                    sameRecord(stored.sandbox, fetched.sandbox);
  if (same) return {};
  return base::fail(
      newDiagnostic("recovery_ownership_mismatch", "recovered assignment does not match durable ownership"));
}

base::Result<> Broker::cleanup(const base::Context& ctx, const state::LocalAssignment& row) {
  const std::string& execution = row.Assignment.runner_execution_uuid;
  // A snapshot a finalisation kept for its retry goes with the assignment.
  if (parts_.integrationSnapshots) TRY(parts_.integrationSnapshots->CleanupExecution(execution));
  if (row.Assignment.runtime_profile == runnerprotocol::kSandboxProfile) {
    // A directory that could not be removed keeps the row retained, so the
    // next start tries again.
    if (parts_.sandbox) TRY(parts_.sandbox->Remove(ctx, row));
    return parts_.store->updateAssignment(ctx, execution,
                                          {.Phase = row.Phase,
                                           .HeadOID = row.HeadOID,
                                           .CleanupState = std::string(state::kCleanupCleaned),
                                           .TerminalAcknowledged = true});
  }
  const auto repository = TRY(parts_.registry->resolve(ctx, row.Assignment.repository_uuid));
  TRY(parts_.worktrees->Cleanup(ctx, repository, row));
  return parts_.store->updateAssignment(ctx, execution,
                                        {.Phase = row.Phase,
                                         .HeadOID = row.HeadOID,
                                         .CleanupState = std::string(state::kCleanupCleaned),
                                         .TerminalAcknowledged = true});
}

}  // namespace runner::broker
