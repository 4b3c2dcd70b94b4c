// Publication from a portable coding artifact: the recovery of a head whose
// local branch is gone, verified at the control plane around the import.
#include <cstdlib>

#include "runner/delivery/publisher.h"
#include "runner/delivery/publisher_outcome.h"

namespace runner::delivery {

namespace {

constexpr int64_t kVerificationLeaseSeconds = 120;

}  // namespace

base::Result<> GitPublisher::enablePortablePublication(
    std::shared_ptr<GitArtifactRecoverer> recoverer,
    controlplane::CodingArtifactVerificationControlPlane* verification) {
  if (!recoverer) return base::fail("git artifact recoverer is required");
  if (verification == nullptr) return base::fail("git artifact verification control plane is required");
  recoverer_ = std::move(recoverer);
  verification_ = verification;
  return {};
}

base::Result<std::string> GitPublisher::recoverAndVerify(const base::Context& ctx, const std::string& repository,
                                                         const Attempt& attempt) {
  if (!attempt.artifact || !portable()) return base::fail("portable Git artifact verification is unavailable");
  const runnerprotocol::CodingArtifact& artifact = *attempt.artifact;
  const runnerprotocol::CodingArtifactVerificationClaimInput claim{artifact.artifact_uuid, instanceUUID_,
                                                                   attempt.lease_uuid, kVerificationLeaseSeconds};
  const auto claimed = TRY(verification_->ClaimCodingArtifactVerification(ctx, artifact, claim));
  std::string head = TRY(recoverer_->Recover(ctx, repository, attempt));
  if (claimed.state != "verified") {
    runnerprotocol::CodingArtifactVerificationCompleteInput complete;
    complete.artifact_uuid = artifact.artifact_uuid;
    complete.verifier_uuid = instanceUUID_;
    complete.lease_uuid = attempt.lease_uuid;
    complete.manifest_sha256 = artifact.manifest_sha256;
    complete.artifact_sha256 = artifact.artifact_sha256;
    complete.size_bytes = artifact.size_bytes;
    complete.object_count = artifact.object_count;
    complete.uncompressed_bytes = artifact.uncompressed_bytes;
    complete.object_format = artifact.object_format;
    complete.base_oid = artifact.base_oid;
    complete.head_oid = artifact.head_oid;
    TRY(verification_->CompleteCodingArtifactVerification(ctx, claimed, complete));
  }
  return head;
}

const GitPublisher::Outcome& GitPublisher::portableOutcome(std::string_view code) {
  static const Outcome kOutcomes[] = {
      {"adoption_requires_remote_provider", "policy", false, "platform",
       "Publish this attempt from the runner that owns the repository.",
       "a local-provider publication requires its own runner's worktree"},
      {"adoption_requires_portable_artifact", "environment", true, "platform",
       "Publish from the runner that owns the worktree, or capture a portable artifact.",
       "this attempt has no portable artifact to adopt"},
      {"artifact_base_unavailable", "environment", true, "platform",
       "Confirm the destination repository still holds the delivery base, then retry.",
       "the base commit this artifact was cut against could not be fetched"},
      {"portable_artifact_recovery_failed", "environment", true, "platform",
       "Reconcile artifact storage and trusted import, then retry.",
       "the portable Git artifact could not be recovered"},
      {"local_head_changed", "code", true, "actor",
       "Observe the new exact head and submit a replacement publication request.",
       "the adopted portable artifact is not the requested exact head"},
  };
  for (const auto& row : kOutcomes) {
    if (row.code == code) return row;
  }
  std::abort();
}

}  // namespace runner::delivery
