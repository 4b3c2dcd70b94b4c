// Finalisation: the final Git observation, "verifying", the command
// evidence of a coding run checked against the final head, the coding
// artifact, the required integration tests and the completion; retried
// within a fixed budget while the failures are no verdict on the work.
#include "base/format.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/broker/pipeline.h"
#include "runner/diagnostics.h"
#include "runner/state/store_retry.h"
#include "runnerprotocol/text.h"

namespace runner::broker {

namespace {

using logging::Level;

// Opens each form of the evidence summary, so the message reads the same whether command IDs, an
// error text or nothing follows.
constexpr std::string_view kEvidencePrefix =
    "required repository commands have no passing evidence on the exact final Git head";
// Limits the cause alone; the fixed opening words and the stage name come on top of it.
constexpr size_t kCaptureCauseBytes = 200;

// Gives the validation failures of a coding run one shared code. The cause stays empty where a
// plain state check failed, such as a dirty worktree or an absent profile.
base::Error validationIncomplete(std::string_view summary, std::optional<base::Error> cause = std::nullopt) {
  return newDiagnostic("repository_validation_incomplete", summary, std::move(cause));
}

}  // namespace

// Picks the most specific text available: the commands with gaps first, then the validation error,
// then the bare prefix. Gaps "build" and "test" give the prefix followed by ": build, test".
std::string requiredCommandEvidenceSummary(const std::vector<std::string>& enforcedIDs, std::string_view finalHead,
                                           const std::vector<runnerprotocol::CommandEvidence>& evidence,
                                           const runnerprotocol::RepositoryExecutionProfile& profile,
                                           const std::optional<base::Error>& validationError) {
  const auto gaps = profile.CommandEvidenceGaps(finalHead, evidence, enforcedIDs);
  if (!gaps.empty()) {
    std::string joined;
    for (const auto& gap : gaps) joined += (joined.empty() ? "" : ", ") + gap;
    return std::string(kEvidencePrefix) + ": " + joined;
  }
  // Reached when validation failed although no single command shows a gap, so the error's own text
  // is the only detail left.
  if (validationError) return std::string(kEvidencePrefix) + ": " + validationError->text();
  return std::string(kEvidencePrefix);
}

// Walks the whole tree of causes with an explicit stack. It is true only when a node staged
// "reserve" has a direct cause with the expected words; the same words under another stage, or
// deeper below the reserve node, do not count.
bool isUnacknowledgedHeadRefusal(const base::Error& err) {
  // Any capture failure of the chain may carry the stage.
  std::vector<const base::Error*> pending{&err};
  while (!pending.empty()) {
    const base::Error* node = pending.back();
    pending.pop_back();
    if (const auto* stage = node->payload<interfaces::CaptureStage>(); stage != nullptr && stage->Stage == "reserve") {
      for (const auto& cause : node->causes()) {
        // The wording's case is not fixed by the capturer's contract, so the text is lowered
        // before the search; "Clean latest acknowledged" matches too.
        if (base::toLowerASCII(cause.text()).find("clean latest acknowledged") != std::string::npos) return true;
      }
    }
    for (const auto& cause : node->causes()) pending.push_back(&cause);
  }
  return false;
}

// Builds "portable coding result could not be captured: <stage>: <cause>". An error without a
// stage is shown as "unknown" with its full text as the cause.
std::string codingArtifactCaptureSummary(const base::Error& err) {
  const auto* stage = base::find<interfaces::CaptureStage>(err);
  std::string cause = err.text();
  // The cause is the staged error's own cause when there is one.
  std::vector<const base::Error*> pending{&err};
  while (!pending.empty() && stage != nullptr) {
    const base::Error* node = pending.back();
    pending.pop_back();
    // A staged node without causes is passed over and the search goes on; if none qualifies, the
    // cause remains the text of the whole error.
    if (node->payload<interfaces::CaptureStage>() != nullptr && !node->causes().empty()) {
      cause = node->causes().front().text();
      break;
    }
    for (const auto& c : node->causes()) pending.push_back(&c);
  }
  // Redaction comes before the cut: cutting first could split a sensitive value so that redaction
  // no longer recognises it. The cut keeps to a character boundary, so the text may end slightly
  // below the limit.
  return "portable coding result could not be captured: " + (stage ? stage->Stage : std::string("unknown")) + ": " +
         std::string(base::cutAtCharBoundary(RedactDiagnostic(cause), kCaptureCauseBytes));
}

// Each attempt runs finalizeRuntime again from its first step, so every step there must tolerate
// repetition. The snapshot's head is also the one reported if the budget runs out.
base::Result<> Broker::finalizeRuntimeBounded(const base::Context& ctx, const std::string& stopReason,
                                              const runnerprotocol::Assignment& assignment,
                                              const interfaces::WorktreeSnapshot& snapshot) {
  return retryFinalize(
      ctx, snapshot.HeadOID, [&] { return finalizeRuntime(ctx, stopReason, assignment, snapshot); }, assignment);
}

// Errors passed on by TRY go back to the retry loop as they are, while verdicts on the work go
// through fail. The completion is recorded last, after evidence, artifact and integration tests
// have all passed.
base::Result<> Broker::finalizeRuntime(const base::Context& ctx, const std::string& stopReason,
                                       const runnerprotocol::Assignment& assignment,
                                       const interfaces::WorktreeSnapshot& snapshot) {
  const std::string& execution = assignment.runner_execution_uuid;
  // The count keeps repeated attempts from piling up observations: with one stored, another is
  // queued; with two or more, the step is skipped.
  if (TRY(parts_.store->observationCount(ctx, execution)) < 2) {
    TRY(queueObservation(ctx, assignment, snapshot,
                         headContainsBase(ctx, snapshot.Path, assignment.base_oid, snapshot.HeadOID)));
  }
  // The ledger moves to verifying before the heartbeat announces that phase, so the local record
  // is not behind what is sent out.
  TRY(ledger_->move(ctx, execution,
                    {.Phase = std::string(state::kPhaseVerifying),
                     .WorktreePath = snapshot.Path,
                     .HeadOID = snapshot.HeadOID,
                     .CleanupState = std::string(state::kCleanupRetained)}));
  TRY(sendExecutionHeartbeat(ctx, state::kPhaseVerifying, assignment, snapshot.HeadOID));

  // Other runtime profiles skip the evidence check and the capture, and complete with an empty
  // evidence list.
  const bool coding = assignment.runtime_profile == kSoftwareDevelopmentProfile;
  std::vector<runnerprotocol::CommandEvidence> evidence;
  if (coding) {
    TRY(checkCommandEvidence(ctx, stopReason, assignment, snapshot));
    evidence = TRY(parts_.store->assignment(ctx, execution)).ValidationEvidence;
  }

  std::optional<runnerprotocol::CodingArtifact> artifact;
  // A head equal to the base has no work to capture, and Capture requires the two to differ. The
  // comparison ignores case because hexadecimal object IDs may differ in case alone: "AB12" and
  // "ab12" are the same commit.
  if (parts_.artifacts && coding && !base::equalFoldASCII(snapshot.HeadOID, assignment.base_oid)) {
    auto captured = captureAcknowledgedArtifact(ctx, assignment, snapshot);
    if (!captured) {
      return fail(ctx, snapshot.HeadOID,
                  newDiagnostic("coding_artifact_capture_failed", codingArtifactCaptureSummary(captured.error()),
                                captured.error()),
                  assignment);
    }
    artifact = std::move(*captured);
  }
  if (auto tested = runRequiredIntegrationTests(ctx, artifact, assignment, snapshot); !tested) {
    // A lease lost during the wait is no verdict on the work: the bounded
    // retry drops the assignment as it does at every other step.
    if (diagnosticCode(tested.error()) == "control_plane_unavailable" || executionLeaseLost(tested.error())) {
      // Returned unchanged so that the retry loop can recognise the error; going through fail
      // would turn it into an outcome of the execution.
      return tested;
    }
    return fail(ctx, snapshot.HeadOID, tested.error(), assignment);
  }

  // The ledger change and the completion message are handed over in one call with the same phase
  // and head, so the two agree.
  TRY(recordOutcome(ctx, execution,
                    {.Phase = std::string(state::kPhaseCompleted),
                     .HeadOID = snapshot.HeadOID,
                     .CleanupState = std::string(state::kCleanupRetained)},
                    {.runner_instance_uuid = instance_.runner_instance_uuid,
                     .runner_execution_uuid = execution,
                     .workspace_lease_uuid = assignment.workspace_lease_uuid,
                     .outcome = std::string(state::kPhaseCompleted),
                     .head_oid = snapshot.HeadOID,
                     .validation_evidence = std::move(evidence)}));
  // The completion is durable now; the outbox delivers it when it can.
  if (auto flushed = FlushOutbox(ctx); !flushed) {
    // A failed flush is only logged. Returning it would make a finished execution look like a
    // failed attempt to the retry loop.
    logging::logf(Level::Warn, "runner completion queued for later delivery (execution=%s): %s", execution,
                  DiagnosticDetail(flushed.error()));
  }
  return {};
}

// The checks of a coding run's final state; a failure is reported here.
base::Result<> Broker::checkCommandEvidence(const base::Context& ctx, const std::string& stopReason,
                                            const runnerprotocol::Assignment& assignment,
                                            const interfaces::WorktreeSnapshot& snapshot) {
  const auto row = TRY(parts_.store->assignment(ctx, assignment.runner_execution_uuid));
  const std::string& head = snapshot.HeadOID;
  // Tested before the general dirty case, which would otherwise hide the exhausted step budget
  // behind an ordinary validation failure. A clean worktree goes on to the evidence check even
  // when the budget ran out.
  if (snapshot.Dirty && stopReason == kStepBudgetExhausted) {
    return fail(ctx, head, newDiagnostic(std::string(kStepBudgetExhausted), kStepBudgetExhaustedSummary), assignment);
  }
  // Evidence is tied to a commit, and uncommitted changes are not part of the head it names.
  if (snapshot.Dirty) {
    return fail(ctx, head,
                validationIncomplete("required repository validation cannot complete on a dirty Git worktree"),
                assignment);
  }
  // Must precede the dereference below; without a profile there is nothing to judge the evidence
  // against.
  if (!assignment.execution_profile) {
    return fail(ctx, head, validationIncomplete("required repository execution profile is unavailable"), assignment);
  }
  const auto& profile = *assignment.execution_profile;
  const auto enforced = assignment.EnforcedCommandIDs();
  // The validation error is used twice: as a fallback for the summary's text and as the cause of
  // the reported failure.
  if (auto valid = profile.ValidateCommandEvidence(head, row.ValidationEvidence, enforced); !valid) {
    const std::string summary =
        requiredCommandEvidenceSummary(enforced, head, row.ValidationEvidence, profile, valid.error());
    return fail(ctx, head, validationIncomplete(summary, valid.error()), assignment);
  }
  return {};
}

// Runs the step until it succeeds, meets an error that must not be retried, or uses up the budget.
// The code after the loop then tells a lost lease, an exhausted budget and other errors apart,
// since each ends differently.
base::Result<> Broker::retryFinalize(const base::Context& ctx, const std::string& exhaustionHead,
                                     const std::function<base::Result<>()>& step,
                                     const runnerprotocol::Assignment& assignment) {
  const std::string& execution = assignment.runner_execution_uuid;
  // Set inside the retry predicate and read after the loop, which is how the reason for stopping
  // gets out of it.
  std::optional<base::Error> lost;
  auto end = state::retryWithin(
      ctx, *parts_.time,
      {.delay = kFinalizeRetryDelay, .maxDelay = kFinalizeRetryMaxDelay, .budget = kFinalizeRetryBudget}, step,
      {.retryable =
           [&](const base::Error& err) {
             if (executionLeaseLost(err)) {
               lost = err;
               return false;
             }
             // A held outcome is decided: the claim tick stores it.
             return ledger_->mayAct(execution) && !assignmentSettled(ctx, execution);
           },
       .deferred =
           [&](const base::Error& err, base::Duration delay) {
             logging::logf(Level::Warn, "runner finalize deferred, retrying in %s (execution=%s): %s",
                           base::formatDuration(delay), execution, DiagnosticDetail(err));
           },
       .whileWaiting = [&]() -> std::function<void()> {
         // No keep-alive is started during recovery; the empty function stands in for the one
         // keepInstanceAlive returns.
         if (recovering_) return [] {};
         return keepInstanceAlive(ctx);
       }});
  if (end.result) return {};
  if (lost) {
    // If dropping the assignment fails, that error is returned in place of the lease loss.
    TRY(dropLostAssignment(ctx, execution, *lost));
    return end.result;
  }
  if (end.exhausted) {
    // The last attempt's error is kept as the cause, so the reason for the retries is not lost
    // behind the general code.
    return fail(ctx, exhaustionHead,
                newDiagnostic("finalize_retry_exhausted",
                              "runner could not finalize the execution within its retry budget", end.result.error()),
                assignment);
  }
  // Errors that were neither a lost lease nor exhaustion, such as one met after the assignment was
  // settled, go to the caller without a new report.
  return end.result;
}

// A row that cannot be read counts as unsettled, so a store failure by itself does not stop the
// retries. Either an acknowledged terminal state or a terminal phase is enough.
bool Broker::assignmentSettled(const base::Context& ctx, const std::string& executionUUID) {
  auto row = parts_.store->assignment(ctx, executionUUID);
  if (!row) return false;
  return row->TerminalAcknowledged || isTerminalPhase(row->Phase);
}

// Tries the capture at most twice, with a flush before each, because the head may still await
// acknowledgement through messages in the outbox. The second result is returned whatever it is.
base::Result<runnerprotocol::CodingArtifact> Broker::captureAcknowledgedArtifact(
    const base::Context& ctx, const runnerprotocol::Assignment& assignment,
    const interfaces::WorktreeSnapshot& snapshot) {
  flushForCapture(ctx, assignment.runner_execution_uuid);
  auto captured = parts_.artifacts->Capture(ctx, assignment, snapshot);
  // Success and every other kind of failure leave here; only the refusal that a flush can cure
  // earns the second try.
  if (captured || !isUnacknowledgedHeadRefusal(captured.error())) return captured;
  logging::logf(Level::Warn,
                "coding artifact reserve refused until the head is acknowledged; flushing and retrying once "
                "(execution=%s head=%s)",
                assignment.runner_execution_uuid, snapshot.HeadOID);
  flushForCapture(ctx, assignment.runner_execution_uuid);
  return parts_.artifacts->Capture(ctx, assignment, snapshot);
}

// Best effort: a failed flush is logged and the capture goes ahead, its own result deciding. The
// timeout keeps a slow flush from holding up finalisation.
void Broker::flushForCapture(const base::Context& ctx, const std::string& executionUUID) {
  const auto bounded = parts_.time->withTimeout(ctx, kCaptureFlushTimeout);
  if (auto flushed = FlushOutbox(bounded); !flushed) {
    logging::logf(Level::Warn, "outbox flush before coding artifact capture failed (execution=%s): %s", executionUUID,
                  DiagnosticDetail(flushed.error()));
  }
}

// Without an integration-test runner, a profile that requires tests cannot
// pass: its tests would never run.
base::Result<> Broker::runRequiredIntegrationTests(const base::Context& ctx,
                                                   const std::optional<runnerprotocol::CodingArtifact>& artifact,
                                                   const runnerprotocol::Assignment& assignment,
                                                   const interfaces::WorktreeSnapshot& snapshot) {
  // A configured hook decides alone, even for a profile without tests; the check below applies
  // only when there is none.
  if (parts_.hooks.runIntegrationTests) {
    // Holds plain pointers owned by parts_ and a heartbeat that captures this broker, so it must
    // not outlive either.
    const interfaces::IntegrationTestRun run{
        .Snapshotter = parts_.integrationSnapshots.get(),
        .Control = parts_.integrationControl.get(),
        .RunnerInstanceUUID = instance_.runner_instance_uuid,
        .ControlToken = controlToken_,
        .Heartbeat =
            [this](const base::Context& c, const runnerprotocol::Assignment& a, const std::string& head) {
              return sendExecutionHeartbeat(c, state::kPhaseVerifying, a, head);
            },
        .Time = parts_.time};
    return parts_.hooks.runIntegrationTests(ctx, run, artifact, assignment, snapshot);
  }
  const auto& profile = assignment.execution_profile;
  // An absent profile, an absent test list and an empty one all mean that nothing is required, and
  // the step passes.
  if (profile && profile->integration_tests && !profile->integration_tests->empty()) {
    return base::fail(
        newDiagnostic("integration_test_worker_unavailable", "required integration tests cannot run on this runner"));
  }
  return {};
}

}  // namespace runner::broker
