/*
 * Declares worker requests to the control plane as compile-time rows, then exposes them through
 * thin WorkerOperations methods. A method picks its row, passes the input to run, and returns the
 * checked answer, or, for artifact steps, the artifact taken out of it by artifactOf. Some
 * artifact steps also take the artifact returned by an earlier step, so the caller must carry that
 * answer forward for the new one to be compared with it. The rows hold no mutable state: their
 * checks are captureless lambdas or validateInput, and a check that depends on time reads the
 * clock when it is called.
 */
#include "runner/controlplane/workers.h"

#include "base/timefmt.h"
#include "runner/controlplane/adapter.h"
#include "runner/controlplane/operation.h"
#include "runner/diagnostics.h"

namespace runner::controlplane {
namespace {

namespace rp = runnerprotocol;

// ---- Git delivery ----

constexpr Operation<rp::GitDeliveryClaimNextInput, rp::GitDeliveryClaimNextOutput> kClaimGitDelivery{
    .workflow = "ticket.git-delivery.claim-next",
    .checkInput = validateInput,
    .checkAnswer = [](const auto& out, const auto&) { return refusedBy(out.Validate(base::now())); },
    .mismatch = {"git_delivery_claim_contract_mismatch", "Git delivery claim failed protocol validation"},
};
// Naming just the workflow leaves both check pointers null and Answer void. The input goes out
// without a check from this row, and the caller learns success or failure but gets no record back.
constexpr Operation<rp::GitDeliveryPushRecordInput> kRecordGitPush{.workflow = "ticket.git-delivery.push-record"};
// Like the push record, this has no input check, so the caller is responsible for filling the
// input correctly before calling ConfirmGitDelivery.
constexpr Operation<rp::GitDeliveryConfirmInput> kConfirmGitDelivery{.workflow = "ticket.git-delivery.publish-confirm"};
// Answer is void here too, so FailGitDelivery returns a bare base::Result<>.
constexpr Operation<rp::GitDeliveryFailInput> kFailGitDelivery{.workflow = "ticket.git-delivery.fail"};
constexpr Operation<rp::GitDeliveryCredentialLeaseInput, rp::GitDeliveryCredential> kIssueGitCredential{
    .workflow = "github.git.credential-lease",
    .checkInput = [](const rp::GitDeliveryCredentialLeaseInput& input) -> base::Result<> {
      // Runs first so that a malformed input is reported with the validator's own error. The row
      // names no `invalid` code, so that error reaches the caller as it is.
      TRY(input.Validate());
      // The provider picks the "github." workflow family; Validate already
      // refuses others, and this keeps any other from ever choosing a workflow.
      if (input.provider != "github") {
        // This failure carries its own diagnostic code, which is why the row can leave `invalid`
        // empty. Naming a code there would put this failure and those from Validate under that one
        // code and lose the distinction.
        return base::fail(
            newDiagnostic("git_credential_provider_unsupported", "trusted Git credential provider is unsupported"));
      }
      // An empty result means the input passed. The row has no checkAnswer, so nothing in it
      // compares the returned credential with this input.
      return {};
    },
};

// ---- Coding artifacts ----

// A step that answers with the artifact; Frozen is the artifact as the
// previous step's answer left it, when the step needs it.
template <class In, class... Frozen>
using ArtifactStep = Operation<In, rp::CodingArtifactMutationOutput, Frozen...>;

// The answer's artifact once the step's check has passed (which requires one).
base::Result<rp::CodingArtifact> artifactOf(base::Result<rp::CodingArtifactMutationOutput> answer) {
  // A failed call leaves here with its error unchanged, before the artifact is touched. The coded
  // mismatch from a row therefore reaches the caller just as run produced it.
  auto out = TRY(std::move(answer));
  // The artifact is dereferenced without a test at this point, so a row whose result goes through
  // artifactOf needs a checkAnswer that refuses an answer without an artifact. Leaving checkAnswer
  // null in such a row would let an empty one get this far. The move hands the artifact over
  // instead of copying it out of the local record.
  return *std::move(out.artifact);
}

// Validate takes the current time for this input, so validateInput, which calls it with no
// arguments, does not fit. The clock is read separately in the two checks: the input is judged by
// the time before sending and the answer by the time after it came back. No earlier artifact
// exists to compare with, so the Frozen pack is empty.
constexpr ArtifactStep<rp::CodingArtifactReserveInput> kReserveCodingArtifact{
    .workflow = "ticket.coding-artifact.reserve",
    .checkInput = [](const auto& in) { return in.Validate(base::now()); },
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.ValidateReserve(in, base::now())); },
    .mismatch = {"coding_artifact_reserve_contract_mismatch", "reserved coding artifact failed protocol validation"},
};
// Naming CodingArtifact as Frozen adds a third parameter to checkAnswer and a second to
// checkInput. validateInput still fits, because its trailing pack accepts the artifact and ignores
// it.
constexpr ArtifactStep<rp::CodingArtifactPrepareInput, rp::CodingArtifact> kPrepareCodingArtifact{
    .workflow = "ticket.coding-artifact.prepare",
    .checkInput = validateInput,
    .checkAnswer =
        [](const auto& out, const auto& in, const auto& frozen) {
          // The answer is held against both the request and the earlier artifact. Passing a stale
          // artifact as frozen can therefore make a correct answer fail as a mismatch.
          return refusedBy(out.ValidatePrepared(in, frozen));
        },
    .mismatch = {"coding_artifact_prepare_contract_mismatch", "prepared coding artifact failed protocol validation"},
};
// StartCodingArtifactUpload builds this input from the frozen artifact's uuid alone. The answer
// check can leave the input unnamed, since the frozen artifact already holds that uuid.
constexpr ArtifactStep<rp::CodingArtifactUploadStartInput, rp::CodingArtifact> kStartCodingArtifactUpload{
    .workflow = "ticket.coding-artifact.upload-start",
    .checkInput = validateInput,
    .checkAnswer =
        [](const auto& out, const auto&, const auto& frozen) {
          // Compares the answer with the artifact as it stood before the upload began. No clock is
          // passed, so the verdict does not depend on when the answer arrives.
          return refusedBy(out.ValidateUploading(frozen));
        },
    .mismatch = {"coding_artifact_upload_contract_mismatch", "uploading coding artifact failed protocol validation"},
};
// The artifact uuid in this input is copied from frozen by MarkCodingArtifactAvailable, so the two
// cannot disagree and no identity check is needed, unlike in the verification rows below.
constexpr ArtifactStep<rp::CodingArtifactAvailableInput, rp::CodingArtifact> kMarkCodingArtifactAvailable{
    .workflow = "ticket.coding-artifact.available",
    .checkInput = validateInput,
    .checkAnswer =
        [](const auto& out, const auto& in, const auto& frozen) {
          // The storage object uuid is passed on its own because it is the one fact in the input
          // that the frozen artifact does not supply.
          return refusedBy(out.ValidateAvailable(frozen, in.storage_object_uuid));
        },
    .mismatch = {"coding_artifact_available_contract_mismatch", "available coding artifact failed protocol validation"},
};
// Here the caller supplies the input and the frozen artifact separately, so they could name
// different artifacts. The input check therefore uses both, where validateInput would look at the
// input alone.
constexpr ArtifactStep<rp::CodingArtifactVerificationClaimInput, rp::CodingArtifact> kClaimCodingArtifactVerification{
    .workflow = "ticket.coding-artifact.verification-claim",
    .checkInput = [](const auto& in, const auto& frozen) -> base::Result<> {
      // The input's own rules come first, so a malformed uuid is reported by its validator and not
      // as a disagreement with the frozen artifact.
      TRY(in.Validate());
      // Stops a claim for one artifact from being judged against another. With a frozen artifact A
      // and an input naming B, the check fails before the workflow is started, so no verification
      // of B is claimed by mistake.
      if (in.artifact_uuid != frozen.artifact_uuid) {
        // The row sets no `invalid` code, so this message is returned as it stands, not under the
        // contract mismatch code, which is kept for bad answers.
        return base::fail("coding artifact verification claim identity is invalid");
      }
      return {};
    },
    .checkAnswer =
        [](const auto& out, const auto& in, const auto& frozen) {
          // The frozen artifact goes before the input here, the reverse of ValidatePrepared. The
          // time is needed because the answer carries a lease, which has to be judged at the
          // moment of receipt.
          return refusedBy(out.ValidateVerifying(frozen, in, base::now()));
        },
    .mismatch = {"coding_artifact_verification_claim_contract_mismatch",
                 "coding artifact verification lease failed protocol validation"},
};
// Completion takes the same separately supplied pair as the claim, so its input check repeats the
// identity comparison. The frozen artifact is the one the claim returned, not the one from before
// it.
constexpr ArtifactStep<rp::CodingArtifactVerificationCompleteInput, rp::CodingArtifact>
    kCompleteCodingArtifactVerification{
        .workflow = "ticket.coding-artifact.verification-complete",
        .checkInput = [](const auto& in, const auto& frozen) -> base::Result<> {
          // As in the claim, a failure here ends the check before the uuids are compared.
          TRY(in.Validate());
          if (in.artifact_uuid != frozen.artifact_uuid) {
            return base::fail("coding artifact verification completion identity is invalid");
          }
          return {};
        },
        .checkAnswer =
            [](const auto& out, const auto& in, const auto& frozen) {
              // The result is compared with the artifact held during verification and with the
              // completion that was sent. Unlike the claim's check, it takes no time.
              return refusedBy(out.ValidateVerified(frozen, in));
            },
        .mismatch = {"coding_artifact_verification_complete_contract_mismatch",
                     "coding artifact verification result failed protocol validation"},
    };
// This is a plain Operation and not an ArtifactStep because its answer has an output record of its
// own. ClaimCodingArtifactDeletion returns that whole record, so artifactOf must not be applied to
// it.
constexpr Operation<rp::CodingArtifactDeletionClaimInput, rp::CodingArtifactDeletionClaimOutput>
    kClaimCodingArtifactDeletion{
        .workflow = "ticket.coding-artifact.deletion-claim",
        .checkInput = validateInput,
        .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.Validate(in, base::now())); },
        .mismatch = {"coding_artifact_deletion_claim_contract_mismatch",
                     "coding artifact deletion lease failed protocol validation"},
    };
// No frozen artifact is passed, so the answer can be checked just against the completion input and
// the current time. What the check needs to recognise the right artifact has to be in that input.
constexpr ArtifactStep<rp::CodingArtifactDeletionCompleteInput> kCompleteCodingArtifactDeletion{
    .workflow = "ticket.coding-artifact.deletion-complete",
    .checkInput = validateInput,
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.ValidateDeleted(in, base::now())); },
    .mismatch = {"coding_artifact_deletion_complete_contract_mismatch",
                 "coding artifact deletion evidence failed protocol validation"},
};
// Reporting a failed deletion still yields an artifact, so this stays an ArtifactStep. Its answer
// is checked against the input alone, with no time involved.
constexpr ArtifactStep<rp::CodingArtifactDeletionFailInput> kFailCodingArtifactDeletion{
    .workflow = "ticket.coding-artifact.deletion-fail",
    .checkInput = validateInput,
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.ValidateDeletionFailed(in)); },
    .mismatch = {"coding_artifact_deletion_fail_contract_mismatch",
                 "coding artifact deletion failure failed protocol validation"},
};

// ---- Delivery clean-up (strict answers; a bad request is coded, so the
// janitor can report it like any other failure) ----

constexpr Operation<rp::DeliveryCleanupClaimNextInput, rp::DeliveryCleanupClaimNextOutput> kClaimDeliveryCleanup{
    .workflow = "ticket.software-delivery.cleanup-claim-next",
    .checkInput = validateInput,
    .invalid = {"delivery_cleanup_claim_invalid", "delivery cleanup claim failed protocol validation"},
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.Validate(in)); },
    .mismatch = {"delivery_cleanup_claim_contract_mismatch",
                 "delivery cleanup claim response failed protocol validation"},
    .decoding = Decoding::Strict,
};
// Naming `invalid` means a refused input comes back under delivery_cleanup_completion_invalid,
// while a refused answer comes back under delivery_cleanup_completion_contract_mismatch. The
// caller can thus tell a request stopped before sending from one whose workflow may already have
// taken effect.
constexpr Operation<rp::DeliveryCleanupCompleteInput, rp::DeliveryCleanupMutationOutput> kCompleteDeliveryCleanup{
    .workflow = "ticket.software-delivery.cleanup-complete",
    .checkInput = validateInput,
    .invalid = {"delivery_cleanup_completion_invalid", "delivery cleanup completion failed protocol validation"},
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.ValidateCompleted(in)); },
    .mismatch = {"delivery_cleanup_completion_contract_mismatch",
                 "delivery cleanup completion response failed protocol validation"},
    .decoding = Decoding::Strict,
};
// Shares its output type with the completion row, so the type cannot show which change was made.
// Choosing ValidateFailed over ValidateCompleted is what ties the answer to this operation.
constexpr Operation<rp::DeliveryCleanupFailInput, rp::DeliveryCleanupMutationOutput> kFailDeliveryCleanup{
    .workflow = "ticket.software-delivery.cleanup-fail",
    .checkInput = validateInput,
    .invalid = {"delivery_cleanup_failure_invalid", "delivery cleanup failure failed protocol validation"},
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.ValidateFailed(in)); },
    .mismatch = {"delivery_cleanup_failure_contract_mismatch",
                 "delivery cleanup failure response failed protocol validation"},
    .decoding = Decoding::Strict,
};
// With no checkAnswer and no `mismatch`, strict decoding is the one demand this row makes on the
// answer. A rule that relates the credential to the request would need a checkAnswer here.
constexpr Operation<rp::GitCleanupCredentialLeaseInput, rp::GitCleanupCredential> kIssueCleanupCredential{
    .workflow = "github.git.cleanup-credential-lease",
    .checkInput = validateInput,
    .invalid = {"cleanup_credential_request_invalid",
                "published-ref cleanup credential request failed protocol validation"},
    .decoding = Decoding::Strict,
};

// ---- Repository credentials ----

constexpr Operation<rp::GitRepositoryCredentialLeaseInput, rp::GitRepositoryCredential> kIssueRepositoryCredential{
    .workflow = "github.git.repository-credential-lease",
    .checkInput = validateInput,
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.Validate(in, base::now())); },
    .mismatch = {"repository_credential_contract_mismatch",
                 "repository acquisition credential failed protocol validation"},
};
// Runs the same workflow as the repository row above, with different input and output records and
// a separate mismatch code. A change to the workflow's name has to be made in both rows.
constexpr Operation<rp::EnvironmentBuildRepositoryCredentialLeaseInput, rp::EnvironmentBuildRepositoryCredential>
    kIssueEnvironmentBuildRepositoryCredential{
        .workflow = "github.git.repository-credential-lease",
        .checkInput = validateInput,
        .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.Validate(in, base::now())); },
        .mismatch = {"environment_build_repository_credential_contract_mismatch",
                     "environment build repository credential failed protocol validation"},
    };

// ---- Environment builds (each step answers with the whole build) ----

template <class In>
using BuildStep = Operation<In, rp::EnvironmentBuild>;

// BuildStep has no Given parameters, so the checks see just the input and the answer. The caller
// passes no earlier build, and a rule needing one would have to add it to the row's type and to
// the run call.
constexpr BuildStep<rp::EnvironmentBuildClaimInput> kClaimEnvironmentBuild{
    .workflow = "runner.environment-build.claim",
    .checkInput = validateInput,
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.ValidateClaim(in, base::now())); },
    .mismatch = {"environment_build_claim_contract_mismatch", "environment build claim failed protocol validation"},
};
constexpr BuildStep<rp::EnvironmentBuildHeartbeatInput> kHeartbeatEnvironmentBuild{
    .workflow = "runner.environment-build.heartbeat",
    .checkInput = validateInput,
    .checkAnswer =
        [](const auto& out, const auto& in) {
          // This validator takes single fields instead of the input record. The uuids tie the
          // answer to the build, builder and lease that sent the heartbeat, the phase to what was
          // reported, and the time lets the lease be judged on arrival. Check the order with care
          // when editing, as a swap of two uuids of the same type would still compile.
          return refusedBy(out.ValidateLeaseProjection(in.environment_build_uuid, in.builder_uuid, in.lease_uuid,
                                                       in.phase, base::now()));
        },
    .mismatch = {"environment_build_heartbeat_contract_mismatch",
                 "environment build heartbeat failed protocol validation"},
};
// Both the input and the current time go into the answer check, so the same published build can be
// judged differently depending on when its answer arrives.
constexpr BuildStep<rp::EnvironmentBuildPublishInput> kPublishEnvironmentBuild{
    .workflow = "runner.environment-build.publish",
    .checkInput = validateInput,
    .checkAnswer =
        [](const auto& out, const auto& in) {
          return refusedBy(out.ValidatePublishedProjection(in, base::now()));
        },
    .mismatch = {"environment_build_publish_contract_mismatch",
                 "environment build publication failed protocol validation"},
};
// No time is passed to this answer check, unlike those for claim, heartbeat and publish, so its
// verdict rests on the answer and the input alone.
constexpr BuildStep<rp::EnvironmentBuildVerifyInput> kVerifyEnvironmentBuild{
    .workflow = "runner.environment-build.verify",
    .checkInput = validateInput,
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.ValidateReadyProjection(in)); },
    .mismatch = {"environment_build_verify_contract_mismatch",
                 "environment build verification failed protocol validation"},
};
// The answer is again a whole build, checked against the failure that was sent, so the caller gets
// the resulting build back and not a bare success.
constexpr BuildStep<rp::EnvironmentBuildFailInput> kFailEnvironmentBuild{
    .workflow = "runner.environment-build.fail",
    .checkInput = validateInput,
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.ValidateFailedProjection(in)); },
    .mismatch = {"environment_build_fail_contract_mismatch", "environment build failure failed protocol validation"},
};

}  // namespace

// The cast is unchecked at run time, so a WorkerOperations must exist only as part of a
// WorkflowControlPlane. Calling these methods on any other object would be undefined behaviour. It
// lets this class use run without holding a pointer to the adapter.
WorkflowControlPlane& WorkerOperations::self() { return static_cast<WorkflowControlPlane&>(*this); }

// ---- Git delivery ----

base::Result<rp::GitDeliveryClaimNextOutput> WorkerOperations::ClaimGitDelivery(
    const base::Context& ctx, const rp::GitDeliveryClaimNextInput& input) {
  // If the answer fails Validate, refusedBy turns the error into a finding with that error as its
  // cause. The caller then gets git_delivery_claim_contract_mismatch with the row's summary, and
  // not the claim.
  return self().run(ctx, kClaimGitDelivery, input);
}

base::Result<> WorkerOperations::RecordGitPush(const base::Context& ctx, const rp::GitDeliveryPushRecordInput& input) {
  return self().run(ctx, kRecordGitPush, input);
}

base::Result<> WorkerOperations::ConfirmGitDelivery(const base::Context& ctx,
                                                    const rp::GitDeliveryConfirmInput& input) {
  return self().run(ctx, kConfirmGitDelivery, input);
}

base::Result<> WorkerOperations::FailGitDelivery(const base::Context& ctx, const rp::GitDeliveryFailInput& input) {
  return self().run(ctx, kFailGitDelivery, input);
}

base::Result<rp::GitDeliveryCredential> WorkerOperations::IssueGitCredential(
    const base::Context& ctx, const rp::GitDeliveryCredentialLeaseInput& input) {
  return self().run(ctx, kIssueGitCredential, input);
}

// ---- Coding artifacts ----

base::Result<rp::CodingArtifact> WorkerOperations::ReserveCodingArtifact(const base::Context& ctx,
                                                                         const rp::CodingArtifactReserveInput& input) {
  // artifactOf runs after the row's check has accepted the answer, so the caller receives either a
  // checked artifact or an error. This artifact is what PrepareCodingArtifact expects as frozen.
  return artifactOf(self().run(ctx, kReserveCodingArtifact, input));
}

base::Result<rp::CodingArtifact> WorkerOperations::PrepareCodingArtifact(const base::Context& ctx,
                                                                         const rp::CodingArtifactPrepareInput& input,
                                                                         const rp::CodingArtifact& frozen) {
  return artifactOf(self().run(ctx, kPrepareCodingArtifact, input, frozen));
}

base::Result<rp::CodingArtifact> WorkerOperations::StartCodingArtifactUpload(const base::Context& ctx,
                                                                             const rp::CodingArtifact& frozen) {
  // Building the input here keeps the requested uuid and the frozen artifact in step, and spares
  // the caller a second argument that could disagree.
  const rp::CodingArtifactUploadStartInput input{.artifact_uuid = frozen.artifact_uuid};
  return artifactOf(self().run(ctx, kStartCodingArtifactUpload, input, frozen));
}

base::Result<rp::CodingArtifact> WorkerOperations::MarkCodingArtifactAvailable(const base::Context& ctx,
                                                                               const rp::CodingArtifact& frozen,
                                                                               std::string_view storageObjectUUID) {
  // The view is copied into a std::string, so the input owns its text for the whole call and does
  // not depend on the caller's buffer.
  const rp::CodingArtifactAvailableInput input{.artifact_uuid = frozen.artifact_uuid,
                                               .storage_object_uuid = std::string(storageObjectUUID)};
  return artifactOf(self().run(ctx, kMarkCodingArtifactAvailable, input, frozen));
}

base::Result<rp::CodingArtifact> WorkerOperations::ClaimCodingArtifactVerification(
    const base::Context& ctx, const rp::CodingArtifact& frozen, const rp::CodingArtifactVerificationClaimInput& input) {
  // run takes the input first and the frozen artifact after it, the reverse of this method's own
  // parameter order.
  return artifactOf(self().run(ctx, kClaimCodingArtifactVerification, input, frozen));
}

base::Result<rp::CodingArtifact> WorkerOperations::CompleteCodingArtifactVerification(
    const base::Context& ctx, const rp::CodingArtifact& frozen,
    const rp::CodingArtifactVerificationCompleteInput& input) {
  return artifactOf(self().run(ctx, kCompleteCodingArtifactVerification, input, frozen));
}

base::Result<rp::CodingArtifactDeletionClaimOutput> WorkerOperations::ClaimCodingArtifactDeletion(
    const base::Context& ctx, const rp::CodingArtifactDeletionClaimInput& input) {
  // Returned whole, without artifactOf, so the caller reads the claim's own output record.
  return self().run(ctx, kClaimCodingArtifactDeletion, input);
}

base::Result<rp::CodingArtifact> WorkerOperations::CompleteCodingArtifactDeletion(
    const base::Context& ctx, const rp::CodingArtifactDeletionCompleteInput& input) {
  return artifactOf(self().run(ctx, kCompleteCodingArtifactDeletion, input));
}

base::Result<rp::CodingArtifact> WorkerOperations::FailCodingArtifactDeletion(
    const base::Context& ctx, const rp::CodingArtifactDeletionFailInput& input) {
  return artifactOf(self().run(ctx, kFailCodingArtifactDeletion, input));
}

// ---- Delivery clean-up ----

base::Result<rp::DeliveryCleanupClaimNextOutput> WorkerOperations::ClaimDeliveryCleanup(
    const base::Context& ctx, const rp::DeliveryCleanupClaimNextInput& input) {
  return self().run(ctx, kClaimDeliveryCleanup, input);
}

base::Result<rp::DeliveryCleanupMutationOutput> WorkerOperations::CompleteDeliveryCleanup(
    const base::Context& ctx, const rp::DeliveryCleanupCompleteInput& input) {
  return self().run(ctx, kCompleteDeliveryCleanup, input);
}

base::Result<rp::DeliveryCleanupMutationOutput> WorkerOperations::FailDeliveryCleanup(
    const base::Context& ctx, const rp::DeliveryCleanupFailInput& input) {
  return self().run(ctx, kFailDeliveryCleanup, input);
}

base::Result<rp::GitCleanupCredential> WorkerOperations::IssueCleanupCredential(
    const base::Context& ctx, const rp::GitCleanupCredentialLeaseInput& input) {
  return self().run(ctx, kIssueCleanupCredential, input);
}

// ---- Repository credentials ----

base::Result<rp::GitRepositoryCredential> WorkerOperations::IssueRepositoryCredential(
    const base::Context& ctx, const rp::GitRepositoryCredentialLeaseInput& input) {
  return self().run(ctx, kIssueRepositoryCredential, input);
}

base::Result<rp::EnvironmentBuildRepositoryCredential> WorkerOperations::IssueEnvironmentBuildRepositoryCredential(
    const base::Context& ctx, const rp::EnvironmentBuildRepositoryCredentialLeaseInput& input) {
  return self().run(ctx, kIssueEnvironmentBuildRepositoryCredential, input);
}

// ---- Environment builds ----

base::Result<rp::EnvironmentBuild> WorkerOperations::ClaimEnvironmentBuild(
    const base::Context& ctx, const rp::EnvironmentBuildClaimInput& input) {
  // The row decides the return type: BuildStep fixes the answer to EnvironmentBuild, so changing
  // the row's answer record also means changing this signature.
  return self().run(ctx, kClaimEnvironmentBuild, input);
}

base::Result<rp::EnvironmentBuild> WorkerOperations::HeartbeatEnvironmentBuild(
    const base::Context& ctx, const rp::EnvironmentBuildHeartbeatInput& input) {
  return self().run(ctx, kHeartbeatEnvironmentBuild, input);
}

base::Result<rp::EnvironmentBuild> WorkerOperations::PublishEnvironmentBuild(
    const base::Context& ctx, const rp::EnvironmentBuildPublishInput& input) {
  return self().run(ctx, kPublishEnvironmentBuild, input);
}

base::Result<rp::EnvironmentBuild> WorkerOperations::VerifyEnvironmentBuild(
    const base::Context& ctx, const rp::EnvironmentBuildVerifyInput& input) {
  return self().run(ctx, kVerifyEnvironmentBuild, input);
}

base::Result<rp::EnvironmentBuild> WorkerOperations::FailEnvironmentBuild(const base::Context& ctx,
                                                                          const rp::EnvironmentBuildFailInput& input) {
  return self().run(ctx, kFailEnvironmentBuild, input);
}

}  // namespace runner::controlplane
