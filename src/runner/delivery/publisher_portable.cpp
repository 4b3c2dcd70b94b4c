// Publication from a portable coding artifact: the recovery of a head whose
// local branch is gone, verified at the control plane around the import.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "runner/artifacts/private_root.h"
#include "runner/delivery/publisher.h"
#include "runner/delivery/publisher_outcome.h"
#include "runner/diagnostics.h"
#include "runner/repositories/git_command.h"
#include "runnerprotocol/capabilities.h"

namespace runner::delivery {

namespace {

// Both callers of recoverAndVerify run it under a 90-second budget, so this lease outlasts the
// import and the completion call.
constexpr int64_t kVerificationLeaseSeconds = 120;
constexpr int64_t kUnboundClaimLeaseSeconds = 120;
// Covers the whole adoption, from credential and fetch to import and publish, and stays below the
// 120 seconds of the unbound claim.
constexpr std::chrono::seconds kAdoptionBudget{90};

// Removes the adoption's workspace however the adoption ends.
class WorkspaceRemoval {
 public:
  explicit WorkspaceRemoval(std::string path) : path_(std::move(path)) {}
  // A destructor cannot return the removal's error, so it is dropped; a tree left behind is
  // replaced if the same attempt is adopted again.
  ~WorkspaceRemoval() { (void)artifacts::removePrivateTree(path_); }
  // A copy going out of scope would delete the tree while the original still needed it.
  WorkspaceRemoval(const WorkspaceRemoval&) = delete;
  WorkspaceRemoval& operator=(const WorkspaceRemoval&) = delete;

 private:
  std::string path_;
};

}  // namespace

base::Result<> GitPublisher::enablePortablePublication(
    std::shared_ptr<GitArtifactRecoverer> recoverer,
    controlplane::CodingArtifactVerificationControlPlane* verification) {
  // Both checks come before both assignments, so a refused call leaves portable() as it was. The
  // publisher shares ownership of the recoverer but keeps verification as a bare pointer, which
  // must outlive it.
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
  // The verification is claimed before the import, so an error here leaves the repository
  // untouched. It reuses the attempt's lease UUID, and completion below must name the same
  // verifier and lease.
  const auto claimed = TRY(verification_->ClaimCodingArtifactVerification(ctx, artifact, claim));
  std::string head = TRY(recoverer_->Recover(ctx, repository, attempt));
  // An artifact verified before, for example by a try that later failed at the push, is imported
  // again but not completed twice.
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
  // Not yet compared with the requested head; process and adopt each do that with the returned
  // value.
  return head;
}

interfaces::DeliveryPass GitPublisher::pollUnbound(const base::Context& ctx) {
  // Without the portable setup an unbound attempt could not be rebuilt, so none is claimed and the
  // pass comes back empty.
  if (!portable()) return {};
  auto lease = seams_.newLeaseUUID();
  if (!lease) return {.error = lease.error()};
  // The empty binding key marks this as the claim for attempts that no local binding names. Both
  // capabilities are listed without a test, because portable() was checked above.
  runnerprotocol::GitDeliveryClaimNextInput claim{brokerUUID_,
                                                  *lease,
                                                  kUnboundClaimLeaseSeconds,
                                                  "",
                                                  {std::string(runnerprotocol::capability::kScopedGitCredential), std::string(runnerprotocol::capability::kPortableGitArtifact)},
                                                  ""};
  const auto claimed = claimNext(ctx, std::move(claim));
  if (!claimed) return {.error = claimed.error()};
  if (!claimed->claimed || !claimed->attempt) return {};
  const Attempt& attempt = *claimed->attempt;
  auto repository = store_->repository(ctx, attempt.repository_uuid);
  // Knowing the repository is not enough: an empty key or remote, like a failed lookup, sends the
  // attempt to adopt.
  const bool bound = repository && !repository->DeliveryBindingKey.empty() && !repository->DeliveryRemote.empty();
  auto handled = bound ? process(ctx, *repository, attempt) : adopt(ctx, attempt);
  if (!handled) return {.worked = true, .error = handled.error()};
  return {.worked = true};
}

base::Result<> GitPublisher::adopt(const base::Context& parent, const Attempt& attempt) {
  const auto ctx = base::Context::withTimeout(parent, kAdoptionBudget);
  // issueCredential yields no credential for these attempts. Past this check it returns either a
  // filled optional or an error.
  if (!attempt.binding || attempt.binding->provider == "local") {
    return failWithEvidence(ctx, portableOutcome("adoption_requires_remote_provider"), attempt);
  }
  if (!attempt.artifact || !portable()) {
    return failWithEvidence(ctx, portableOutcome("adoption_requires_portable_artifact"), attempt);
  }
  // The attempt id names the directory: root /p and attempt a1 give /p/publication-a1. Replace
  // lets a later try start afresh where an earlier one left its tree.
  auto made = artifacts::preparePrivateRoot(registry_->publicationRoot() + "/publication-" + attempt.attempt_uuid,
                                            artifacts::ExistingRoot::Replace);
  if (!made) {
    // Workspace trouble goes back to the poll only; unlike the failures around it, it is not
    // reported through FailGitDelivery.
    return base::fail(newDiagnostic("publication_workspace_unavailable", "a publication workspace could not be created",
                                    made.error()));
  }
  const std::string workspace = *made;
  // Declared before git first runs in the workspace, so every return below removes the tree, and
  // the last one does so only after publish has finished.
  const WorkspaceRemoval removal(workspace);
  if (auto init = repositories::runGit(ctx, workspace, {"init", "--quiet"}); !init) {
    return base::fail(newDiagnostic("publication_workspace_unavailable",
                                    "a publication workspace could not be initialised", init.error()));
  }
  // Used for the fetch only, since publish asks for its own. On failure issueCredential has
  // already made its report, so the error just passes through.
  const auto credential = TRY(issueCredential(ctx, attempt));
  // The artifact was cut against base_oid and the new repository is empty, so the base commit has
  // to be fetched before the import.
  if (!transport_->FetchExact(ctx, workspace, "origin", attempt.artifact->base_oid,
                              credential ? &*credential : nullptr)) {
    return failWithEvidence(ctx, portableOutcome("artifact_base_unavailable"), attempt);
  }
  auto head = recoverAndVerify(ctx, workspace, attempt);
  if (!head) return failWithEvidence(ctx, portableOutcome("portable_artifact_recovery_failed"), attempt);
  if (!base::equalFoldASCII(*head, attempt.requested_head_oid)) {
    // This row's reason speaks of the adopted artifact; the table in publisher.cpp has a different
    // row under the same code.
    return failWithEvidence(ctx, portableOutcome("local_head_changed"), attempt);
  }
  return publish(ctx, workspace, "origin", attempt);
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
  // As in publisher.cpp, the codes are literals, so only a forgotten row leads here.
  std::abort();
}

}  // namespace runner::delivery
