#include "runner/controlplane/workers.h"

#include "base/timefmt.h"
#include "runner/controlplane/adapter.h"
#include "runner/diagnostics.h"

namespace runner::controlplane {
namespace {

namespace rp = runnerprotocol;

// The answer failed its check: the operation's code, the validator's error
// as cause.
base::Error contractMismatch(const char* code, const char* summary, const base::Error& cause) {
  return newDiagnostic(code, summary, cause);
}

// The answer's artifact once ValidateX has passed (which requires one).
template <class Check>
base::Result<rp::CodingArtifact> checkedArtifact(const rp::CodingArtifactMutationOutput& out, Check&& check,
                                                 const char* code, const char* summary) {
  if (auto valid = check(out); !valid) return base::fail(contractMismatch(code, summary, valid.error()));
  return *out.artifact;
}

// A delivery-cleanup request that failed its check: coded, so the janitor
// can report the failure like any other.
template <class Input>
base::Result<> checkCleanupInput(const Input& input, const char* code, const char* summary) {
  if (auto valid = input.Validate(); !valid) return base::fail(newDiagnostic(code, summary, valid.error()));
  return {};
}

}  // namespace

WorkflowControlPlane& WorkerOperations::self() { return static_cast<WorkflowControlPlane&>(*this); }

// ---- Git delivery ----

base::Result<rp::GitDeliveryClaimNextOutput> WorkerOperations::ClaimGitDelivery(
    const base::Context& ctx, const rp::GitDeliveryClaimNextInput& input) {
  TRY(input.Validate());
  auto out = TRY(self().runResponse<rp::GitDeliveryClaimNextOutput>(ctx, "ticket.git-delivery.claim-next", &input));
  if (auto valid = out.Validate(base::now()); !valid) {
    return base::fail(contractMismatch("git_delivery_claim_contract_mismatch",
                                       "Git delivery claim failed protocol validation", valid.error()));
  }
  return out;
}

base::Result<> WorkerOperations::RecordGitPush(const base::Context& ctx, const rp::GitDeliveryPushRecordInput& input) {
  return self().runOnly(ctx, "ticket.git-delivery.push-record", &input);
}

base::Result<> WorkerOperations::ConfirmGitDelivery(const base::Context& ctx,
                                                    const rp::GitDeliveryConfirmInput& input) {
  return self().runOnly(ctx, "ticket.git-delivery.publish-confirm", &input);
}

base::Result<> WorkerOperations::FailGitDelivery(const base::Context& ctx, const rp::GitDeliveryFailInput& input) {
  return self().runOnly(ctx, "ticket.git-delivery.fail", &input);
}

base::Result<rp::GitDeliveryCredential> WorkerOperations::IssueGitCredential(
    const base::Context& ctx, const rp::GitDeliveryCredentialLeaseInput& input) {
  TRY(input.Validate());
  // The provider picks the "github." workflow family; Validate already
  // refuses others, and this keeps any other from ever choosing a workflow.
  if (input.provider != "github") {
    return base::fail(
        newDiagnostic("git_credential_provider_unsupported", "trusted Git credential provider is unsupported"));
  }
  return self().runResponse<rp::GitDeliveryCredential>(ctx, "github.git.credential-lease", &input);
}

// ---- Coding artifacts ----

base::Result<rp::CodingArtifact> WorkerOperations::ReserveCodingArtifact(const base::Context& ctx,
                                                                         const rp::CodingArtifactReserveInput& input) {
  TRY(input.Validate(base::now()));
  const auto out =
      TRY(self().runResponse<rp::CodingArtifactMutationOutput>(ctx, "ticket.coding-artifact.reserve", &input));
  return checkedArtifact(
      out, [&](const auto& o) { return o.ValidateReserve(input, base::now()); },
      "coding_artifact_reserve_contract_mismatch", "reserved coding artifact failed protocol validation");
}

base::Result<rp::CodingArtifact> WorkerOperations::PrepareCodingArtifact(const base::Context& ctx,
                                                                         const rp::CodingArtifactPrepareInput& input,
                                                                         const rp::CodingArtifact& frozen) {
  TRY(input.Validate());
  const auto out =
      TRY(self().runResponse<rp::CodingArtifactMutationOutput>(ctx, "ticket.coding-artifact.prepare", &input));
  return checkedArtifact(
      out, [&](const auto& o) { return o.ValidatePrepared(input, frozen); },
      "coding_artifact_prepare_contract_mismatch", "prepared coding artifact failed protocol validation");
}

base::Result<rp::CodingArtifact> WorkerOperations::StartCodingArtifactUpload(const base::Context& ctx,
                                                                             const rp::CodingArtifact& frozen) {
  const rp::CodingArtifactUploadStartInput input{.artifact_uuid = frozen.artifact_uuid};
  TRY(input.Validate());
  const auto out =
      TRY(self().runResponse<rp::CodingArtifactMutationOutput>(ctx, "ticket.coding-artifact.upload-start", &input));
  return checkedArtifact(
      out, [&](const auto& o) { return o.ValidateUploading(frozen); }, "coding_artifact_upload_contract_mismatch",
      "uploading coding artifact failed protocol validation");
}

base::Result<rp::CodingArtifact> WorkerOperations::MarkCodingArtifactAvailable(const base::Context& ctx,
                                                                               const rp::CodingArtifact& frozen,
                                                                               std::string_view storageObjectUUID) {
  const rp::CodingArtifactAvailableInput input{.artifact_uuid = frozen.artifact_uuid,
                                               .storage_object_uuid = std::string(storageObjectUUID)};
  TRY(input.Validate());
  const auto out =
      TRY(self().runResponse<rp::CodingArtifactMutationOutput>(ctx, "ticket.coding-artifact.available", &input));
  return checkedArtifact(
      out, [&](const auto& o) { return o.ValidateAvailable(frozen, storageObjectUUID); },
      "coding_artifact_available_contract_mismatch", "available coding artifact failed protocol validation");
}

base::Result<rp::CodingArtifact> WorkerOperations::ClaimCodingArtifactVerification(
    const base::Context& ctx, const rp::CodingArtifact& frozen, const rp::CodingArtifactVerificationClaimInput& input) {
  TRY(input.Validate());
  if (input.artifact_uuid != frozen.artifact_uuid) {
    return base::fail("coding artifact verification claim identity is invalid");
  }
  const auto out = TRY(
      self().runResponse<rp::CodingArtifactMutationOutput>(ctx, "ticket.coding-artifact.verification-claim", &input));
  return checkedArtifact(
      out, [&](const auto& o) { return o.ValidateVerifying(frozen, input, base::now()); },
      "coding_artifact_verification_claim_contract_mismatch",
      "coding artifact verification lease failed protocol validation");
}

base::Result<rp::CodingArtifact> WorkerOperations::CompleteCodingArtifactVerification(
    const base::Context& ctx, const rp::CodingArtifact& frozen,
    const rp::CodingArtifactVerificationCompleteInput& input) {
  TRY(input.Validate());
  if (input.artifact_uuid != frozen.artifact_uuid) {
    return base::fail("coding artifact verification completion identity is invalid");
  }
  const auto out = TRY(self().runResponse<rp::CodingArtifactMutationOutput>(
      ctx, "ticket.coding-artifact.verification-complete", &input));
  return checkedArtifact(
      out, [&](const auto& o) { return o.ValidateVerified(frozen, input); },
      "coding_artifact_verification_complete_contract_mismatch",
      "coding artifact verification result failed protocol validation");
}

base::Result<rp::CodingArtifactDeletionClaimOutput> WorkerOperations::ClaimCodingArtifactDeletion(
    const base::Context& ctx, const rp::CodingArtifactDeletionClaimInput& input) {
  TRY(input.Validate());
  auto out = TRY(
      self().runResponse<rp::CodingArtifactDeletionClaimOutput>(ctx, "ticket.coding-artifact.deletion-claim", &input));
  if (auto valid = out.Validate(input, base::now()); !valid) {
    return base::fail(contractMismatch("coding_artifact_deletion_claim_contract_mismatch",
                                       "coding artifact deletion lease failed protocol validation", valid.error()));
  }
  return out;
}

base::Result<rp::CodingArtifact> WorkerOperations::CompleteCodingArtifactDeletion(
    const base::Context& ctx, const rp::CodingArtifactDeletionCompleteInput& input) {
  TRY(input.Validate());
  const auto out = TRY(
      self().runResponse<rp::CodingArtifactMutationOutput>(ctx, "ticket.coding-artifact.deletion-complete", &input));
  return checkedArtifact(
      out, [&](const auto& o) { return o.ValidateDeleted(input, base::now()); },
      "coding_artifact_deletion_complete_contract_mismatch",
      "coding artifact deletion evidence failed protocol validation");
}

base::Result<rp::CodingArtifact> WorkerOperations::FailCodingArtifactDeletion(
    const base::Context& ctx, const rp::CodingArtifactDeletionFailInput& input) {
  TRY(input.Validate());
  const auto out =
      TRY(self().runResponse<rp::CodingArtifactMutationOutput>(ctx, "ticket.coding-artifact.deletion-fail", &input));
  return checkedArtifact(
      out, [&](const auto& o) { return o.ValidateDeletionFailed(input); },
      "coding_artifact_deletion_fail_contract_mismatch", "coding artifact deletion failure failed protocol validation");
}

// ---- Delivery clean-up (strict answers) ----

base::Result<rp::DeliveryCleanupClaimNextOutput> WorkerOperations::ClaimDeliveryCleanup(
    const base::Context& ctx, const rp::DeliveryCleanupClaimNextInput& input) {
  TRY(checkCleanupInput(input, "delivery_cleanup_claim_invalid", "delivery cleanup claim failed protocol validation"));
  auto out = TRY(self().runResponse<rp::DeliveryCleanupClaimNextOutput>(
      ctx, "ticket.software-delivery.cleanup-claim-next", &input, Decoding::Strict));
  if (auto valid = out.Validate(input); !valid) {
    return base::fail(contractMismatch("delivery_cleanup_claim_contract_mismatch",
                                       "delivery cleanup claim response failed protocol validation", valid.error()));
  }
  return out;
}

base::Result<rp::DeliveryCleanupMutationOutput> WorkerOperations::CompleteDeliveryCleanup(
    const base::Context& ctx, const rp::DeliveryCleanupCompleteInput& input) {
  TRY(checkCleanupInput(input, "delivery_cleanup_completion_invalid",
                        "delivery cleanup completion failed protocol validation"));
  auto out = TRY(self().runResponse<rp::DeliveryCleanupMutationOutput>(ctx, "ticket.software-delivery.cleanup-complete",
                                                                       &input, Decoding::Strict));
  if (auto valid = out.ValidateCompleted(input); !valid) {
    return base::fail(contractMismatch("delivery_cleanup_completion_contract_mismatch",
                                       "delivery cleanup completion response failed protocol validation",
                                       valid.error()));
  }
  return out;
}

base::Result<rp::DeliveryCleanupMutationOutput> WorkerOperations::FailDeliveryCleanup(
    const base::Context& ctx, const rp::DeliveryCleanupFailInput& input) {
  TRY(checkCleanupInput(input, "delivery_cleanup_failure_invalid",
                        "delivery cleanup failure failed protocol validation"));
  auto out = TRY(self().runResponse<rp::DeliveryCleanupMutationOutput>(ctx, "ticket.software-delivery.cleanup-fail",
                                                                       &input, Decoding::Strict));
  if (auto valid = out.ValidateFailed(input); !valid) {
    return base::fail(contractMismatch("delivery_cleanup_failure_contract_mismatch",
                                       "delivery cleanup failure response failed protocol validation", valid.error()));
  }
  return out;
}

base::Result<rp::GitCleanupCredential> WorkerOperations::IssueCleanupCredential(
    const base::Context& ctx, const rp::GitCleanupCredentialLeaseInput& input) {
  TRY(checkCleanupInput(input, "cleanup_credential_request_invalid",
                        "published-ref cleanup credential request failed protocol validation"));
  return self().runResponse<rp::GitCleanupCredential>(ctx, "github.git.cleanup-credential-lease", &input,
                                                      Decoding::Strict);
}

// ---- Repository credentials ----

base::Result<rp::GitRepositoryCredential> WorkerOperations::IssueRepositoryCredential(
    const base::Context& ctx, const rp::GitRepositoryCredentialLeaseInput& input) {
  TRY(input.Validate());
  auto out =
      TRY(self().runResponse<rp::GitRepositoryCredential>(ctx, "github.git.repository-credential-lease", &input));
  if (auto valid = out.Validate(input, base::now()); !valid) {
    return base::fail(contractMismatch("repository_credential_contract_mismatch",
                                       "repository acquisition credential failed protocol validation", valid.error()));
  }
  return out;
}

base::Result<rp::EnvironmentBuildRepositoryCredential> WorkerOperations::IssueEnvironmentBuildRepositoryCredential(
    const base::Context& ctx, const rp::EnvironmentBuildRepositoryCredentialLeaseInput& input) {
  TRY(input.Validate());
  auto out = TRY(self().runResponse<rp::EnvironmentBuildRepositoryCredential>(
      ctx, "github.git.repository-credential-lease", &input));
  if (auto valid = out.Validate(input, base::now()); !valid) {
    return base::fail(contractMismatch("environment_build_repository_credential_contract_mismatch",
                                       "environment build repository credential failed protocol validation",
                                       valid.error()));
  }
  return out;
}

// ---- Environment builds ----

base::Result<rp::EnvironmentBuild> WorkerOperations::ClaimEnvironmentBuild(
    const base::Context& ctx, const rp::EnvironmentBuildClaimInput& input) {
  TRY(input.Validate());
  auto out = TRY(self().runResponse<rp::EnvironmentBuild>(ctx, "runner.environment-build.claim", &input));
  if (auto valid = out.ValidateClaim(input, base::now()); !valid) {
    return base::fail(contractMismatch("environment_build_claim_contract_mismatch",
                                       "environment build claim failed protocol validation", valid.error()));
  }
  return out;
}

base::Result<rp::EnvironmentBuild> WorkerOperations::HeartbeatEnvironmentBuild(
    const base::Context& ctx, const rp::EnvironmentBuildHeartbeatInput& input) {
  TRY(input.Validate());
  auto out = TRY(self().runResponse<rp::EnvironmentBuild>(ctx, "runner.environment-build.heartbeat", &input));
  if (auto valid = out.ValidateLeaseProjection(input.environment_build_uuid, input.builder_uuid, input.lease_uuid,
                                               input.phase, base::now());
      !valid) {
    return base::fail(contractMismatch("environment_build_heartbeat_contract_mismatch",
                                       "environment build heartbeat failed protocol validation", valid.error()));
  }
  return out;
}

base::Result<rp::EnvironmentBuild> WorkerOperations::PublishEnvironmentBuild(
    const base::Context& ctx, const rp::EnvironmentBuildPublishInput& input) {
  TRY(input.Validate());
  auto out = TRY(self().runResponse<rp::EnvironmentBuild>(ctx, "runner.environment-build.publish", &input));
  if (auto valid = out.ValidatePublishedProjection(input, base::now()); !valid) {
    return base::fail(contractMismatch("environment_build_publish_contract_mismatch",
                                       "environment build publication failed protocol validation", valid.error()));
  }
  return out;
}

base::Result<rp::EnvironmentBuild> WorkerOperations::VerifyEnvironmentBuild(
    const base::Context& ctx, const rp::EnvironmentBuildVerifyInput& input) {
  TRY(input.Validate());
  auto out = TRY(self().runResponse<rp::EnvironmentBuild>(ctx, "runner.environment-build.verify", &input));
  if (auto valid = out.ValidateReadyProjection(input); !valid) {
    return base::fail(contractMismatch("environment_build_verify_contract_mismatch",
                                       "environment build verification failed protocol validation", valid.error()));
  }
  return out;
}

base::Result<rp::EnvironmentBuild> WorkerOperations::FailEnvironmentBuild(const base::Context& ctx,
                                                                          const rp::EnvironmentBuildFailInput& input) {
  TRY(input.Validate());
  auto out = TRY(self().runResponse<rp::EnvironmentBuild>(ctx, "runner.environment-build.fail", &input));
  if (auto valid = out.ValidateFailedProjection(input); !valid) {
    return base::fail(contractMismatch("environment_build_fail_contract_mismatch",
                                       "environment build failure failed protocol validation", valid.error()));
  }
  return out;
}

}  // namespace runner::controlplane
