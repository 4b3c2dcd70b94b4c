#include "runner/state/outcome_ledger.h"

#include <sys/stat.h>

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

// The legal moves, one row per stage, and who makes each. Reading a row
// across says where an execution in that stage may go next; every write of
// a row's phase anywhere in the runner is one of these, tested against the
// stored row in the same UPDATE (moveRow), so a step acting out of turn is
// refused and logged, never written.
//
// In flight (Claimed .. Verifying), to any in-flight stage, itself included:
//   forward: preparation (Preparing, Ready), the run (Running; a sandbox run
//   goes Claimed -> Running), finalisation (Verifying); back or again: a run
//   resumed from its stored phase records that phase once more.
// In flight -> Decided: recordOutcome, when the store refuses the outcome.
// In flight -> Queued: recordOutcome (completed, failed, blocked), with its
//   report in the same transaction.
// In flight -> Acknowledged: settled without a report: lease lost
//   (dropLostAssignment), disowned at recovery (settleDisowned), held back
//   by an unusable held-outcomes file (settleHeldBack); a retired report of
//   a row still in flight settles it too.
// Decided -> Kept: keep, once the held outcome is written beside the store.
// Decided, Kept -> Queued: storeHeldOutcomes, once the store takes it (and,
//   for one taken up at start, once recovery found the lease still ours).
// Decided, Kept -> Acknowledged: lease lost, re-issued or disowned: the held
//   outcome is dropped, never sent, and the row settled without a report.
// Queued -> Delivered: the outbox, when the control plane took the report
//   and the store refused its acknowledgement (the event marked delivered).
// Queued, Delivered -> Acknowledged: the outbox (delivered and acknowledged,
//   or retired as undeliverable); the start acknowledges a delivered one.
// Acknowledged -> Acknowledged: a safe retry marks it retry pending; a
//   re-issued offer of it gets its one report (reportReissued); recovery
//   marks that a process of its run may live.
// Acknowledged -> Retired: clean-up (the janitor, recovery, a safe retry's
//   retirement of its predecessor).
// Retired -> Acknowledged: a safe retry marks a row whose work is cleaned up
//   already retry pending.
// Retired -> Retired: a re-issued offer of it gets its one report.
// Nothing else leaves Retired.
constexpr bool kMoves[kStageCount][kStageCount] = {
    //            Cl Pr Re Ru Ve De Ke Qu Dl Ac Rt
    /* Claimed */ {1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0},
    /* Prepar. */ {1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0},
    /* Ready   */ {1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0},
    /* Running */ {1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0},
    /* Verify. */ {1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0},
    /* Decided */ {0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0},
    /* Kept    */ {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0},
    /* Queued  */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* Deliv.  */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    /* Ackn.   */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
    /* Retired */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
};

// Stages a row can be stored in; the others are held by the ledger alone.
bool rowStage(Stage stage) {
  return inFlight(stage) || stage == Stage::Queued || stage == Stage::Acknowledged || stage == Stage::Retired;
}

// The stored stages a row may be moved from to reach stage to, by name, as
// the store's guard reads them.
std::vector<std::string> rowStagesInto(Stage to) {
  std::vector<std::string> from;
  for (size_t i = 0; i < kStageCount; ++i) {
    const auto stage = static_cast<Stage>(i);
    if (rowStage(stage) && isLegalOutcomeMove(stage, to)) {
      from.emplace_back(inFlight(stage) ? kStages[i].phase : kStages[i].name);
    }
  }
  return from;
}

base::Error refusedMove(std::string_view executionUUID, std::string_view from, Stage to) {
  logging::logf(Level::Error, "runner refuses to move execution %s from %s to %s", executionUUID, from,
                outcomeStageName(to));
  return newDiagnostic(std::string(kOutcomeMoveRefused),
                       base::sprintf("execution %s may not move from %s to %s", executionUUID, from,
                                     outcomeStageName(to)),
                       moveRefused());
}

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

// What an outcome's update may write: the row's outcome, head and error,
// its work retained. Its worktree, its clean-up and its acknowledgement are
// the start's and the janitor's to write, never a kept entry's.
std::string checkOutcomeUpdate(const KeptOutcome& outcome) {
  const AssignmentUpdate& update = outcome.Update;
  std::vector<std::string> refused;
  if (!update.WorktreePath.empty()) refused.push_back("worktree_path");
  if (!update.CleanupState.empty() && update.CleanupState != kCleanupRetained) refused.push_back("cleanup_state");
  if (update.TerminalAcknowledged) refused.push_back("terminal_acknowledged");
  if (!update.LastErrorCode.empty() && update.LastErrorCode != outcome.Completion.failure_code) {
    refused.push_back("last_error_code");
  }
  if (refused.empty()) return "";
  std::string fields;
  for (const auto& field : refused) fields += (fields.empty() ? "" : ", ") + field;
  return base::sprintf("the outcome kept for execution %s writes what an outcome never writes (%s)",
                       outcome.ExecutionUUID, fields);
}

// The row an entry of execution names, and whether it is the row of this
// completion's instance and lease.
struct RowOf {
  std::optional<LocalAssignment> row;
  std::string problem;
};

RowOf rowOfCompletion(const base::Context& ctx, Store& store, std::string_view what,
                      const runnerprotocol::ExecutionCompleteInput& completion) {
  const std::string& execution = completion.runner_execution_uuid;
  auto row = store.assignment(ctx, execution);
  if (!row && base::is(row.error(), sqlite::noRows())) {
    return {std::nullopt, base::sprintf("execution %s of a kept %s has no row", execution, what)};
  }
  if (!row) return {std::nullopt, base::sprintf("read execution %s: %s", execution, row.error().text())};
  if (row->Assignment.runner_instance_uuid != completion.runner_instance_uuid) {
    return {std::nullopt, base::sprintf("the %s kept for execution %s names runner instance %s, not its instance %s",
                                        what, execution, completion.runner_instance_uuid,
                                        row->Assignment.runner_instance_uuid)};
  }
  if (row->Assignment.workspace_lease_uuid != completion.workspace_lease_uuid) {
    return {std::nullopt, base::sprintf("the %s kept for execution %s names lease %s, not its lease %s", what,
                                        execution, completion.workspace_lease_uuid,
                                        row->Assignment.workspace_lease_uuid)};
  }
  return {std::move(*row), ""};
}

EntryCheck checkOutcome(const base::Context& ctx, Store& store, const KeptOutcome& outcome) {
  if (outcome.Completion.runner_execution_uuid != outcome.ExecutionUUID) {
    return {base::sprintf("the outcome kept for execution %s reports execution %s", outcome.ExecutionUUID,
                          outcome.Completion.runner_execution_uuid)};
  }
  if (outcome.Update.Phase != outcome.Completion.outcome || !isTerminalPhaseName(outcome.Update.Phase) ||
      outcome.Update.Phase == kPhaseAbandoned) {
    return {base::sprintf("the outcome kept for execution %s is not one outcome", outcome.ExecutionUUID)};
  }
  if (auto problem = checkOutcomeUpdate(outcome); !problem.empty()) return {problem};
  const auto found = rowOfCompletion(ctx, store, "outcome", outcome.Completion);
  if (!found.row) return {found.problem};
  // Only a run in flight has an outcome to decide; one stored before the
  // last serve stopped, or by a start since, is spent.
  const auto stage = storedStage(*found.row);
  return {"", !stage || !isLegalOutcomeMove(*stage, Stage::Queued)};
}

bool sameCompletion(runnerprotocol::ExecutionCompleteInput a, const std::string& payload) {
  auto b = base::json::decodeLenient<runnerprotocol::ExecutionCompleteInput>(payload);
  if (!b) return false;
  a.control_token.clear();
  b->control_token.clear();
  return base::json::toValue(a) == base::json::toValue(*b);
}

// A delivery acknowledges its event without sending it: it must be that
// event, pending, and for a completion carry the very report queued, whose
// row waits for its acknowledgement.
EntryCheck checkDelivery(const base::Context& ctx, Store& store, const KeptDelivery& delivery) {
  auto event = store.outboxEvent(ctx, delivery.EventID);
  if (!event) return {base::sprintf("read outbox event %d: %s", delivery.EventID, event.error().text())};
  if (!*event) return {base::sprintf("outbox event %d of a kept delivery does not exist", delivery.EventID)};
  const OutboxEvent& stored = **event;
  if (stored.RunnerExecutionUUID != delivery.ExecutionUUID || stored.Kind != delivery.Kind ||
      stored.IdempotencyKey != delivery.IdempotencyKey) {
    return {base::sprintf("the delivery kept for outbox event %d names another event", delivery.EventID)};
  }
  if (stored.Acknowledged) return {"", true};
  const bool completionKind = stored.Kind == kOutboxExecutionCompletion;
  if (completionKind != delivery.Completion.has_value()) {
    return {base::sprintf("the delivery kept for outbox event %d does not carry its event's report", delivery.EventID)};
  }
  if (!completionKind) return {};
  if (delivery.Completion->runner_execution_uuid != delivery.ExecutionUUID) {
    return {base::sprintf("the delivery kept for execution %s reports execution %s", delivery.ExecutionUUID,
                          delivery.Completion->runner_execution_uuid)};
  }
  if (!sameCompletion(*delivery.Completion, stored.Payload)) {
    return {base::sprintf("the delivery kept for outbox event %d carries another report than the one queued",
                          delivery.EventID)};
  }
  const auto found = rowOfCompletion(ctx, store, "delivery", *delivery.Completion);
  if (!found.row) return {found.problem};
  const auto stage = storedStage(*found.row);
  if (stage != Stage::Queued) {
    return {base::sprintf("the delivery kept for outbox event %d meets execution %s %s, not queued", delivery.EventID,
                          delivery.ExecutionUUID, stage ? outcomeStageName(*stage) : found.row->Phase)};
  }
  return {};
}

EntryCheck checkClaim(const base::Context& ctx, Store& store, const runnerprotocol::Assignment& claim) {
  if (auto valid = claim.Validate(); !valid) {
    return {base::sprintf("the claim kept for execution %s is not valid: %s", claim.runner_execution_uuid,
                          valid.error().text())};
  }
  auto row = store.assignment(ctx, claim.runner_execution_uuid);
  if (!row && base::is(row.error(), sqlite::noRows())) return {};
  if (!row) return {base::sprintf("read execution %s: %s", claim.runner_execution_uuid, row.error().text())};
  if (!sameOwnership(row->Assignment, claim) ||
      row->Assignment.runner_instance_uuid != claim.runner_instance_uuid) {
    return {base::sprintf("the claim kept for execution %s names lease %s, not its lease %s",
                          claim.runner_execution_uuid, claim.workspace_lease_uuid,
                          row->Assignment.workspace_lease_uuid)};
  }
  return {"", true};
}

// The keys of entries a file holds twice, differently: a serve keeps one
// entry per execution and event, so neither can be told for the one held.
template <typename Entry, typename KeyOf>
std::set<std::string> conflictsOf(const std::vector<Entry>& entries, KeyOf keyOf) {
  std::map<std::string, base::json::Value> seen;
  std::set<std::string> conflicts;
  for (const auto& entry : entries) {
    auto value = base::json::toValue(entry);
    auto [it, added] = seen.emplace(keyOf(entry), value);
    if (!added && it->second != value) conflicts.insert(it->first);
  }
  return conflicts;
}

std::string claimKey(const runnerprotocol::Assignment& claim) { return "execution " + claim.runner_execution_uuid; }
std::string outcomeKey(const KeptOutcome& outcome) { return "execution " + outcome.ExecutionUUID; }
std::string deliveryKey(const KeptDelivery& delivery) { return base::sprintf("outbox event %d", delivery.EventID); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// The executions an entry names, however it names them.
std::vector<std::string> namesOf(const runnerprotocol::Assignment& claim) { return {claim.runner_execution_uuid}; }
std::vector<std::string> namesOf(const KeptOutcome& outcome) {
  return {outcome.ExecutionUUID, outcome.Completion.runner_execution_uuid};
}
std::vector<std::string> namesOf(const KeptDelivery& delivery) {
  std::vector<std::string> names{delivery.ExecutionUUID};
  if (delivery.Completion) names.push_back(delivery.Completion->runner_execution_uuid);
  return names;
}

template <typename Entry>
void addNames(const std::vector<Entry>& entries, std::set<std::string>& named) {
  for (const auto& entry : entries) {
    for (auto& name : namesOf(entry)) {
      if (!name.empty()) named.insert(std::move(name));
    }
  }
}

std::set<std::string> namedExecutions(const KeptState& kept) {
  std::set<std::string> named;
  addNames(kept.Claims, named);
  addNames(kept.Outcomes, named);
  addNames(kept.Deliveries, named);
  return named;
}

// What the start makes of a file's entries, one by one: those taken up,
// and the executions of those dropped, with why.
struct Judged {
  KeptState usable;
  std::set<std::string> dropped;
  std::vector<std::string> problems;
  bool stopped = false;  // the serve stopped midway: nothing of it is used
};

template <typename Entry, typename Check, typename KeyOf>
void judgeList(const base::Context& ctx, Store& store, const std::vector<Entry>& entries, std::string_view what,
               Check check, KeyOf keyOf, std::vector<Entry>& usable, Judged& judged) {
  const auto conflicts = conflictsOf(entries, keyOf);
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    if (ctx.done()) {
      judged.stopped = true;
      return;
    }
    const std::string key = keyOf(entry);
    const bool first = seen.insert(key).second;
    EntryCheck verdict;
    if (conflicts.contains(key)) {
      if (first) verdict.problem = base::sprintf("the file holds two different %s of %s", what, key);
    } else if (!first) {
      continue;  // a copy of one taken already
    } else {
      verdict = check(ctx, store, entry);
    }
    if (!verdict.problem.empty()) judged.problems.push_back(verdict.problem);
    if (!verdict.problem.empty() || conflicts.contains(key)) {
      for (auto& name : namesOf(entry)) {
        if (!name.empty()) judged.dropped.insert(std::move(name));
      }
    } else if (!verdict.spent) {
      usable.push_back(entry);
    }
  }
}

// An entry of an execution whose other entry was dropped is dropped with
// it: that row is held back, and nothing may be stored of it.
template <typename Entry>
void dropEntriesOf(const std::set<std::string>& dropped, std::vector<Entry>& entries) {
  std::erase_if(entries, [&](const Entry& entry) {
    return std::ranges::any_of(namesOf(entry), [&](const std::string& name) { return dropped.contains(name); });
  });
}

Judged judgeEntries(const base::Context& ctx, Store& store, const KeptState& kept) {
  Judged judged;
  judgeList(ctx, store, kept.Claims, "claims", checkClaim, claimKey, judged.usable.Claims, judged);
  judgeList(ctx, store, kept.Outcomes, "outcomes", checkOutcome, outcomeKey, judged.usable.Outcomes, judged);
  judgeList(ctx, store, kept.Deliveries, "deliveries", checkDelivery, deliveryKey, judged.usable.Deliveries, judged);
  dropEntriesOf(judged.dropped, judged.usable.Claims);
  dropEntriesOf(judged.dropped, judged.usable.Outcomes);
  dropEntriesOf(judged.dropped, judged.usable.Deliveries);
  return judged;
}

// When the file at path was last written, when it can be told.
std::optional<base::SystemTime> lastWritten(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return base::SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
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

std::optional<OutcomeStage> updateStage(const AssignmentUpdate& update) {
  if (update.CleanupState == kCleanupCleaned) return Stage::Retired;
  if (update.TerminalAcknowledged) return Stage::Acknowledged;
  if (isTerminalPhaseName(update.Phase)) return Stage::Queued;
  LocalAssignment row;
  row.Phase = update.Phase;
  return storedStage(row);
}

bool isMoveRefused(const base::Error& err) { return base::is(err, moveRefused()); }

base::Result<> moveRow(const base::Context& ctx, Store& store, const std::string& executionUUID,
                       const AssignmentUpdate& update) {
  const auto to = updateStage(update);
  if (!to || *to == Stage::Queued) {
    // A terminal phase is stored only with its report (recordOutcome).
    return base::fail(refusedMove(executionUUID, "any stage", to.value_or(Stage::Claimed)));
  }
  if (TRY(store.moveAssignment(ctx, executionUUID, update, rowStagesInto(*to)))) return {};
  auto row = store.assignment(ctx, executionUUID);
  const auto from = row ? storedStage(*row) : std::nullopt;
  return base::fail(refusedMove(executionUUID, from ? outcomeStageName(*from) : "an unknown stage", *to));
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
  } else if (*kept && (*kept)->empty()) {
    // A serve removes the file rather than keep nothing in it.
    result = setAside(ctx, "read held outcomes " + store_.keptOutcomesPath() + ": it holds no entries", std::nullopt);
  } else if (*kept) {
    result = takeUpJudged(ctx, **kept);
  }
  if (ctx.done()) return result;
  acknowledgeMarkedDeliveries(ctx);
  return result;
}

// Each entry is judged against its row on its own: a bad one is dropped and
// its row held back (settled as for an unusable file), the good ones are
// taken up. The file with the dropped entries is renamed aside for an
// operator once their rows are settled; until then it stays in its place,
// and nothing of it is used.
TakeUp OutcomeLedger::takeUpJudged(const base::Context& ctx, const KeptState& kept) {
  TakeUp result;
  Judged judged = judgeEntries(ctx, store_, kept);
  if (judged.stopped) {
    holdInPlace(namedExecutions(kept));
    return result;
  }
  if (!judged.dropped.empty()) {
    result.cause = "read held outcomes " + store_.keptOutcomesPath() + ": " + joined(judged.problems);
    result.heldBack = judged.dropped;
    for (const auto& problem : judged.problems) {
      logging::logf(Level::Error, "runner drops an entry of the held-outcomes file %s: %s",
                    store_.keptOutcomesPath(), problem);
    }
    if (!setDroppedAside(ctx, result)) {
      holdInPlace(namedExecutions(kept));
      return result;
    }
  }
  takeUpEntries(ctx, std::move(judged.usable));
  return result;
}

void OutcomeLedger::holdInPlace(const std::set<std::string>& executions) {
  std::lock_guard lock(mu_);
  heldBack_.insert(executions.begin(), executions.end());
  fileUnusable_ = true;
}

// True once every held-back row is settled and the file renamed aside.
bool OutcomeLedger::setDroppedAside(const base::Context& ctx, TakeUp& result) {
  const std::string path = store_.keptOutcomesPath();
  std::vector<std::string> unsettled;
  for (const auto& execution : result.heldBack) {
    bool moved = false;
    if (!settleHeldBack(ctx, execution, moved)) unsettled.push_back(execution);
  }
  {
    std::lock_guard lock(mu_);
    heldBack_.insert(result.heldBack.begin(), result.heldBack.end());
  }
  if (!unsettled.empty()) {
    noteUnsettled(unsettled, false);
    logging::logf(Level::Error,
                  "runner leaves the held-outcomes file %s in its place and uses none of it: the store refused to "
                  "settle %s, held back by entries it dropped; it tries again while serving, and the next start "
                  "takes up the file's other entries",
                  path, joined(unsettled));
    return false;
  }
  auto aside = store_.setKeptOutcomesAside();
  if (!aside) {
    logging::logf(Level::Error,
                  "runner leaves the held-outcomes file %s in its place and uses none of it: %s; move it away by "
                  "hand, read it for the outcomes of %s, then restart",
                  path, aside.error().text(), joined({result.heldBack.begin(), result.heldBack.end()}));
    return false;
  }
  result.setAside = *aside;
  logging::logf(Level::Error,
                "runner set the held-outcomes file %s aside as %s and took up its other entries; the executions of "
                "the entries it dropped (%s) are settled abandoned (%s), not run again and not reported: read %s "
                "for their outcomes, report them by hand if needed, then remove it",
                path, *aside, joined({result.heldBack.begin(), result.heldBack.end()}), kKeptOutcomesUnreadable,
                *aside);
  return true;
}

// Settles an in-flight row without a report. A refused write may still
// have landed, so the row is read first; a refused settle is tried again on
// the next heartbeat (settleHeldBackAgain), not here. True once the row is
// out of flight; settled says whether this call moved it.
bool OutcomeLedger::settleHeldBack(const base::Context& ctx, const std::string& execution, bool& settled) {
  settled = false;
  auto row = store_.assignment(ctx, execution);
  if (!row && base::is(row.error(), sqlite::noRows())) return true;
  if (!row) return false;
  const auto stage = storedStage(*row);
  if (stage && !inFlight(*stage)) return true;
  auto written = moveRow(ctx, store_, execution,
                         {.Phase = std::string(kPhaseAbandoned),
                          .CleanupState = std::string(kCleanupRetained),
                          .LastErrorCode = std::string(kKeptOutcomesUnreadable),
                          .TerminalAcknowledged = true});
  if (written) {
    settled = true;
    return true;
  }
  logging::logf(Level::Warn, "runner cannot settle execution %s, held back by the held-outcomes file: %s", execution,
                DiagnosticDetail(written.error()));
  return false;
}

void OutcomeLedger::noteUnsettled(const std::vector<std::string>& executions, bool setAsideWhenSettled) {
  std::lock_guard lock(mu_);
  unsettled_.insert(executions.begin(), executions.end());
  setAsideWhenSettled_ = setAsideWhenSettled;
}

bool OutcomeLedger::heldBack(std::string_view executionUUID) const {
  std::lock_guard lock(mu_);
  return heldBack_.contains(executionUUID);
}

void OutcomeLedger::settleHeldBackAgain(const base::Context& ctx) {
  std::vector<std::string> executions;
  bool setAsideDue = false;
  {
    std::lock_guard lock(mu_);
    executions.assign(unsettled_.begin(), unsettled_.end());
    setAsideDue = setAsideWhenSettled_;
  }
  if (executions.empty()) return;
  size_t left = 0;
  for (const auto& execution : executions) {
    bool moved = false;
    if (settleHeldBack(ctx, execution, moved)) {
      if (moved) logging::logf(Level::Warn, "runner settled held-back execution %s abandoned (%s)", execution,
                               kKeptOutcomesUnreadable);
      std::lock_guard lock(mu_);
      unsettled_.erase(execution);
    } else {
      ++left;
    }
  }
  if (left > 0 || !setAsideDue) return;
  auto aside = store_.setKeptOutcomesAside();
  if (!aside) {
    logging::logf(Level::Error, "runner cannot set the held-outcomes file %s aside: %s", store_.keptOutcomesPath(),
                  aside.error().text());
    return;
  }
  logging::logf(Level::Error,
                "runner set the held-outcomes file %s aside as %s once every execution it may hold was settled "
                "abandoned (%s): read it for their outcomes, report them by hand if needed, then remove it",
                store_.keptOutcomesPath(), *aside, kKeptOutcomesUnreadable);
  std::lock_guard lock(mu_);
  setAsideWhenSettled_ = false;
  fileUnusable_ = false;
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
  // flight, whatever its entries name, but for a row written after it: a
  // claim stored or an outcome held rewrites the file, so such a row was
  // written after any entry the file may hold of it (a second's margin for
  // a coarse clock).
  if (named) result.heldBack = namedExecutions(*named);
  const auto written = lastWritten(path);
  auto rows = store_.unfinishedAssignments(ctx);
  if (rows) {
    for (const auto& row : *rows) {
      if (written && row.UpdatedAt > *written + std::chrono::seconds(1)) continue;
      result.heldBack.insert(row.Assignment.runner_execution_uuid);
    }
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
    // Rows unread are left to the next start; those read are tried again.
    noteUnsettled(unsettled, rows.has_value());
    const std::string why = rows ? "the store refused to settle " + joined(unsettled)
                                 : "the rows in flight cannot be read: " + rows.error().text();
    logging::logf(Level::Error,
                  "runner cannot use the held-outcomes file %s: %s; it is left in its place for the next start, as "
                  "not every execution it may hold is settled (%s); settled abandoned (%s): %s; this serve runs "
                  "none of them again, tries again to settle them while serving, and keeps nothing beside the "
                  "store until they are",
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
        HeldOutcome{++outcomeCount_, Stage::Kept, std::move(outcome.Update), std::move(outcome.Completion), false});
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
  // The held outcomes wait for recovery: sent before it found each lease
  // still this runner's, one could report under a lease given to another.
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
    // An older program marked a delivery by the event's failure text.
    const bool delivered = event.Delivered || event.LastError.starts_with(kDeliveredNotAcknowledged);
    if (!delivered || delivery(event.ID)) continue;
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
  return !outcomes_.contains(executionUUID) && !heldBack_.contains(executionUUID) && !lost_.contains(executionUUID);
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
  const auto to = updateStage(update).value_or(Stage::Claimed);
  {
    std::lock_guard lock(mu_);
    // Settled without a report in this serve: nothing more is said under
    // the lease it had. A report that keeps the row acknowledged is the one
    // of an offer handed out again, under its new lease.
    if (lost_.contains(executionUUID) && to != Stage::Acknowledged && to != Stage::Retired) {
      return base::fail(refusedMove(executionUUID, "a lost lease", to));
    }
  }
  auto queued = store_.queueOutcome(ctx, executionUUID, update, completion, rowStagesInto(to));
  std::unique_lock lock(mu_);
  if (queued) {
    outcomes_.erase(executionUUID);
    return {};
  }
  if (isMoveRefused(queued.error())) {
    lock.unlock();
    auto row = store_.assignment(ctx, executionUUID);
    const auto from = row ? storedStage(*row) : std::nullopt;
    return base::fail(refusedMove(executionUUID, from ? outcomeStageName(*from) : "an unknown stage", to));
  }
  // A serve that stops is no refusal of the store: the run is left to the
  // next start, as a shutdown leaves every run in flight.
  if (ctx.done()) return base::fail(queued.error());
  logging::logf(Level::Warn, "runner holds the %s outcome of execution %s until the state store takes it: %s",
                completion.outcome, executionUUID, DiagnosticDetail(queued.error()));
  outcomes_.insert_or_assign(executionUUID,
                             HeldOutcome{++outcomeCount_, Stage::Decided, update, std::move(completion), true});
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
    for (const auto& entry : outcomes_) {
      // One taken up at start waits until recovery found its lease ours.
      if (entry.second.confirmed) held.push_back(entry);
    }
  }
  std::ranges::sort(held, {}, [](const auto& entry) { return entry.second.order; });
  bool changed = false;
  for (auto& [execution, outcome] : held) {
    const auto to = updateStage(outcome.update).value_or(Stage::Queued);
    if (!allowMove(execution, outcome.stage, to)) continue;
    auto queued = store_.queueOutcome(ctx, execution, outcome.update, outcome.completion, rowStagesInto(to));
    if (!queued && !isMoveRefused(queued.error())) {
      logging::logf(Level::Warn, "runner still holds the outcome of execution %s: %s", execution,
                    DiagnosticDetail(queued.error()));
      break;
    }
    if (queued) {
      logging::logf(Level::Info, "runner stored the held %s outcome of execution %s", outcome.completion.outcome,
                    execution);
    } else {
      // Its row moved on without it (settled, its lease lost): it is never
      // sent.
      logging::logf(Level::Warn, "runner drops the held %s outcome of execution %s: %s", outcome.completion.outcome,
                    execution, DiagnosticDetail(queued.error()));
    }
    std::lock_guard lock(mu_);
    // Only the outcome stored: a later one of the same execution waits.
    if (auto it = outcomes_.find(execution); it != outcomes_.end() && it->second.order == outcome.order) {
      outcomes_.erase(it);
    }
    changed = true;
  }
  if (changed) keep(false);
  return changed;
}

bool OutcomeLedger::awaitsOwnership(std::string_view executionUUID) const {
  std::lock_guard lock(mu_);
  auto it = outcomes_.find(executionUUID);
  return it != outcomes_.end() && !it->second.confirmed;
}

void OutcomeLedger::confirmOwnership(std::string_view executionUUID) {
  std::lock_guard lock(mu_);
  if (auto it = outcomes_.find(executionUUID); it != outcomes_.end()) it->second.confirmed = true;
}

// ---- moves of the row ----

base::Result<> OutcomeLedger::move(const base::Context& ctx, const std::string& executionUUID,
                                   const AssignmentUpdate& update) {
  const auto to = updateStage(update).value_or(Stage::Claimed);
  {
    std::lock_guard lock(mu_);
    if (lost_.contains(executionUUID) && to != Stage::Retired && to != Stage::Acknowledged) {
      return base::fail(refusedMove(executionUUID, "a lost lease", to));
    }
    // The row of a held outcome still reads in flight; the ledger knows better.
    if (auto it = outcomes_.find(executionUUID); it != outcomes_.end() && !isLegalOutcomeMove(it->second.stage, to)) {
      return base::fail(refusedMove(executionUUID, outcomeStageName(it->second.stage), to));
    }
  }
  return moveRow(ctx, store_, executionUUID, update);
}

base::Result<> OutcomeLedger::settleWithoutReport(const base::Context& ctx, const std::string& executionUUID,
                                                  const AssignmentUpdate& update) {
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    lost_.insert_or_assign(executionUUID, Lost{update, true});
    if (auto it = outcomes_.find(executionUUID); it != outcomes_.end()) {
      // Dropped before the row is written, and whatever that write does: a
      // report under a lease the runner gave up must never go out.
      logging::logf(Level::Warn, "runner drops the held %s outcome of execution %s: its lease is gone",
                    it->second.completion.outcome, executionUUID);
      outcomes_.erase(it);
      dropped = true;
    }
  }
  if (dropped) keep(false);
  auto settled = moveRow(ctx, store_, executionUUID, update);
  if (settled || isMoveRefused(settled.error())) {
    std::lock_guard lock(mu_);
    // Written, or the row is past it already: nothing left to retry.
    if (auto it = lost_.find(executionUUID); it != lost_.end()) it->second.due = false;
  }
  return settled;
}

bool OutcomeLedger::settleAgain(const base::Context& ctx) {
  std::vector<std::pair<std::string, AssignmentUpdate>> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [execution, lost] : lost_) {
      if (lost.due) due.emplace_back(execution, lost.update);
    }
  }
  bool settled = false;
  for (const auto& [execution, update] : due) {
    if (ctx.done()) break;
    auto moved = moveRow(ctx, store_, execution, update);
    if (!moved && !isMoveRefused(moved.error())) continue;
    std::lock_guard lock(mu_);
    lost_[execution].due = false;
    settled = settled || moved.has_value();
  }
  return settled;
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
    // Beside the store at once, and on the event's row where the store
    // takes that much: a serve stopped or killed now must not send it again.
    keep(false);
    (void)store_.markDelivered(ctx, delivery.EventID);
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
