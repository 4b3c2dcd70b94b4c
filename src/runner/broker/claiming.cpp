// Claiming: free slots are filled with claims the control plane hands out,
// each checked against this runner before it is stored, and every claimed
// assignment is prepared in a task of its own.
#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "base/duration.h"
#include "base/process.h"
#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/broker/pipeline.h"
#include "runner/dependencies/preparation.h"
#include "runner/diagnostics.h"
#include "runner/executor_identity.h"
#include "runner/state/sqlite.h"
#include "runnerprotocol/runtime_profiles.h"

namespace runner::broker {

namespace {

constexpr std::string_view kClaimOwnershipMismatch = "claim_ownership_mismatch";
// The code of a settled row that names none of its own.
constexpr std::string_view kInterruptedRunCode = "execution_interrupted";

base::Error environmentUnavailable(std::string_view summary, std::optional<base::Error> cause = std::nullopt) {
  return newDiagnostic("execution_environment_unavailable", summary, std::move(cause));
}

}  // namespace

base::Result<int64_t> Broker::freeSlots(const base::Context& ctx) {
  const auto active = TRY(activeAssignments(ctx));
  return std::max<int64_t>(0, parts_.config.MaxConcurrency - static_cast<int64_t>(active.size()));
}

base::Result<runnerprotocol::ExecutionClaimNextOutput> Broker::claimNext(const base::Context& ctx,
                                                                         std::string& worktreeUUID) {
  worktreeUUID = TRY(randomUUID());
  return parts_.control->ClaimNext(ctx, {.runner_instance_uuid = instance_.runner_instance_uuid,
                                         .worktree_uuid = worktreeUUID,
                                         .control_token = controlToken_});
}

base::Result<int64_t> Broker::claimAssignments(const base::Context& ctx) {
  if (isDraining()) return claimRetainedAvailable(ctx);
  const int64_t free = TRY(freeSlots(ctx));
  if (free == 0) return 0;

  std::vector<runnerprotocol::Assignment> claimed;
  auto claimedAll = [&]() -> base::Result<> {
    // A claim start is waited for as long as the control plane takes (the
    // polling after it has its own bound), within the stop's budget: one
    // given up may still be handed out with nobody to run or report it, and
    // a stop does not cut a claim between the control plane's answer and its
    // row. Outside a serve, the tick's own stop gets a budget of its own.
    std::optional<StopBudget> own;
    const base::Context claiming =
        stop_ ? stop_->context() : own.emplace(ctx, parts_.config.ShutdownTimeout, parts_.time).context();
    for (int64_t slot = 0; slot < free; ++slot) {
      if (auto stopped = ctx.err()) return base::fail(*stopped);
      std::string worktreeUUID;
      auto answer = claimNext(claiming, worktreeUUID);
      if (!answer) {
        if (claiming.done()) {
          // Whatever the control plane handed out for it now waits for its lease.
          logging::logf(logging::Level::Warn, "runner gave up a claim for worktree %s %s after the stop: %s",
                        worktreeUUID, base::formatDuration(parts_.config.ShutdownTimeout),
                        DiagnosticDetail(answer.error()));
        }
        return base::fail(answer.error());
      }
      if (!answer->found || !answer->assignment) break;
      if (auto owned = validateOwnership(worktreeUUID, *answer->assignment); !owned) {
        // A claim made out to another runner is not this runner's to end.
        if (diagnosticCode(owned.error()) != kClaimOwnershipMismatch) {
          handBack(claiming, *answer->assignment, owned.error());
        }
        return base::fail(owned.error());
      }
      if (auto valid = answer->assignment->Validate(); !valid) {
        // Refused before the store is touched: no row can exist.
        auto lost = newDiagnostic("claim_not_stored", "claimed assignment could not be stored", valid.error());
        handBack(claiming, *answer->assignment, lost);
        return base::fail(lost);
      }
      TRY(storeClaim(claiming, *answer->assignment));
      claimed.push_back(std::move(*answer->assignment));
    }
    return {};
  }();
  return prepareClaims(ctx, claimed, claimedAll);
}

// A claim whose save failed is never reported as not taken on that alone:
// the ledger reads the row back, and keeps the claim when there is none. No
// other claim is made while one is kept.
base::Result<> Broker::storeClaim(const base::Context& ctx, const runnerprotocol::Assignment& assignment) {
  auto claim = ledger_->storeClaim(ctx, assignment);
  if (claim.outcome == state::OutcomeLedger::ClaimResult::Stored) return {};
  if (claim.outcome == state::OutcomeLedger::ClaimResult::RowOfAnother) handBack(ctx, assignment, *claim.lost);
  return base::fail(*claim.lost);
}

// An assignment claimed and not taken ends at the control plane as failed
// with the reason, sent at once: it has no row for the outbox to keep it in.
// An execution that has a row here (an offer of work this runner already
// took) gets one report in all: none more when it has one, sent or in the
// outbox, nor while it is still in flight; one through the outbox when this
// runner settled it without a report (its lease lost, or disowned at a
// start) and the control plane hands it out again. Nor does one whose row
// the store cannot rule out get a report.
void Broker::handBack(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                      const base::Error& reason) {
  if (auto held = parts_.store->assignment(ctx, assignment.runner_execution_uuid);
      held || !base::is(held.error(), state::sqlite::noRows())) {
    if (held && reportReissued(ctx, *held, assignment)) return;
    logging::logf(logging::Level::Warn, "runner ignores claimed execution %s, which it %s: %s",
                  assignment.runner_execution_uuid,
                  held ? "already holds in phase " + held->Phase : "cannot look up (" + held.error().text() + ")",
                  DiagnosticDetail(reason));
    return;
  }
  logging::logf(logging::Level::Warn, "runner cannot take claimed execution %s, reporting it failed: %s",
                assignment.runner_execution_uuid, DiagnosticDetail(reason));
  auto reported = parts_.control->Complete(ctx, {.runner_instance_uuid = instance_.runner_instance_uuid,
                                                 .runner_execution_uuid = assignment.runner_execution_uuid,
                                                 .workspace_lease_uuid = assignment.workspace_lease_uuid,
                                                 .outcome = "failed",
                                                 .failure_code = diagnosticCode(reason),
                                                 .failure_summary = FailureSummary(reason),
                                                 .control_token = controlToken_});
  if (!reported) {
    logging::logf(logging::Level::Warn, "runner could not report claimed execution %s as not taken: %s",
                  assignment.runner_execution_uuid, DiagnosticDetail(reported.error()));
  }
}

// A settled row with no live completion (none pending or delivered; a
// retired one reached nobody) was never reported: the offer gets its one
// report, failed with the code the row was settled for, under the lease the
// offer carries, recorded through the ledger (held while the store refuses
// it). False when the row has (or may have) one.
bool Broker::reportReissued(const base::Context& ctx, const state::LocalAssignment& row,
                            const runnerprotocol::Assignment& offered) {
  if (!row.TerminalAcknowledged && !isTerminalPhase(row.Phase)) return false;
  const std::string& execution = offered.runner_execution_uuid;
  auto reports = parts_.store->liveCompletionCount(ctx, execution);
  if (!reports || *reports != 0) return false;
  const base::Error ended =
      newDiagnostic(row.LastErrorCode.empty() ? std::string(kInterruptedRunCode) : row.LastErrorCode,
                    "this runner ended the execution without finishing it and cannot take it up again");
  logging::logf(logging::Level::Warn,
                "runner reports execution %s failed: it was handed out again after this runner settled it "
                "(phase %s) without a report: %s",
                execution, row.Phase, DiagnosticDetail(ended));
  auto queued = ledger_->recordOutcome(ctx, execution,
                                       {.Phase = std::string(state::kPhaseFailed),
                                        .CleanupState = row.CleanupState,
                                        .LastErrorCode = diagnosticCode(ended),
                                        .TerminalAcknowledged = row.TerminalAcknowledged},
                                       {.runner_instance_uuid = instance_.runner_instance_uuid,
                                        .runner_execution_uuid = execution,
                                        .workspace_lease_uuid = offered.workspace_lease_uuid,
                                        .outcome = std::string(state::kPhaseFailed),
                                        .head_oid = row.HeadOID,
                                        .failure_code = diagnosticCode(ended),
                                        .failure_summary = FailureSummary(ended)});
  if (!queued) {
    logging::logf(logging::Level::Warn, "runner could not queue the report of execution %s: %s", execution,
                  DiagnosticDetail(queued.error()));
    return true;
  }
  if (auto flushed = FlushOutbox(ctx); !flushed) {
    logging::logf(logging::Level::Warn, "runner report of execution %s queued for later delivery: %s", execution,
                  DiagnosticDetail(flushed.error()));
  }
  return true;
}

// Claims saved before a refusal hold their slots, unprepared, until the
// next start recovers them; the log says which.
base::Result<int64_t> Broker::prepareClaims(const base::Context& ctx,
                                            const std::vector<runnerprotocol::Assignment>& claimed,
                                            const base::Result<>& claiming) {
  if (!claiming) {
    for (const auto& assignment : claimed) {
      logging::logf(logging::Level::Warn, "runner claim left execution %s claimed until the next start",
                    assignment.runner_execution_uuid);
    }
    return base::fail(claiming.error());
  }
  if (ctx.done()) {
    // Stored and left "claimed": the next start prepares them.
    for (const auto& assignment : claimed) {
      logging::logf(logging::Level::Warn, "runner stopped before preparing execution %s; the next start resumes it",
                    assignment.runner_execution_uuid);
    }
    return static_cast<int64_t>(claimed.size());
  }
  TRY(prepareAssignments(ctx, claimed));
  return static_cast<int64_t>(claimed.size());
}

base::Result<> Broker::validateOwnership(const std::string& worktreeUUID,
                                         const runnerprotocol::Assignment& assignment) const {
  if (assignment.organization_uuid != identity_.OrganizationUUID ||
      assignment.runner_group_uuid != parts_.config.RunnerGroupUUID ||
      assignment.runner_instance_uuid != instance_.runner_instance_uuid || assignment.worktree_uuid != worktreeUUID) {
    return base::fail(
        newDiagnostic(kClaimOwnershipMismatch, "claimed assignment ownership does not match this runner"));
  }
  if (assignment.runtime_profile == runnerprotocol::kSandboxProfile && !parts_.sandbox) {
    return base::fail(
        newDiagnostic("sandbox_unavailable", "claimed sandbox-v1 execution but this runner has no sandbox runtime"));
  }
  if (assignment.runtime_profile != runnerprotocol::kSoftwareDevelopmentProfile) return {};
  const auto& profile = assignment.execution_profile;
  if (profile && profile->dependency_mode == "session-prepared") {
    const auto* preparation = dependencies::dependencyPreparation(profile->dependency_kind);
    if (preparation == nullptr) {
      return base::fail(environmentUnavailable("claimed dependency kind is not preparable by this runner"));
    }
    auto found = parts_.hooks.resolveToolchain ? parts_.hooks.resolveToolchain(preparation->requiredExecutable)
                                               : base::lookPath(preparation->requiredExecutable);
    if (!found) {
      return base::fail(
          environmentUnavailable("claimed dependency toolchain is missing from this runner", found.error()));
    }
    return {};
  }
  return validateEnvironment(assignment);
}

// A profile served from the verified runtime environment must name exactly
// what this runner holds.
base::Result<> Broker::validateEnvironment(const runnerprotocol::Assignment& assignment) const {
  const auto& environment = parts_.runtimeEnvironment;
  const auto& profile = assignment.execution_profile;
  const auto& config = parts_.config;
  if (!environment || config.EnvironmentDigest.empty() ||
      (config.DependencyLockDigest.empty() && config.DependencyLockDigests.empty()) || !profile ||
      profile->environment_digest != config.EnvironmentDigest ||
      !supportsDependencyLock(profile->dependency_lock_digest)) {
    return base::fail(environmentUnavailable("claimed execution profile does not match this runner environment"));
  }
  const auto bundle = environment->Bundle(profile->dependency_lock_digest);
  if (!bundle) {
    return base::fail(
        environmentUnavailable("claimed dependency bundle is not present in the verified runner environment"));
  }
  if ((!profile->environment_runtime_manifest_digest.empty() &&
       profile->environment_runtime_manifest_digest != environment->RuntimeManifestDigest()) ||
      (!profile->environment_dependency_bundle_digest.empty() &&
       profile->environment_dependency_bundle_digest != bundle->BundleDigest)) {
    return base::fail(
        environmentUnavailable("claimed environment materialization evidence does not match this runner"));
  }
  return {};
}

bool Broker::supportsDependencyLock(std::string_view digest) const {
  const auto& config = parts_.config;
  if (!config.DependencyLockDigest.empty() && digest == config.DependencyLockDigest) return true;
  return std::binary_search(config.DependencyLockDigests.begin(), config.DependencyLockDigests.end(), digest);
}

base::Result<> Broker::prepareAssignments(const base::Context& ctx,
                                          const std::vector<runnerprotocol::Assignment>& claimed) {
  std::mutex mu;
  std::optional<base::Error> first;
  std::vector<std::thread> tasks;
  tasks.reserve(claimed.size());
  for (const auto& assignment : claimed) {
    tasks.emplace_back([this, &ctx, &mu, &first, assignment] {
      auto prepared = prepareFromPhase(ctx, std::string(state::kPhaseClaimed), assignment);
      if (prepared) return;
      auto reported = reportPrepareFailure(ctx, prepared.error(), assignment);
      std::lock_guard lock(mu);
      if (!reported && !first) first = reported.error();
    });
  }
  for (auto& task : tasks) task.join();
  if (first) return base::fail(*first);
  return {};
}

}  // namespace runner::broker
