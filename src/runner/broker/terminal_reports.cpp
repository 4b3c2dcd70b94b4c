// The two terminal reports every step of the pipeline ends with when the
// work cannot go on: the row records the outcome and its code, and a
// completion goes through the outbox.
#include <algorithm>

#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/broker/pipeline.h"
#include "runner/diagnostics.h"
#include "runner/state/sqlite.h"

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
  auto queued = parts_.store->queueOutcome(ctx, executionUUID, update, completion);
  std::unique_lock lock(heldMu_);
  if (queued) {
    heldOutcomes_.erase(executionUUID);
    return {};
  }
  // A serve that stops is no refusal of the store: the run is left to the
  // next start, as a shutdown leaves every run in flight.
  if (ctx.done()) return base::fail(queued.error());
  logging::logf(logging::Level::Warn, "runner holds the %s outcome of execution %s until the state store takes it: %s",
                completion.outcome, executionUUID, DiagnosticDetail(queued.error()));
  heldOutcomes_.insert_or_assign(executionUUID, HeldOutcome{++heldCount_, update, std::move(completion)});
  lock.unlock();
  // Kept beside the store at once: a serve killed now would otherwise lose
  // it and run the execution again at its next start.
  keepHeldOutcomes(false);
  return base::fail(queued.error());
}

bool Broker::storeHeldOutcomes(const base::Context& ctx) {
  std::vector<std::pair<std::string, HeldOutcome>> held;
  {
    std::lock_guard lock(heldMu_);
    held.assign(heldOutcomes_.begin(), heldOutcomes_.end());
  }
  std::ranges::sort(held, {}, [](const auto& entry) { return entry.second.order; });
  bool stored = false;
  for (auto& [execution, outcome] : held) {
    if (auto queued = parts_.store->queueOutcome(ctx, execution, outcome.update, outcome.completion); !queued) {
      logging::logf(logging::Level::Warn, "runner still holds the outcome of execution %s: %s", execution,
                    DiagnosticDetail(queued.error()));
      break;
    }
    logging::logf(logging::Level::Info, "runner stored the held %s outcome of execution %s", outcome.completion.outcome,
                  execution);
    std::lock_guard lock(heldMu_);
    // Only the outcome stored: a later one of the same execution waits.
    if (auto it = heldOutcomes_.find(execution); it != heldOutcomes_.end() && it->second.order == outcome.order) {
      heldOutcomes_.erase(it);
    }
    stored = true;
  }
  if (stored) keepHeldOutcomes(false);
  return stored;
}

// Outcomes the store refuses, lost with the process, would have their runs
// started again by the next start, or never reported: the file of kept
// outcomes beside the database holds what is held now (none removes it).
void Broker::keepHeldOutcomes(bool stopping) {
  std::lock_guard keeping(keepMu_);
  std::vector<std::pair<uint64_t, state::HeldOutcome>> held;
  {
    std::lock_guard lock(heldMu_);
    for (const auto& [execution, outcome] : heldOutcomes_) {
      held.push_back({outcome.order, {execution, outcome.update, outcome.completion}});
    }
  }
  std::ranges::sort(held, {}, &std::pair<uint64_t, state::HeldOutcome>::first);
  std::vector<state::HeldOutcome> kept;
  for (auto& entry : held) kept.push_back(std::move(entry.second));
  if (auto written = parts_.store->keepHeldOutcomes(kept); !written) {
    for (const auto& outcome : kept) {
      logging::logf(stopping ? logging::Level::Error : logging::Level::Warn,
                    "runner cannot keep the held %s outcome of execution %s past the process; a start after a stop "
                    "now runs it again: %s",
                    outcome.Completion.outcome, outcome.ExecutionUUID, DiagnosticDetail(written.error()));
    }
    return;
  }
  if (!stopping) return;
  for (const auto& outcome : kept) {
    logging::logf(logging::Level::Warn, "runner keeps the held %s outcome of execution %s for the next start",
                  outcome.Completion.outcome, outcome.ExecutionUUID);
  }
}

// Outcomes an earlier serve kept are held again, ahead of recovery, which
// leaves their rows alone; one whose row is settled already was stored
// before that serve stopped, or by a start since.
void Broker::takeUpKeptOutcomes(const base::Context& ctx) {
  auto kept = parts_.store->keptHeldOutcomes();
  if (!kept) {
    logging::logf(logging::Level::Error, "runner cannot read the outcomes an earlier serve kept: %s",
                  DiagnosticDetail(kept.error()));
    return;
  }
  for (auto& outcome : *kept) {
    auto row = parts_.store->assignment(ctx, outcome.ExecutionUUID);
    if (row && (row->TerminalAcknowledged || isTerminalPhase(row->Phase))) continue;
    if (!row && base::is(row.error(), state::sqlite::noRows())) continue;
    logging::logf(logging::Level::Info, "runner takes up the held %s outcome of execution %s from its last serve",
                  outcome.Completion.outcome, outcome.ExecutionUUID);
    std::lock_guard lock(heldMu_);
    heldOutcomes_.insert_or_assign(outcome.ExecutionUUID,
                                   HeldOutcome{++heldCount_, std::move(outcome.Update), std::move(outcome.Completion)});
  }
  (void)storeHeldOutcomes(ctx);
  // The file now holds what is still held, or goes.
  if (!kept->empty()) keepHeldOutcomes(false);
}

bool Broker::holdsOutcome(const std::string& executionUUID) const {
  std::lock_guard lock(heldMu_);
  return heldOutcomes_.contains(executionUUID);
}

}  // namespace runner::broker
