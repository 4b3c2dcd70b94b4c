/*
 * Drives one step of artifact deletion: claim a due artifact under a lease, have its stored bytes
 * purged, then report the outcome to the control plane. BindWorkerUUID must succeed first, because
 * PollOnce refuses to run while the stored worker UUID is not a safe identifier. The worker UUID
 * and the lease made for the poll go with the claim, the purge and either report, so they have to
 * stay the same throughout one poll.
 */
#include "runner/artifacts/janitor.h"

#include "runner/artifacts/artifact_checks.h"
#include "runner/executor_identity.h"
#include "runner/diagnostics.h"

namespace runner::artifacts {

CodingArtifactJanitor::CodingArtifactJanitor(std::shared_ptr<controlplane::CodingArtifactDeletionControlPlane> control,
                                             std::shared_ptr<CodingArtifactPurger> purger)
    : control_(std::move(control)), purger_(std::move(purger)) {}

base::Result<> CodingArtifactJanitor::BindWorkerUUID(const std::string& instanceUUID) {
  if (!isSafeOpaqueIdentifier(instanceUUID)) return base::fail("coding artifact janitor worker UUID is invalid");
  workerUUID_ = instanceUUID;
  return {};
}

base::Result<bool> CodingArtifactJanitor::PollOnce(const base::Context& ctx) {
  if (!control_ || !purger_ || !isSafeOpaqueIdentifier(workerUUID_)) {
    return base::fail("coding artifact janitor is not bound");
  }
  const std::string lease = TRY(runner::randomUUID());
  const runnerprotocol::CodingArtifactDeletionClaimInput claim{workerUUID_, lease, kDeletionLeaseSeconds, ""};
  const auto claimed = TRY(control_->ClaimCodingArtifactDeletion(ctx, claim));
  // Both the flag and the artifact are needed before the dereference below; an answer lacking
  // either counts as nothing to do, not as an error.
  if (!claimed.claimed || !claimed.artifact) return false;
  const runnerprotocol::CodingArtifact& artifact = *claimed.artifact;

  auto purged = purger_->Purge(ctx, artifact, workerUUID_, lease);
  if (!purged) {
    // Only the diagnostic code of the purge error goes to the control plane; the full error stays
    // in the diagnostic returned here.
    const runnerprotocol::CodingArtifactDeletionFailInput failure{
        artifact.artifact_uuid, workerUUID_, lease, true,
        "trusted storage purge failed (" + diagnosticCode(purged.error()) + ")"};
    auto recorded = control_->FailCodingArtifactDeletion(ctx, failure);
    if (!recorded) {
      return base::fail(newDiagnostic("coding_artifact_purge_failure_unrecorded",
                                      "artifact purge and failure recording both failed",
                                      base::Error::wrap(purged.error().text() + "\n" + recorded.error().text(),
                                                        {purged.error(), recorded.error()})));
    }
    return base::fail(newDiagnostic("coding_artifact_purge_failed",
                                    "artifact purge failed and was released for bounded retry", purged.error()));
  }
  const runnerprotocol::CodingArtifactDeletionCompleteInput complete{artifact.artifact_uuid, workerUUID_, lease,
                                                                     purged->DeletedObjectCount, purged->DeletedBytes};
  // The bytes are gone by now, so a failure here is not reported through
  // FailCodingArtifactDeletion; it only comes back as its own coded error.
  if (auto done = control_->CompleteCodingArtifactDeletion(ctx, complete); !done) {
    return base::fail(newDiagnostic("coding_artifact_deletion_completion_deferred",
                                    "artifact bytes were purged but completion was deferred", done.error()));
  }
  return true;
}

}  // namespace runner::artifacts
