// Recovery at start: acknowledged rows are cleaned up, finished ones get
// their reports delivered, and every in-flight assignment resumes from its
// stored phase once the control plane's copy matches the stored one.

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json_record.h"
#include "base/run_cgroup.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/broker/pipeline.h"
#include "runner/broker/run_ending.h"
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

// Strictly one row after another on the serve task. No single row ends the
// start: a row the control plane no longer owns is settled here, one whose
// resume ended failed or blocked was reported, and one held up by an outage
// is resumed again by a later claim tick. Acknowledged work is cleaned up
// beside all this and beside serving: each retained worktree takes seconds
// to remove, and a runner restarted with many would otherwise claim nothing
// until the last was gone.
base::Result<> Broker::recoverAssignments(const base::Context& ctx) {
  // What an earlier serve kept goes first: its outcomes are held again, its
  // deliveries acknowledged, and the rows of a file that cannot be trusted
  // settled, so that none of them is resumed below.
  const auto took = ledger_->takeUp(ctx);
  // Empty groups of runs a killed serve left (a failed sweep leaves only
  // empty groups); a run's own group is ended with the run below.
  if (auto place = base::runGroupSearchPlace()) (void)base::removeSpareRunGroups(*place, {}, base::kSpareRunGroupAge);
  const auto rows = TRY(parts_.store->recoverableAssignments(ctx));
  // One search of /proc for every earlier run this start ends: the held
  // back ones and the ones to resume.
  std::vector<runnerprotocol::Assignment> earlier;
  for (const auto& row : rows) {
    const bool resumed = !row.TerminalAcknowledged && !isTerminalPhase(row.Phase);
    if (resumed || took.heldBack.contains(row.Assignment.runner_execution_uuid)) earlier.push_back(row.Assignment);
  }
  const std::set<std::string> leftAlive = endEarlierRuns(earlier);
  std::vector<state::LocalAssignment> acknowledged;
  for (const auto& row : rows) {
    const std::string& execution = row.Assignment.runner_execution_uuid;
    // Settled by the start: a killed serve's run of it ends before its
    // worktree is cleaned up, and one that does not end keeps it.
    if (took.heldBack.contains(execution) && leftAlive.contains(execution)) {
      keepFromCleanup(ctx, row);
      continue;
    }
    if (row.TerminalAcknowledged && row.CleanupState != state::kCleanupRetryPending) acknowledged.push_back(row);
  }
  startStartupCleanup(ctx, std::move(acknowledged));
  struct KeepAlive {
    Broker& broker;
    std::function<void()> stop;
    ~KeepAlive() {
      stop();
      broker.recovering_ = false;
    }
  };
  recovering_ = true;
  const KeepAlive keepAlive{*this, keepInstanceAlive(ctx)};
  for (const auto& row : rows) {
    if (auto err = ctx.err()) return base::fail(*err);
    if (row.TerminalAcknowledged || isTerminalPhase(row.Phase)) continue;
    if (ledger_->awaitsOwnership(row.Assignment.runner_execution_uuid)) {
      confirmHeldOutcome(ctx, row);
      continue;
    }
    // Its run is over: its outcome waits for the store.
    if (!ledger_->mayAct(row.Assignment.runner_execution_uuid)) continue;
    // The search above covered this row: its verdict stands.
    if (!runEndedAsFound(ctx, row, leftAlive)) continue;
    resumeInFlight(ctx, row);
  }
  // Only now, each under a lease found this runner's.
  (void)ledger_->storeHeldOutcomes(ctx);
  // Old reports wait in the outbox for the control plane; they never hold
  // up the start.
  if (auto flushed = FlushOutbox(ctx); !flushed) {
    logging::logf(Level::Warn, "runner outbox deferred at start: %s", DiagnosticDetail(flushed.error()));
  }
  return {};
}

// Whether nothing of the execution's earlier run lives, as the search made
// for it left it; one that still has processes is kept from every step of
// the runner's until a later search finds them gone.
bool Broker::runEndedAsFound(const base::Context& ctx, const state::LocalAssignment& row,
                             const std::set<std::string>& left) {
  const std::string& execution = row.Assignment.runner_execution_uuid;
  if (left.contains(execution)) {
    if (!row.RunMayLive) markRunMayLive(ctx, row, true);
    return false;
  }
  if (row.RunMayLive) {
    logging::logf(Level::Info, "runner found every process of the earlier run of execution %s gone", execution);
    markRunMayLive(ctx, row, false);
  }
  return true;
}

// A settled row's later clean-ups (the janitor's, a retry's) wait while a
// process of its run lives; the row says so from now on, its last error
// kept as it is.
void Broker::keepFromCleanup(const base::Context& ctx, const state::LocalAssignment& row) {
  markRunMayLive(ctx, row, true);
}

void Broker::markRunMayLive(const base::Context& ctx, const state::LocalAssignment& row, bool mayLive) {
  auto marked = ledger_->move(ctx, row.Assignment.runner_execution_uuid,
                              {.Phase = row.Phase, .TerminalAcknowledged = row.TerminalAcknowledged, .RunMayLive = mayLive});
  if (!marked) {
    logging::logf(Level::Warn, "runner could not mark execution %s as %s: %s", row.Assignment.runner_execution_uuid,
                  mayLive ? "not stopped" : "stopped", DiagnosticDetail(marked.error()));
  }
}

// An outcome kept by an earlier serve goes out only under the lease it
// names, once the control plane still gives that lease to this runner:
// otherwise (disowned, or handed out again under another lease) it is
// dropped and the row settled without a report, so that the offer handed
// out again gets the one report.
void Broker::confirmHeldOutcome(const base::Context& ctx, const state::LocalAssignment& row) {
  const std::string& execution = row.Assignment.runner_execution_uuid;
  auto checked = [&]() -> base::Result<> {
    if (TRY(ownedCopy(ctx, row))) ledger_->confirmOwnership(execution);
    return {};
  }();
  if (!checked) {
    logging::logf(Level::Warn, "runner holds the kept outcome of execution %s back: %s", execution,
                  DiagnosticDetail(checked.error()));
  }
}

void Broker::resumeInFlight(const base::Context& ctx, const state::LocalAssignment& row) {
  if (auto resumed = recoverInFlight(ctx, row); !resumed) {
    logging::logf(Level::Warn, "runner recovery of execution %s (phase %s) did not finish: %s",
                  row.Assignment.runner_execution_uuid, row.Phase, DiagnosticDetail(resumed.error()));
  }
}

// Every pipeline has returned by the time a claim tick starts, so an
// in-flight row here was left by a step that failed for want of the control
// plane or the store; it is taken up again from its stored phase.
bool Broker::resumeParked(const base::Context& ctx) {
  auto rows = activeAssignments(ctx);
  if (!rows) {
    logging::logf(Level::Warn, "runner resume of parked assignments deferred: %s", DiagnosticDetail(rows.error()));
    return false;
  }
  // One search of /proc for every row whose earlier run may still live.
  std::vector<runnerprotocol::Assignment> mayLive;
  for (const auto& row : *rows) {
    const std::string& execution = row.Assignment.runner_execution_uuid;
    if (row.RunMayLive && !ledger_->awaitsOwnership(execution) && ledger_->mayAct(execution)) {
      mayLive.push_back(row.Assignment);
    }
  }
  const std::set<std::string> left = mayLive.empty() ? std::set<std::string>{} : endEarlierRuns(mayLive);
  bool resumed = false;
  for (const auto& row : *rows) {
    if (ctx.done()) break;
    if (ledger_->awaitsOwnership(row.Assignment.runner_execution_uuid)) {
      confirmHeldOutcome(ctx, row);
      continue;
    }
    if (!ledger_->mayAct(row.Assignment.runner_execution_uuid)) continue;
    if (row.RunMayLive && !runEndedAsFound(ctx, row, left)) continue;
    resumed = true;
    logging::logf(Level::Info, "runner resumes execution %s from phase %s", row.Assignment.runner_execution_uuid,
                  row.Phase);
    resumeInFlight(ctx, row);
  }
  return resumed;
}

// Settled as abandoned and terminal here: no report can reach an execution
// the control plane no longer gives this runner, and waiting for one would
// hold the row (and its slot) forever. Its worktree follows the retention
// rules of any acknowledged row.
base::Result<> Broker::settleDisowned(const base::Context& ctx, const state::LocalAssignment& row,
                                      const base::Error& err) {
  const std::string code = diagnosticCode(err);
  logging::logf(Level::Warn, "runner settled execution %s (phase %s) as abandoned: %s",
                row.Assignment.runner_execution_uuid, row.Phase, DiagnosticDetail(err));
  TRY(ledger_->settleWithoutReport(ctx, row.Assignment.runner_execution_uuid,
                                   {.Phase = std::string(state::kPhaseAbandoned),
                                    .CleanupState = std::string(state::kCleanupRetained),
                                    .LastErrorCode = code,
                                    .TerminalAcknowledged = true}));
  auto settled = TRY(parts_.store->assignment(ctx, row.Assignment.runner_execution_uuid));
  if (auto cleaned = cleanup(ctx, settled); !cleaned) {
    logging::logf(Level::Warn, "runner cleanup retained: %s", DiagnosticDetail(cleaned.error()));
  }
  return base::fail(err);
}

// The control plane's copy of the row's assignment while it still gives
// the same one to this runner; otherwise the row is settled disowned and
// there is none (an error when the settle failed).
base::Result<std::optional<runnerprotocol::Assignment>> Broker::ownedCopy(const base::Context& ctx,
                                                                          const state::LocalAssignment& row) {
  auto fetched = TRY(parts_.control->Assignment(ctx, {.runner_instance_uuid = instance_.runner_instance_uuid,
                                                      .runner_execution_uuid = row.Assignment.runner_execution_uuid,
                                                      .control_token = controlToken_}));
  if (!fetched.found || !fetched.assignment) {
    TRY(settleDisowned(ctx, row,
                       newDiagnostic("ownership_lost", "retained assignment is no longer owned by this runner")));
    return std::nullopt;
  }
  if (auto same = validateRecovered(row.Assignment, *fetched.assignment); !same) {
    TRY(settleDisowned(ctx, row, same.error()));
    return std::nullopt;
  }
  return std::move(fetched.assignment);
}

base::Result<> Broker::recoverInFlight(const base::Context& ctx, const state::LocalAssignment& row) {
  const auto owned = TRY(ownedCopy(ctx, row));
  if (!owned) return {};
  return prepareFromPhase(ctx, row.Phase, *owned, row.WorktreePath.empty());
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

// One task, stopped with the context Initialize was given (the serve's) or
// with the broker. A row it does not reach stays retained in the store and
// the next start takes it up again.
void Broker::startStartupCleanup(const base::Context& ctx, std::vector<state::LocalAssignment> rows) {
  stopStartupCleanup();
  if (rows.empty()) return;
  startupCleanupStop_ = base::Context::withCancel(ctx);
  startupCleanupRunning_ = true;
  startupCleanup_ = std::thread([this, stop = *startupCleanupStop_, rows = std::move(rows)] {
    for (const auto& row : rows) {
      if (stop.done()) break;
      // Only what is still acknowledged and retained: a safe retry may have
      // taken the row meanwhile.
      auto cleaned = cleanupExclusively(stop, row, [](const state::LocalAssignment& now) {
        return now.TerminalAcknowledged && now.CleanupState == state::kCleanupRetained;
      });
      if (!cleaned) logging::logf(Level::Warn, "runner cleanup retained: %s", DiagnosticDetail(cleaned.error()));
    }
    startupCleanupRunning_ = false;
  });
}

void Broker::stopStartupCleanup() {
  if (startupCleanupStop_) startupCleanupStop_->cancel();
  awaitStartupCleanup();
  startupCleanupStop_.reset();
}

void Broker::awaitStartupCleanup() {
  if (startupCleanup_.joinable()) startupCleanup_.join();
}

Broker::~Broker() { stopStartupCleanup(); }

base::Result<> Broker::cleanup(const base::Context& ctx, const state::LocalAssignment& row) {
  return cleanupExclusively(
      ctx, row, [](const state::LocalAssignment& now) { return now.CleanupState != state::kCleanupCleaned; });
}

// The start's clean-up task, a safe retry and the settling of a disowned row
// may reach the same execution: the later one waits, then finds the row as
// the earlier one left it and does only what is still due.
base::Result<> Broker::cleanupExclusively(const base::Context& ctx, const state::LocalAssignment& row,
                                          bool (*due)(const state::LocalAssignment&)) {
  const std::string execution = row.Assignment.runner_execution_uuid;
  {
    std::unique_lock lock(cleaningMu_);
    cleaningDone_.wait(lock, [&] { return !cleaning_.contains(execution); });
    cleaning_.insert(execution);
  }
  struct Release {
    Broker& broker;
    const std::string& execution;
    ~Release() {
      {
        std::lock_guard lock(broker.cleaningMu_);
        broker.cleaning_.erase(execution);
      }
      broker.cleaningDone_.notify_all();
    }
  } release{*this, execution};
  const auto now = TRY(parts_.store->assignment(ctx, execution));
  if (!due(now)) return {};
  return removeRetained(ctx, now);
}

base::Result<> Broker::removeRetained(const base::Context& ctx, const state::LocalAssignment& row) {
  const std::string& execution = row.Assignment.runner_execution_uuid;
  // A snapshot a finalisation kept for its retry goes with the assignment.
  if (parts_.integrationSnapshots) TRY(parts_.integrationSnapshots->CleanupExecution(execution));
  if (row.Assignment.runtime_profile == runnerprotocol::kSandboxProfile) {
    // A directory that could not be removed keeps the row retained, so the
    // next start tries again.
    if (parts_.sandbox) TRY(parts_.sandbox->Remove(ctx, row));
    return ledger_->move(ctx, execution,
                         {.Phase = row.Phase,
                          .HeadOID = row.HeadOID,
                          .CleanupState = std::string(state::kCleanupCleaned),
                          .TerminalAcknowledged = true});
  }
  const auto repository = TRY(parts_.registry->resolve(ctx, row.Assignment.repository_uuid));
  TRY(parts_.worktrees->Cleanup(ctx, repository, row));
  return ledger_->move(ctx, execution,
                       {.Phase = row.Phase,
                        .HeadOID = row.HeadOID,
                        .CleanupState = std::string(state::kCleanupCleaned),
                        .TerminalAcknowledged = true});
}

}  // namespace runner::broker
