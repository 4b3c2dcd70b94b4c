// The serve loop: the instance heartbeat ticker, the claim timer with its
// idle back-off, the claim tick in its fixed order, and the drain at the
// end. Everything here runs on the serve task.
#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "base/duration.h"
#include "base/format.h"
#include "base/memory.h"
#include "base/saturating.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/broker/pipeline.h"
#include "runner/diagnostics.h"
#include "runner/patterns.h"
#include "runnerprotocol/outside_text.h"

namespace runner::broker {

namespace {

using logging::Level;

constexpr std::string_view kDeliveryOnlyNote = "instance is delivery-only";
constexpr std::string_view kServeLockLostNote = "the state database path no longer leads to the served database";
constexpr std::string_view kStoreRefusesWritesNote = "the state store refuses writes";
constexpr std::string_view kStoreCannotSaveClaimNote = "the state store cannot save a claim";
constexpr std::string_view kStoreDamagedNote = "the state store is damaged";
constexpr std::string_view kWorktreeRootFullNote = "the worktree root cannot take a worktree";
constexpr std::string_view kDrainingScopeNote = "instance is draining; asking only for retained resume work";

// Logs a failed poll at WARN and gives its detail.
std::string deferred(std::string_view format, const base::Error& err) {
  std::string detail = DiagnosticDetail(err);
  logging::logf(Level::Warn, format, detail);
  return detail;
}

// Why a claim made now could not be kept, with the cause; none when it
// could.
struct ClaimHold {
  std::string_view note;
  base::Error cause;
};

// A claim the store cannot keep, or whose worktree cannot be made, is lost
// to this runner and held from every other until its lease ends; a serve
// whose database path leads elsewhere may have a second serve beside it on
// that path, which claims for the same runner.
std::optional<ClaimHold> claimHold(const base::Context& ctx, const BrokerParts& parts) {
  if (parts.integrity) {
    if (auto damage = parts.integrity->damage()) return ClaimHold{kStoreDamagedNote, *damage};
  }
  if (parts.serveLock) {
    if (auto held = parts.serveLock->check(); !held) return ClaimHold{kServeLockLostNote, held.error()};
  }
  if (auto writable = parts.store->probeWrite(ctx); !writable) {
    return ClaimHold{kStoreRefusesWritesNote, writable.error()};
  }
  if (auto room = parts.worktrees->CheckRoom(); !room) return ClaimHold{kWorktreeRootFullNote, room.error()};
  return std::nullopt;
}

}  // namespace

bool executionLeaseLost(const base::Error& err) {
  if (diagnosticCode(err) != "control_plane_rejected") return false;
  return kLeaseLossPattern.matches(err.text()) || kLeaseLossPattern.matches(DiagnosticDetail(err));
}

base::Result<> Broker::Serve(const base::Context& original) {
  // Damage found in the store ends the serve, the claim that found it or not.
  const auto ctx = base::Context::withCancel(original);
  // Every step of the stop, from the serve's end on, shares this one bound.
  stop_ = std::make_unique<StopBudget>(ctx, parts_.config.ShutdownTimeout, parts_.time);
  if (parts_.integrity) {
    parts_.integrity->onDamage([this, ctx](const base::Error& damage) {
      logging::logf(Level::Error, "%s", damage.text());
      logClaimSkip(std::string(kStoreDamagedNote));
      recordClaimError("runner claim: " + std::string(kStoreDamagedNote) + ": " + DiagnosticDetail(damage));
      ctx.cancel();
    });
  }
  // The watch may outlive this broker: it calls back no more once Serve ends.
  auto endServe = [this](base::Result<> served) -> base::Result<> {
    stop_.reset();
    if (!parts_.integrity) return served;
    parts_.integrity->onDamage(nullptr);
    if (auto damage = parts_.integrity->damage()) return base::fail(*damage);
    return served;
  };
  if (auto initialized = Initialize(ctx); !initialized) return endServe(std::move(initialized));

  using base::Clock;
  const base::TimeSource& time = *parts_.time;
  const base::Duration period = heartbeatPeriod();
  base::Duration interval = parts_.config.ClaimInterval;
  Clock::time_point nextBeat = base::saturatingAdd(time.now(), period);
  Clock::time_point nextClaim = base::saturatingAdd(time.now(), interval);
  if (auto beat = Heartbeat(ctx); !beat) deferred("runner heartbeat deferred: %s", beat.error());

  while (time.sleep(ctx, std::min(nextBeat, nextClaim) - time.now())) {
    if (nextClaim <= nextBeat) {
      const bool worked = claimTick(ctx);
      const base::Duration next = nextClaimInterval(interval, worked, parts_.config);
      if (next != interval) {
        logging::logf(Level::Debug, "runner claim interval %s -> %s (worked=%t)", base::formatDuration(interval),
                      base::formatDuration(next), worked);
      }
      // An idle serve ticks for months: its idle ticks say nothing the
      // interval's changes above did not.
      if (worked)
        logging::logf(Level::Debug, "runner claim tick: worked; next claim in %s", base::formatDuration(next));
      interval = next;
      nextClaim = base::saturatingAdd(time.now(), interval);
      continue;
    }
    if (auto beat = Heartbeat(ctx); !beat) deferred("runner heartbeat offline: %s", beat.error());
    // What the runs since the last beat freed goes back to the system: a
    // serve lives for months, and its heap would otherwise keep the size of
    // its busiest moment.
    base::releaseFreeMemory();
    // Like a ticker: a beat that fell due during a long tick goes once, and
    // missed beats are not made up.
    const auto now = time.now();
    while (nextBeat <= now) nextBeat = base::saturatingAdd(nextBeat, period);
  }

  shutDown();
  return endServe({});
}

// Long work on the serve task (start-up recovery, finalisation retries)
// would otherwise silence the instance heartbeat and cost the lease.
std::function<void()> Broker::keepInstanceAlive(const base::Context& ctx) {
  auto alive = base::Context::withCancel(ctx);
  const base::Duration period = heartbeatPeriod();
  // Beside the serve task, which moves a test's clock: waits, not sleeps.
  auto task = std::make_shared<std::thread>([this, alive, period] {
    while (base::waitFor(*parts_.time, alive, period)) {
      const std::string status = isDraining() ? "draining" : "busy";
      if (auto beat = parts_.control->Heartbeat(alive, heartbeatInput(status)); !beat) {
        logging::logf(Level::Warn, "runner heartbeat deferred: %s", DiagnosticDetail(beat.error()));
      }
    }
  });
  return [alive, task] {
    alive.cancel();
    if (task->joinable()) task->join();
  };
}

base::Duration Broker::heartbeatPeriod() const {
  if (instance_.heartbeat_interval_seconds > 0) return base::saturatingSeconds(instance_.heartbeat_interval_seconds);
  return parts_.config.HeartbeatInterval;
}

// Runs on what is left of the stop's budget: the serve context is
// cancelled by now.
void Broker::shutDown() {
  // Its current removal ends with the serve's context; the rows it did not
  // reach stay retained for the next start.
  stopStartupCleanup();
  const auto ctx =
      stop_ ? stop_->context() : parts_.time->withTimeout(base::Context::background(), parts_.config.ShutdownTimeout);
  publishBeforeShutdown(ctx);
  if (auto drained = Drain(ctx, kLocalShutdownReason); !drained) {
    deferred("runner drain deferred: %s", drained.error());
  }
}

void Broker::publishBeforeShutdown(const base::Context& ctx) {
  if (!parts_.publisher) return;
  if (auto published = parts_.publisher->PollOnce(ctx); published.error) {
    deferred("Git delivery shutdown publish deferred: %s", *published.error);
  }
}

bool Broker::claimTick(const base::Context& ctx) {
  // Outcomes the store refused before go in first, so this flush sends them.
  bool worked = ledger_->settleAgain(ctx);
  worked = ledger_->storeHeldOutcomes(ctx) || worked;
  // Reports that cannot get out hold the rest of the tick: work claimed now
  // would queue its reports behind them while its lease runs out. The tick
  // counts as idle, so the interval backs off until the outbox delivers.
  if (auto flushed = FlushOutbox(ctx); !flushed) {
    recordClaimError("outbox: " + deferred("runner outbox offline: %s", flushed.error()));
    return false;
  }
  std::string firstError;
  if (parts_.publisher) {
    // A pass that published for one repository worked, whatever failed
    // for another.
    auto polled = parts_.publisher->PollOnce(ctx);
    worked = polled.worked || worked;
    if (polled.error) firstError = "git delivery: " + deferred("Git delivery deferred: %s", *polled.error);
  }
  if (parts_.janitor) {
    auto polled = parts_.janitor->PollOnce(ctx);
    if (polled) {
      worked = worked || *polled;
    } else {
      std::string detail = deferred("coding artifact retention deferred: %s", polled.error());
      if (firstError.empty()) firstError = "coding artifact retention: " + detail;
    }
  }
  worked = pollDeliveryCleanup(ctx) || worked;

  if (parts_.deliveryOnly) {
    logClaimSkip(std::string(kDeliveryOnlyNote));
    recordClaimError(firstError);
    return worked;
  }
  // No claim is made, nor parked work resumed, until the hold is over. Its
  // reason is the one the heartbeat gives.
  auto hold = claimHold(ctx, parts_);
  // A claim kept unsaved goes in before any other (a damaged page where the
  // write probe does not reach may still refuse it).
  if (!hold) {
    if (auto kept = ledger_->storeKeptClaims(ctx); !kept) hold = ClaimHold{kStoreCannotSaveClaimNote, kept.error()};
  }
  if (hold) {
    logClaimSkip(std::string(hold->note));
    recordClaimError("runner claim: " + std::string(hold->note) + ": " + DiagnosticDetail(hold->cause));
    return worked;
  }
  logClaimSkip("");
  worked = resumeParked(ctx) || worked;
  logClaimScope(isDraining() ? std::string(kDrainingScopeNote) : "");
  auto claimed = claimAssignments(ctx);
  if (!claimed) {
    std::string detail = deferred("runner claim deferred: %s", claimed.error());
    if (firstError.empty()) firstError = "runner claim: " + detail;
  }
  recordClaimError(firstError);
  return worked || (claimed && *claimed > 0);
}

bool Broker::pollDeliveryCleanup(const base::Context& ctx) {
  if (!parts_.deliveryJanitor) return false;
  // Its tasks remove retained worktrees too: they wait at the control plane
  // until the start's clean-up is over, so no worktree is removed twice at
  // once.
  if (startupCleanupRunning_) return false;
  auto polled = parts_.deliveryJanitor->PollOnce(ctx);
  if (!polled) {
    // Clean-up trouble is the platform's to see in its own records; it never
    // becomes the claim error.
    deferred("delivery retention deferred: %s", polled.error());
    return false;
  }
  return *polled;
}

base::Context Broker::stopBounded(const base::Context& ctx) const {
  if (!stop_) return ctx;
  if (auto deadline = ctx.deadline()) return base::Context::withDeadline(stop_->context(), *deadline);
  return stop_->context();
}

base::Result<> Broker::FlushOutbox(const base::Context& ctx) { return outbox_->Flush(ctx, stopBounded(ctx)); }

base::Result<> Broker::Heartbeat(const base::Context& ctx) {
  ledger_->settleHeldBackAgain(ctx);
  const auto active = TRY(activeAssignments(ctx));
  const std::string status = isDraining() ? "draining" : (active.empty() ? "idle" : "busy");
  // Read before the beat goes out: a drain requested while it is on its way
  // is not the one its answer lifts.
  auto drainBefore = parts_.store->drainMark(ctx);
  auto answer = parts_.control->Heartbeat(ctx, heartbeatInput(status));
  if (!answer) {
    if (!terminalInstanceRefused(answer.error())) return base::fail(answer.error());
    TRY(recoverTerminalInstance(ctx));
    answer = parts_.control->Heartbeat(ctx, heartbeatInput(status));
    if (!answer) return base::fail(answer.error());
  }
  resumeLateStopDrain(ctx, *answer);
  applyHeartbeatAnswer(*answer);
  if (!answer->drain && drainBefore) forgetLiftedDrain(ctx, *drainBefore);
  for (const auto& request : answer->retry_requests) TRY(processRetryRequest(ctx, request));
  TRY(heartbeatExecutions(ctx, active));
  // An event still waiting out its back-off is the outbox's own state, which
  // the claim tick reports; the heartbeat itself went through.
  auto flushed = FlushOutbox(ctx);
  if (!flushed && diagnosticCode(flushed.error()) == "outbox_retry_backoff") return {};
  return flushed;
}

void Broker::applyHeartbeatAnswer(const runnerprotocol::InstanceHeartbeatOutput& answer) {
  instance_.runner_group_uuid = answer.runner_group_uuid;
  instance_.runner_instance_uuid = answer.runner_instance_uuid;
  instance_.instance_status = answer.instance_status;
  instance_.protocol_version = answer.protocol_version;
  instance_.software_version = answer.software_version;
  instance_.capabilities = answer.capabilities;
  instance_.max_concurrency = answer.max_concurrency;
  instance_.heartbeat_interval_seconds = answer.heartbeat_interval_seconds;
  instance_.lease_timeout_seconds = answer.lease_timeout_seconds;
  instance_.drain = answer.drain;
  // A drain ends only with the process; the next start decides again.
  if (answer.drain) setDraining(true);
}

bool Broker::resumeLateStopDrain(const base::Context& ctx, runnerprotocol::InstanceHeartbeatOutput& answer) {
  if (!answer.drain || isDraining() || !ownDrainMayLand_) return false;
  // Read after the answer: an operator's drain is on record by the time its
  // command returns, and stays in force.
  auto mark = parts_.store->drainMark(ctx);
  if (!mark || (mark->requested && mark->reason != kLocalShutdownReason)) return false;
  auto resumed = parts_.control->Resume(ctx, {instance_.runner_instance_uuid, controlToken_});
  if (!resumed) {
    logging::logf(Level::Warn, "runner could not resume the stop drain of its previous serve: %s",
                  DiagnosticDetail(resumed.error()));
    return false;
  }
  logging::logf(Level::Info, "runner resumed the stop drain its previous serve asked for, which arrived late");
  ownDrainMayLand_ = false;
  answer.drain = resumed->drain;
  return true;
}

// A row held back at the start is neither run nor reported: it takes no
// slot, and its lease is left to run out.
base::Result<std::vector<state::LocalAssignment>> Broker::activeAssignments(const base::Context& ctx) {
  auto rows = TRY(parts_.store->unfinishedAssignments(ctx));
  std::erase_if(rows, [&](const state::LocalAssignment& row) {
    return ledger_->heldBack(row.Assignment.runner_execution_uuid);
  });
  return rows;
}

// Re-verifies each active worktree and reports its head, so the control
// plane keeps the leases of assignments retained across a restart.
base::Result<> Broker::heartbeatExecutions(const base::Context& ctx,
                                           const std::vector<state::LocalAssignment>& active) {
  for (const auto& row : active) {
    if (row.WorktreePath.empty()) continue;
    // Its earlier run's processes may still write there: no Git of the
    // runner's in that worktree, and its lease runs out.
    if (row.RunMayLive) continue;
    const auto& assignment = row.Assignment;
    const state::Repository repository = TRY(parts_.registry->resolve(ctx, assignment.repository_uuid));
    const interfaces::WorktreeSnapshot snapshot = TRY(parts_.worktrees->Provision(ctx, repository, assignment));
    runnerprotocol::ExecutionHeartbeatInput input{.runner_instance_uuid = instance_.runner_instance_uuid,
                                                  .runner_execution_uuid = assignment.runner_execution_uuid,
                                                  .workspace_lease_uuid = assignment.workspace_lease_uuid,
                                                  .phase = phaseReported(row),
                                                  .head_oid = snapshot.HeadOID,
                                                  .control_token = controlToken_};
    auto sent = parts_.control->ExecutionHeartbeat(ctx, input);
    if (sent) continue;
    if (executionLeaseLost(sent.error())) {
      TRY(dropLostAssignment(ctx, assignment.runner_execution_uuid, sent.error()));
      continue;
    }
    if (diagnosticCode(sent.error()) != "control_plane_rejected") return base::fail(sent.error());
    logging::logf(Level::Warn, "execution heartbeat refused (execution=%s): %s", assignment.runner_execution_uuid,
                  DiagnosticDetail(sent.error()));
  }
  return {};
}

// A run whose outcome waits for the store is over: it is verified, not
// running, whatever its row still says.
std::string Broker::phaseReported(const state::LocalAssignment& row) const {
  const auto held = ledger_->heldStage(row.Assignment.runner_execution_uuid);
  if (held == state::OutcomeStage::Decided || held == state::OutcomeStage::Kept) {
    return std::string(state::kPhaseVerifying);
  }
  return row.Phase.empty() ? std::string(state::kPhaseClaimed) : row.Phase;
}

base::Result<> Broker::dropLostAssignment(const base::Context& ctx, const std::string& executionUUID,
                                          const base::Error& refusal, std::string_view code) {
  state::AssignmentUpdate update;
  update.Phase = std::string(state::kPhaseAbandoned);
  update.CleanupState = std::string(state::kCleanupRetained);
  update.LastErrorCode = std::string(code);
  update.TerminalAcknowledged = true;
  // The ledger drops what it holds of the execution whatever the write does.
  auto settled = ledger_->settleWithoutReport(ctx, executionUUID, update);
  logging::logf(Level::Warn, "runner dropped assignment whose lease the control plane refused (execution=%s): %s%s",
                executionUUID, DiagnosticDetail(refusal),
                settled ? "" : "; its row is settled once the store takes it: " + DiagnosticDetail(settled.error()));
  return settled;
}

// The row is written before the control plane is asked, so the drain is on
// record even when that request uses up the whole shutdown bound.
base::Result<> Broker::Drain(const base::Context& ctx, std::string_view reason) {
  setDraining(true);
  // A stopping serve's last chance to store what it holds; what the store
  // still refuses is kept beside it for the next start, which stores the
  // claims and outcomes and acknowledges the deliveries without sending
  // them again. Each step ends with the stop's budget, its wait for another
  // process's lock too.
  (void)ledger_->storeHeldOutcomes(ctx);
  for (const auto& delivery : ledger_->deliveries()) (void)ledger_->acknowledgeDelivery(ctx, delivery);
  if (auto kept = ledger_->storeKeptClaims(ctx); !kept) {
    logging::logf(Level::Warn, "runner keeps claimed execution %s: the state store did not take it: %s",
                  ledger_->keptClaim().value_or(""), DiagnosticDetail(kept.error()));
  }
  ledger_->keep(true);
  const std::string redacted = RedactDiagnostic(reason);
  auto recorded = recordDrain(ctx, redacted);
  // An operator's drain stays in force, at the control plane too.
  TRY(parts_.control->Drain(ctx, {instance_.runner_instance_uuid, recorded ? *recorded : redacted}));
  if (!recorded) return base::fail(recorded.error());
  return {};
}

// The serve goes on draining (a drain ends only with the process), but its
// stop records its own reason, which the next start resumes.
void Broker::forgetLiftedDrain(const base::Context& ctx, const state::DrainMark& before) {
  auto cleared = parts_.store->clearLiftedDrain(ctx, before);
  if (!cleared) {
    logging::logf(Level::Warn, "runner keeps a drain the control plane lifted: %s", DiagnosticDetail(cleared.error()));
  } else if (*cleared) {
    logging::logf(Level::Info, "runner drain lifted at the control plane; the recorded reason %q is cleared",
                  before.reason);
  }
}

base::Result<std::string> Broker::recordDrain(const base::Context& ctx, const std::string& reason) {
  // Only the drain columns: the row's other values may have moved on.
  return parts_.store->saveOwnDrain(ctx, reason);
}

bool Broker::isDraining() const {
  std::shared_lock lock(mu_);
  return draining_;
}

void Broker::setDraining(bool draining) {
  std::unique_lock lock(mu_);
  draining_ = draining;
}

std::string Broker::claimError() const {
  std::shared_lock lock(mu_);
  return lastClaimError_;
}

void Broker::recordClaimError(std::string_view text) {
  // Credentials go before the cut, which could leave a piece of one that
  // the heartbeat's redaction no longer recognises.
  std::string redacted =
      runnerprotocol::outsideText(text, {.bound = kMaxClaimErrorBytes, .sink = runnerprotocol::Sink::Log});
  std::unique_lock lock(mu_);
  lastClaimError_ = std::move(redacted);
}

void Broker::logClaimSkip(const std::string& reason) {
  {
    std::unique_lock lock(mu_);
    if (claimSkip_ == reason) return;
    claimSkip_ = reason;
  }
  if (reason.empty()) {
    logging::logf(Level::Info, "runner is claiming coding work again");
  } else {
    logging::logf(Level::Warn, "runner is not claiming coding work: %s", reason);
  }
}

void Broker::logClaimScope(const std::string& note) {
  {
    std::unique_lock lock(mu_);
    if (claimScope_ == note) return;
    claimScope_ = note;
  }
  if (note.empty()) {
    logging::logf(Level::Info, "runner is claiming ordinary coding work again");
  } else {
    logging::logf(Level::Warn, "runner claim scope narrowed: %s", note);
  }
}

}  // namespace runner::broker
