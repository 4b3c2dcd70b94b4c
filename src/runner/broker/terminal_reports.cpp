// The two terminal reports every step of the pipeline ends with when the
// work cannot go on: the row records the outcome and its code, and a
// completion goes through the outbox.
#include "runner/broker/broker.h"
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
  // A failed update still queues the report: the completion is what counts.
  (void)parts_.store->updateAssignment(ctx, execution,
                                       {.Phase = std::string(outcome),
                                        .HeadOID = headOID,
                                        .CleanupState = std::string(state::kCleanupRetained),
                                        .LastErrorCode = code});
  runnerprotocol::ExecutionCompleteInput completion{
      .runner_instance_uuid = instance_.runner_instance_uuid,
      .runner_execution_uuid = execution,
      .workspace_lease_uuid = assignment.workspace_lease_uuid,
      .outcome = std::string(outcome),
      .head_oid = outcome == state::kPhaseBlocked ? assignment.head_oid : headOID,
      .failure_code = code,
      .failure_summary = FailureSummary(err)};
  TRY(parts_.store->queueCompletion(ctx, execution, std::move(completion)));
  // Queued is enough: the outbox delivers it when the control plane can
  // take it.
  (void)FlushOutbox(ctx);
  return base::fail(err);
}

}  // namespace runner::broker
