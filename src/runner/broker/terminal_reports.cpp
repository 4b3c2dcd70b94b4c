// The two terminal reports every step of the pipeline ends with when the
// work cannot go on: the row records the outcome and its code, and a
// completion goes through the outbox.
#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/broker/pipeline.h"
#include "runner/diagnostics.h"

namespace runner::broker {

base::Result<> Broker::fail(const base::Context& ctx, const std::string& headOID, const base::Error& err,
                            const runnerprotocol::Assignment& assignment) {
  return report(ctx, state::kPhaseFailed, headOID, err, assignment);
}

base::Result<> Broker::block(const base::Context& ctx, const base::Error& err,
                             const runnerprotocol::Assignment& assignment) {
  return report(ctx, state::kPhaseBlocked, "", err, assignment);
}

// The row keeps its head for a blocked report, whose completion names the
// assignment's own head. Returns err once the report is on its way, so the
// outcome stays an error of the pipeline.
base::Result<> Broker::report(const base::Context& ctx, std::string_view outcome, const std::string& headOID,
                              const base::Error& err, const runnerprotocol::Assignment& assignment) {
  const std::string code = diagnosticCode(err);
  const std::string& execution = assignment.runner_execution_uuid;
  runnerprotocol::ExecutionCompleteInput completion{
      .runner_instance_uuid = instance_.runner_instance_uuid,
      .runner_execution_uuid = execution,
      .workspace_lease_uuid = assignment.workspace_lease_uuid,
      .outcome = std::string(outcome),
      .head_oid = outcome == state::kPhaseBlocked ? assignment.head_oid : headOID,
      .failure_code = code,
      .failure_summary = FailureSummary(err)};
  // The phase and its report are stored together or not at all: a row left
  // in flight keeps its outcome here until the store takes both, a terminal
  // one without its report would never be reported.
  TRY(recordOutcome(ctx, execution,
                    {.Phase = std::string(outcome),
                     .HeadOID = headOID,
                     .CleanupState = std::string(state::kCleanupRetained),
                     .LastErrorCode = code},
                    std::move(completion)));
  // Queued is enough: the outbox delivers it when the control plane can
  // take it.
  (void)FlushOutbox(ctx);
  return base::fail(err);
}

base::Result<> Broker::recordOutcome(const base::Context& ctx, const std::string& executionUUID,
                                     const state::AssignmentUpdate& update,
                                     runnerprotocol::ExecutionCompleteInput completion) {
  return ledger_->recordOutcome(ctx, executionUUID, update, std::move(completion));
}

}  // namespace runner::broker
