#include "runner/state/outcome_ledger.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <utility>

#include "base/json_record.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "runner/diagnostics.h"
#include "runner/state/sqlite.h"
#include "runner/state/store_retry.h"

namespace runner::state {
namespace {

using logging::Level;
using Stage = OutcomeStage;

constexpr size_t kStageCount = static_cast<size_t>(Stage::Retired) + 1;

struct StageInfo {
  std::string_view name;
  std::string_view phase;  // the row's phase of an in-flight stage
};

constexpr std::array<StageInfo, kStageCount> kStages = {{
    {"claimed", kPhaseClaimed},
    {"preparing", kPhasePreparing},
    {"ready", kPhaseReady},
    {"running", kPhaseRunning},
    {"verifying", kPhaseVerifying},
    {"outcome decided", ""},
    {"kept", ""},
    {"queued", ""},
    {"delivered", ""},
    {"acknowledged", ""},
    {"retired", ""},
}};

bool inFlight(Stage stage) { return stage <= Stage::Verifying; }

// The legal moves, one row per stage. In flight a run goes forward, or back
// to an earlier phase when it is resumed from its stored one; from any
// in-flight phase its outcome is decided (held), queued with its report, or
// settled without one (lease lost, disowned). A held outcome is kept, then
// queued once the store takes it. A queued report is delivered and
// acknowledged, or acknowledged at once (retired as undeliverable).
constexpr bool kMoves[kStageCount][kStageCount] = {
    //            Cl Pr Re Ru Ve De Ke Qu Dl Ac Rt
    /* Claimed */ {0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0},
    /* Prepar. */ {1, 0, 1, 1, 1, 1, 0, 1, 0, 1, 0},
    /* Ready   */ {1, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0},
    /* Running */ {1, 1, 1, 0, 1, 1, 0, 1, 0, 1, 0},
    /* Verify. */ {1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0},
    /* Decided */ {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0},
    /* Kept    */ {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
    /* Queued  */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* Deliv.  */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    /* Ackn.   */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    /* Retired */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// What a move the table refuses means: a step of this program acting on an
// execution out of turn. It is refused and named, never carried out.
bool allowMove(const std::string& executionUUID, Stage from, Stage to) {
  if (isLegalOutcomeMove(from, to)) return true;
  logging::logf(Level::Error, "runner refuses to move execution %s from %s to %s", executionUUID,
                outcomeStageName(from), outcomeStageName(to));
  return false;
}

bool sameOwnership(const runnerprotocol::Assignment& a, const runnerprotocol::Assignment& b) {
  return a.worktree_uuid == b.worktree_uuid && a.repository_uuid == b.repository_uuid &&
         a.workspace_lease_uuid == b.workspace_lease_uuid;
}

// Why a kept entry cannot be used, checked against its row; empty when it
// can. spent is set for an entry its row has moved past already.
struct EntryCheck {
  std::string problem;
  bool spent = false;
};

EntryCheck checkOutcome(const base::Context& ctx, Store& store, const KeptOutcome& outcome) {
  if (outcome.Completion.runner_execution_uuid != outcome.ExecutionUUID) {
    return {base::sprintf("the outcome kept for execution %s reports execution %s", outcome.ExecutionUUID,
                          outcome.Completion.runner_execution_uuid)};
  }
  if (outcome.Update.Phase != outcome.Completion.outcome || !isTerminalPhaseName(outcome.Update.Phase)) {
    return {base::sprintf("the outcome kept for execution %s is not one outcome", outcome.ExecutionUUID)};
  }
  auto row = store.assignment(ctx, outcome.ExecutionUUID);
  if (!row && base::is(row.error(), sqlite::noRows())) {
    return {base::sprintf("execution %s of a kept outcome has no row", outcome.ExecutionUUID)};
  }
  if (!row) return {base::sprintf("read execution %s: %s", outcome.ExecutionUUID, row.error().text())};
  if (row->Assignment.workspace_lease_uuid != outcome.Completion.workspace_lease_uuid) {
    return {base::sprintf("the outcome kept for execution %s names lease %s, not its lease %s", outcome.ExecutionUUID,
                          outcome.Completion.workspace_lease_uuid, row->Assignment.workspace_lease_uuid)};
  }
  const auto stage = storedStage(*row);
  // Stored before the last serve stopped, or by a start since.
  return {"", !stage || !inFlight(*stage)};
}

EntryCheck checkDelivery(const base::Context& ctx, Store& store, const KeptDelivery& delivery) {
  auto event = store.outboxEvent(ctx, delivery.EventID);
  if (!event) return {base::sprintf("read outbox event %d: %s", delivery.EventID, event.error().text())};
  if (!*event) return {base::sprintf("outbox event %d of a kept delivery does not exist", delivery.EventID)};
  const OutboxEvent& stored = **event;
  if (stored.RunnerExecutionUUID != delivery.ExecutionUUID || stored.Kind != delivery.Kind ||
      stored.IdempotencyKey != delivery.IdempotencyKey) {
    return {base::sprintf("the delivery kept for outbox event %d names another event", delivery.EventID)};
  }
  if (delivery.Completion && delivery.Completion->runner_execution_uuid != delivery.ExecutionUUID) {
    return {base::sprintf("the delivery kept for execution %s reports execution %s", delivery.ExecutionUUID,
                          delivery.Completion->runner_execution_uuid)};
  }
  return {"", stored.Acknowledged};
}

EntryCheck checkClaim(const base::Context& ctx, Store& store, const runnerprotocol::Assignment& claim) {
  if (auto valid = claim.Validate(); !valid) {
    return {base::sprintf("the claim kept for execution %s is not valid: %s", claim.runner_execution_uuid,
                          valid.error().text())};
  }
  auto row = store.assignment(ctx, claim.runner_execution_uuid);
  if (!row && base::is(row.error(), sqlite::noRows())) return {};
  if (!row) return {base::sprintf("read execution %s: %s", claim.runner_execution_uuid, row.error().text())};
  if (!sameOwnership(row->Assignment, claim)) {
    return {base::sprintf("the claim kept for execution %s names lease %s, not its lease %s",
                          claim.runner_execution_uuid, claim.workspace_lease_uuid,
                          row->Assignment.workspace_lease_uuid)};
  }
  return {"", true};
}

// Why a file's form says this runner did not write it; empty when it does
// not. A serve removes the file rather than keep an empty set, and keeps
// one entry per execution and event: two that differ leave no way to tell
// which is the one held.
template <typename Entry, typename KeyOf>
std::string conflictOf(const std::vector<Entry>& entries, std::string_view what, KeyOf keyOf) {
  std::map<std::string, base::json::Value> seen;
  for (const auto& entry : entries) {
    auto value = base::json::toValue(entry);
    auto [it, added] = seen.emplace(keyOf(entry), value);
    if (!added && it->second != value) {
      return base::sprintf("the file holds two different %s of %s", what, it->first);
    }
  }
  return "";
}

std::string checkForm(const KeptState& kept) {
  if (kept.empty()) return "it holds no entries";
  std::string problem = conflictOf(kept.Claims, "claims", [](const runnerprotocol::Assignment& claim) {
    return "execution " + claim.runner_execution_uuid;
  });
  if (problem.empty()) {
    problem = conflictOf(kept.Outcomes, "outcomes",
                         [](const KeptOutcome& outcome) { return "execution " + outcome.ExecutionUUID; });
  }
  if (problem.empty()) {
    problem = conflictOf(kept.Deliveries, "deliveries", [](const KeptDelivery& delivery) {
      return base::sprintf("outbox event %d", delivery.EventID);
    });
  }
  return problem;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// The executions a kept state names, however it names them.
std::set<std::string> namedExecutions(const KeptState& kept) {
  std::set<std::string> named;
  for (const auto& claim : kept.Claims) named.insert(claim.runner_execution_uuid);
  for (const auto& outcome : kept.Outcomes) {
    named.insert(outcome.ExecutionUUID);
    named.insert(outcome.Completion.runner_execution_uuid);
  }
  for (const auto& delivery : kept.Deliveries) {
    named.insert(delivery.ExecutionUUID);
    if (delivery.Completion) named.insert(delivery.Completion->runner_execution_uuid);
  }
  named.erase("");
  return named;
}

}  // namespace

std::string_view outcomeStageName(OutcomeStage stage) { return kStages[static_cast<size_t>(stage)].name; }

bool isLegalOutcomeMove(OutcomeStage from, OutcomeStage to) {
  return kMoves[static_cast<size_t>(from)][static_cast<size_t>(to)];
}

bool isTerminalPhaseName(std::string_view phase) {
  return phase == kPhaseCompleted || phase == kPhaseFailed || phase == kPhaseBlocked || phase == kPhaseAbandoned;
}

std::optional<OutcomeStage> storedStage(const LocalAssignment& row) {
  if (row.CleanupState == kCleanupCleaned) return Stage::Retired;
  if (row.TerminalAcknowledged) return Stage::Acknowledged;
  if (isTerminalPhaseName(row.Phase)) return Stage::Queued;
  if (row.Phase.empty()) return Stage::Claimed;
  for (size_t i = 0; i < kStageCount; ++i) {
    if (!kStages[i].phase.empty() && kStages[i].phase == row.Phase) return static_cast<Stage>(i);
  }
  return std::nullopt;
}

AssignmentUpdate settledByDelivery(const runnerprotocol::ExecutionCompleteInput& completion) {
  AssignmentUpdate update;
  update.Phase = completion.outcome;
  update.HeadOID = completion.head_oid;
  update.CleanupState = std::string(kCleanupRetained);
  update.TerminalAcknowledged = true;
  return update;
}

OutcomeLedger::OutcomeLedger(Store& store) : store_(store) {}

// ---- the start ----

TakeUp OutcomeLedger::takeUp(const base::Context& ctx) {
  TakeUp result;
  auto kept = store_.keptOutcomes();
  if (!kept) {
    result = setAside(ctx, kept.error().text(), std::nullopt);
  } else if (*kept) {
    std::string problem = checkForm(**kept);
    KeptState usable;
    for (const auto& claim : (*kept)->Claims) {
      const auto check = checkClaim(ctx, store_, claim);
      if (problem.empty()) problem = check.problem;
      if (!check.spent) usable.Claims.push_back(claim);
    }
    for (const auto& outcome : (*kept)->Outcomes) {
      const auto check = checkOutcome(ctx, store_, outcome);
      if (problem.empty()) problem = check.problem;
      if (!check.spent) usable.Outcomes.push_back(outcome);
    }
    for (const auto& delivery : (*kept)->Deliveries) {
      const auto check = checkDelivery(ctx, store_, delivery);
      if (problem.empty()) problem = check.problem;
      if (!check.spent) usable.Deliveries.push_back(delivery);
    }
    if (!problem.empty()) {
      result = setAside(ctx, "read held outcomes " + store_.keptOutcomesPath() + ": " + problem, **kept);
    } else {
      takeUpEntries(ctx, std::move(usable));
    }
  }
  acknowledgeMarkedDeliveries(ctx);
  return result;
}

// Settles an in-flight row without a report, trying again when the store
// refuses. A refused write may still have landed, so the row is read again
// before each try. True once the row is out of flight; settled says whether
// this call moved it.
bool OutcomeLedger::settleHeldBack(const base::Context& ctx, const std::string& execution, bool& settled) {
  settled = false;
  // A passing refusal (another process's lock, a failed write) is tried
  // again a little later; the start waits that long at most.
  const RetryPolicy policy{.delay = std::chrono::milliseconds(50),
                           .maxDelay = std::chrono::milliseconds(100),
                           .budget = std::chrono::milliseconds(200)};
  auto end = retryWithin(ctx, *base::realTime(), policy, [&]() -> base::Result<> {
    auto row = store_.assignment(ctx, execution);
    if (!row && base::is(row.error(), sqlite::noRows())) return {};
    if (!row) return base::fail(row.error());
    const auto stage = storedStage(*row);
    if (stage && !inFlight(*stage)) return {};
    auto written = store_.updateAssignment(ctx, execution,
                                           {.Phase = std::string(kPhaseAbandoned),
                                            .CleanupState = std::string(kCleanupRetained),
                                            .LastErrorCode = std::string(kKeptOutcomesUnreadable),
                                            .TerminalAcknowledged = true});
    if (!written) {
      logging::logf(Level::Warn, "runner cannot settle execution %s, held back by an unusable held-outcomes file: %s",
                    execution, DiagnosticDetail(written.error()));
      return written;
    }
    settled = true;
    return {};
  });
  return end.result.has_value();
}

// Nothing of a file that cannot be trusted is used: one entry that does not
// match its row says the file is not what this runner wrote. Rather than run
// an execution whose outcome it may hold, or send a report it may contradict,
// each such execution is settled without a report, and the file is left for
// an operator to read. It is renamed aside only once every row it may cover
// is settled: renamed earlier, a start after a failed settle would find no
// file and run those rows again.
TakeUp OutcomeLedger::setAside(const base::Context& ctx, const std::string& cause,
                               const std::optional<KeptState>& named) {
  TakeUp result;
  result.cause = cause;
  const std::string path = store_.keptOutcomesPath();
  // A file this runner did not write as it stands may cover any row in
  // flight, whatever its entries name.
  if (named) result.heldBack = namedExecutions(*named);
  auto rows = store_.unfinishedAssignments(ctx);
  if (rows) {
    for (const auto& row : *rows) result.heldBack.insert(row.Assignment.runner_execution_uuid);
  }
  std::vector<std::string> settled;
  std::vector<std::string> unsettled;
  for (const auto& execution : result.heldBack) {
    bool moved = false;
    if (!settleHeldBack(ctx, execution, moved)) {
      unsettled.push_back(execution);
    } else if (moved) {
      settled.push_back(execution);
    }
  }
  {
    std::lock_guard lock(mu_);
    heldBack_.insert(result.heldBack.begin(), result.heldBack.end());
  }
  const std::string executions = settled.empty() ? "none" : joined(settled);
  if (!rows || !unsettled.empty()) {
    {
      std::lock_guard lock(mu_);
      fileUnusable_ = true;
    }
    const std::string why = rows ? "the store refused to settle " + joined(unsettled)
                                 : "the rows in flight cannot be read: " + rows.error().text();
    logging::logf(Level::Error,
                  "runner cannot use the held-outcomes file %s: %s; it is left in its place for the next start, as "
                  "not every execution it may hold is settled (%s); settled abandoned (%s): %s; this serve runs "
                  "none of them again and keeps nothing beside the store: restart once the store takes writes",
                  path, cause, why, kKeptOutcomesUnreadable, executions);
    return result;
  }
  auto aside = store_.setKeptOutcomesAside();
  if (aside) {
    result.setAside = *aside;
    logging::logf(Level::Error,
                  "runner set the held-outcomes file %s aside as %s and used none of it: %s; the executions it may "
                  "hold (%s) are settled abandoned (%s), not run again and not reported: read %s for their "
                  "outcomes, report them by hand if needed, then remove it",
                  path, *aside, cause, executions, kKeptOutcomesUnreadable, *aside);
  } else {
    {
      std::lock_guard lock(mu_);
      fileUnusable_ = true;
    }
    logging::logf(Level::Error,
                  "runner cannot use the held-outcomes file %s: %s; nor set it aside: %s; the executions it may hold "
                  "(%s) are settled abandoned (%s), not run again and not reported, and this serve keeps nothing "
                  "beside the store: move the file away by hand, read it for their outcomes, then restart",
                  path, cause, aside.error().text(), executions, kKeptOutcomesUnreadable);
  }
  return result;
}

void OutcomeLedger::takeUpEntries(const base::Context& ctx, KeptState kept) {
  for (auto& claim : kept.Claims) {
    logging::logf(Level::Info, "runner takes up claimed execution %s, kept unsaved by its last serve",
                  claim.runner_execution_uuid);
    std::lock_guard lock(mu_);
    claims_.push_back(std::move(claim));
  }
  for (auto& outcome : kept.Outcomes) {
    logging::logf(Level::Info, "runner takes up the held %s outcome of execution %s from its last serve",
                  outcome.Completion.outcome, outcome.ExecutionUUID);
    std::lock_guard lock(mu_);
    outcomes_.insert_or_assign(
        outcome.ExecutionUUID,
        HeldOutcome{++outcomeCount_, Stage::Kept, std::move(outcome.Update), std::move(outcome.Completion)});
  }
  for (auto& delivery : kept.Deliveries) {
    logging::logf(Level::Info,
                  "runner takes up outbox event %d (kind=%s execution=%s), delivered before its last stop: it is "
                  "acknowledged, not sent again",
                  delivery.EventID, delivery.Kind, delivery.ExecutionUUID);
    std::lock_guard lock(mu_);
    deliveries_.insert_or_assign(delivery.EventID, std::move(delivery));
  }
  (void)storeKeptClaims(ctx);
  (void)storeHeldOutcomes(ctx);
  for (const auto& delivery : deliveries()) (void)acknowledgeDelivery(ctx, delivery);
  // The file now holds what is still kept, or goes.
  keep(false);
}

// The row keeps the mark of a delivery whose acknowledgement failed when
// the store took that much: such an event is the control plane's already.
void OutcomeLedger::acknowledgeMarkedDeliveries(const base::Context& ctx) {
  auto pending = store_.pendingOutbox(ctx, 1000);
  if (!pending) return;
  for (const auto& event : *pending) {
    if (!event.LastError.starts_with(kDeliveredNotAcknowledged) || delivery(event.ID)) continue;
    KeptDelivery marked{event.ID, event.RunnerExecutionUUID, event.Kind, event.IdempotencyKey, std::nullopt};
    if (event.Kind == kOutboxExecutionCompletion) {
      auto completion = base::json::decodeLenient<runnerprotocol::ExecutionCompleteInput>(event.Payload);
      if (!completion) continue;
      marked.Completion = std::move(*completion);
    }
    logging::logf(Level::Info,
                  "runner acknowledges outbox event %d (kind=%s execution=%s) without sending it again: its row says "
                  "it was delivered",
                  event.ID, event.Kind, event.RunnerExecutionUUID);
    (void)acknowledgeDelivery(ctx, marked);
  }
}

bool OutcomeLedger::mayAct(std::string_view executionUUID) const {
  std::lock_guard lock(mu_);
  return !outcomes_.contains(executionUUID) && !heldBack_.contains(executionUUID);
}

std::optional<OutcomeStage> OutcomeLedger::heldStage(std::string_view executionUUID) const {
  std::lock_guard lock(mu_);
  if (auto it = outcomes_.find(executionUUID); it != outcomes_.end()) return it->second.stage;
  for (const auto& [id, delivery] : deliveries_) {
    if (delivery.ExecutionUUID == executionUUID) return Stage::Delivered;
  }
  for (const auto& claim : claims_) {
    if (claim.runner_execution_uuid == executionUUID) return Stage::Claimed;
  }
  return std::nullopt;
}

// ---- claims ----

// A failed save leaves the row's fate unknown: an I/O error at the commit's
// sync may leave a whole commit in the WAL, which the next open finds. So a
// claim is never taken as not stored on that: the row is read back, and
// without one the claim is kept until a save of it passes.
OutcomeLedger::ClaimResult OutcomeLedger::storeClaim(const base::Context& ctx,
                                                     const runnerprotocol::Assignment& assignment) {
  auto saved = store_.saveClaim(ctx, assignment);
  if (saved) return {};
  auto lost = newDiagnostic("claim_not_stored", "claimed assignment could not be stored", saved.error());
  if (auto row = store_.assignment(ctx, assignment.runner_execution_uuid); row) {
    if (sameOwnership(row->Assignment, assignment)) return {};
    return {ClaimResult::RowOfAnother, lost};
  }
  logging::logf(Level::Warn,
                "runner keeps claimed execution %s until the state store takes it (its row may be stored already): %s",
                assignment.runner_execution_uuid, DiagnosticDetail(lost));
  {
    std::lock_guard lock(mu_);
    claims_.push_back(assignment);
  }
  keep(false);
  return {ClaimResult::Kept, lost};
}

bool OutcomeLedger::holdsClaim() const {
  std::lock_guard lock(mu_);
  return !claims_.empty();
}

std::optional<std::string> OutcomeLedger::keptClaim() const {
  std::lock_guard lock(mu_);
  if (claims_.empty()) return std::nullopt;
  return claims_.front().runner_execution_uuid;
}

base::Result<> OutcomeLedger::storeKeptClaims(const base::Context& ctx) {
  std::vector<runnerprotocol::Assignment> claims;
  {
    std::lock_guard lock(mu_);
    claims = claims_;
  }
  if (claims.empty()) return {};
  base::Result<> result;
  size_t stored = 0;
  for (const auto& claim : claims) {
    if (auto saved = store_.saveClaim(ctx, claim); !saved) {
      result = base::fail(saved.error());
      break;
    }
    logging::logf(Level::Info, "runner stored claimed execution %s, which it kept while the store refused it",
                  claim.runner_execution_uuid);
    ++stored;
  }
  if (stored > 0) {
    {
      std::lock_guard lock(mu_);
      claims_.erase(claims_.begin(), claims_.begin() + static_cast<std::ptrdiff_t>(stored));
    }
    keep(false);
  }
  return result;
}

// ---- outcomes ----

base::Result<> OutcomeLedger::recordOutcome(const base::Context& ctx, const std::string& executionUUID,
                                            const AssignmentUpdate& update,
                                            runnerprotocol::ExecutionCompleteInput completion) {
  auto queued = store_.queueOutcome(ctx, executionUUID, update, completion);
  std::unique_lock lock(mu_);
  if (queued) {
    outcomes_.erase(executionUUID);
    return {};
  }
  // A serve that stops is no refusal of the store: the run is left to the
  // next start, as a shutdown leaves every run in flight.
  if (ctx.done()) return base::fail(queued.error());
  logging::logf(Level::Warn, "runner holds the %s outcome of execution %s until the state store takes it: %s",
                completion.outcome, executionUUID, DiagnosticDetail(queued.error()));
  outcomes_.insert_or_assign(executionUUID,
                             HeldOutcome{++outcomeCount_, Stage::Decided, update, std::move(completion)});
  lock.unlock();
  // Kept beside the store at once: a serve killed now would otherwise lose
  // it and run the execution again at its next start.
  keep(false);
  return base::fail(queued.error());
}

bool OutcomeLedger::storeHeldOutcomes(const base::Context& ctx) {
  std::vector<std::pair<std::string, HeldOutcome>> held;
  {
    std::lock_guard lock(mu_);
    held.assign(outcomes_.begin(), outcomes_.end());
  }
  std::ranges::sort(held, {}, [](const auto& entry) { return entry.second.order; });
  bool stored = false;
  for (auto& [execution, outcome] : held) {
    if (!allowMove(execution, outcome.stage, Stage::Queued)) continue;
    if (auto queued = store_.queueOutcome(ctx, execution, outcome.update, outcome.completion); !queued) {
      logging::logf(Level::Warn, "runner still holds the outcome of execution %s: %s", execution,
                    DiagnosticDetail(queued.error()));
      break;
    }
    logging::logf(Level::Info, "runner stored the held %s outcome of execution %s", outcome.completion.outcome,
                  execution);
    std::lock_guard lock(mu_);
    // Only the outcome stored: a later one of the same execution waits.
    if (auto it = outcomes_.find(execution); it != outcomes_.end() && it->second.order == outcome.order) {
      outcomes_.erase(it);
    }
    stored = true;
  }
  if (stored) keep(false);
  return stored;
}

bool OutcomeLedger::holdsOutcome(std::string_view executionUUID) const {
  std::lock_guard lock(mu_);
  return outcomes_.contains(executionUUID);
}

// ---- deliveries ----

std::optional<KeptDelivery> OutcomeLedger::delivery(int64_t eventID) const {
  std::lock_guard lock(mu_);
  if (auto it = deliveries_.find(eventID); it != deliveries_.end()) return it->second;
  return std::nullopt;
}

std::vector<KeptDelivery> OutcomeLedger::deliveries() const {
  std::lock_guard lock(mu_);
  std::vector<KeptDelivery> out;
  for (const auto& [id, delivery] : deliveries_) out.push_back(delivery);
  return out;
}

base::Result<> OutcomeLedger::acknowledgeDelivery(const base::Context& ctx, const KeptDelivery& delivery) {
  base::Result<> stored = delivery.Completion
                              ? store_.acknowledgeCompletion(ctx, delivery.EventID, delivery.ExecutionUUID,
                                                             settledByDelivery(*delivery.Completion))
                              : store_.acknowledgeOutbox(ctx, delivery.EventID);
  bool known = false;
  {
    std::lock_guard lock(mu_);
    known = deliveries_.contains(delivery.EventID);
    if (stored) {
      deliveries_.erase(delivery.EventID);
    } else if (!known) {
      deliveries_.emplace(delivery.EventID, delivery);
    }
  }
  if (stored) {
    if (known) {
      logging::logf(Level::Info, "runner outbox event acknowledgement stored after its delivery (kind=%s execution=%s)",
                    delivery.Kind, delivery.ExecutionUUID);
      keep(false);
    }
    return {};
  }
  if (!known) {
    // Beside the store at once: a serve stopped or killed now must not send
    // it again.
    keep(false);
    logging::logf(Level::Warn,
                  "runner outbox event delivered; its acknowledgement is not stored yet (kind=%s execution=%s): %s",
                  delivery.Kind, delivery.ExecutionUUID, DiagnosticDetail(stored.error()));
  }
  return stored;
}

// ---- the file ----

KeptState OutcomeLedger::snapshot() const {
  KeptState kept;
  std::lock_guard lock(mu_);
  kept.Claims = claims_;
  std::vector<std::pair<uint64_t, KeptOutcome>> held;
  for (const auto& [execution, outcome] : outcomes_) {
    held.push_back({outcome.order, {execution, outcome.update, outcome.completion}});
  }
  std::ranges::sort(held, {}, &std::pair<uint64_t, KeptOutcome>::first);
  for (auto& entry : held) kept.Outcomes.push_back(std::move(entry.second));
  for (const auto& [id, delivery] : deliveries_) kept.Deliveries.push_back(delivery);
  return kept;
}

// What is held, lost with the process, would have its run started again by
// the next start, its report sent twice, or never sent: the file beside the
// database holds what is held now (none removes it).
void OutcomeLedger::keep(bool stopping) {
  std::lock_guard keeping(keepMu_);
  const KeptState kept = snapshot();
  base::Result<> written;
  {
    std::lock_guard lock(mu_);
    if (fileUnusable_) {
      written = base::fail("the unusable file " + store_.keptOutcomesPath() + " is still in its place");
    }
  }
  if (written) written = store_.keepOutcomes(kept);
  if (!written) {
    const auto level = stopping ? Level::Error : Level::Warn;
    for (const auto& outcome : kept.Outcomes) {
      logging::logf(level,
                    "runner cannot keep the held %s outcome of execution %s past the process; a start after a stop "
                    "now runs it again: %s",
                    outcome.Completion.outcome, outcome.ExecutionUUID, DiagnosticDetail(written.error()));
    }
    for (const auto& delivery : kept.Deliveries) {
      logging::logf(level,
                    "runner cannot keep the delivery of outbox event %d (kind=%s execution=%s) past the process; a "
                    "start after a stop now sends it again: %s",
                    delivery.EventID, delivery.Kind, delivery.ExecutionUUID, DiagnosticDetail(written.error()));
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    for (auto& [execution, outcome] : outcomes_) {
      if (outcome.stage == Stage::Decided && allowMove(execution, Stage::Decided, Stage::Kept)) {
        outcome.stage = Stage::Kept;
      }
    }
  }
  if (!stopping) return;
  for (const auto& outcome : kept.Outcomes) {
    logging::logf(Level::Warn, "runner keeps the held %s outcome of execution %s for the next start",
                  outcome.Completion.outcome, outcome.ExecutionUUID);
  }
  for (const auto& delivery : kept.Deliveries) {
    logging::logf(Level::Warn,
                  "runner keeps the delivery of outbox event %d (kind=%s execution=%s) for the next start, which "
                  "acknowledges it without sending it again",
                  delivery.EventID, delivery.Kind, delivery.ExecutionUUID);
  }
  for (const auto& claim : kept.Claims) {
    logging::logf(Level::Warn, "runner keeps claimed execution %s for the next start, which stores it",
                  claim.runner_execution_uuid);
  }
}

}  // namespace runner::state
