// The control plane as the runner's workers see it: the Git publisher, the
// coding-artifact manager and its verification, the artifact-retention and
// delivery-cleanup janitors, the repository acquirer and the environment
// builder each hold a narrow interface; WorkflowControlPlane implements all.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "runnerprotocol/coding_artifact.h"
#include "runnerprotocol/delivery_cleanup.h"
#include "runnerprotocol/environment_build.h"
#include "runnerprotocol/git_delivery.h"
#include "runnerprotocol/repository_credential.h"

namespace runner::controlplane {

struct Identity;
class WorkflowControlPlane;

// Every operation below is one remote workflow run. The request is checked
// before anything is sent: a bad one fails with the validator's plain error
// (delivery clean-up wraps it in a code of its own). An answer that fails its
// check fails with the operation's "*_contract_mismatch" code and the
// validator's error as cause; callers use a result only on success.

// Held by the trusted Git publisher.
class GitDeliveryControlPlane {
 public:
  virtual ~GitDeliveryControlPlane() = default;
  [[nodiscard]] virtual base::Result<runnerprotocol::GitDeliveryClaimNextOutput> ClaimGitDelivery(
      const base::Context& ctx, const runnerprotocol::GitDeliveryClaimNextInput& input) = 0;
  [[nodiscard]] virtual base::Result<> ConfirmGitDelivery(const base::Context& ctx,
                                                          const runnerprotocol::GitDeliveryConfirmInput& input) = 0;
  [[nodiscard]] virtual base::Result<> FailGitDelivery(const base::Context& ctx,
                                                       const runnerprotocol::GitDeliveryFailInput& input) = 0;
  // Only the "github" provider; the credential is for the publisher to check
  // against its attempt (GitDeliveryCredential::Validate) before any use.
  [[nodiscard]] virtual base::Result<runnerprotocol::GitDeliveryCredential> IssueGitCredential(
      const base::Context& ctx, const runnerprotocol::GitDeliveryCredentialLeaseInput& input) = 0;
  [[nodiscard]] virtual base::Result<> RecordGitPush(const base::Context& ctx,
                                                     const runnerprotocol::GitDeliveryPushRecordInput& input) = 0;
};

// Held by the coding-artifact manager. frozen is the artifact as the
// previous step's answer left it; each returns the answer's artifact.
class CodingArtifactControlPlane {
 public:
  virtual ~CodingArtifactControlPlane() = default;
  [[nodiscard]] virtual base::Result<runnerprotocol::CodingArtifact> MarkCodingArtifactAvailable(
      const base::Context& ctx, const runnerprotocol::CodingArtifact& frozen, std::string_view storageObjectUUID) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::CodingArtifact> PrepareCodingArtifact(
      const base::Context& ctx, const runnerprotocol::CodingArtifactPrepareInput& input,
      const runnerprotocol::CodingArtifact& frozen) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::CodingArtifact> ReserveCodingArtifact(
      const base::Context& ctx, const runnerprotocol::CodingArtifactReserveInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::CodingArtifact> StartCodingArtifactUpload(
      const base::Context& ctx, const runnerprotocol::CodingArtifact& frozen) = 0;
};

// Held by the Git publisher to verify an artifact before publishing from
// it. The input must name the frozen artifact, else nothing is sent.
class CodingArtifactVerificationControlPlane {
 public:
  virtual ~CodingArtifactVerificationControlPlane() = default;
  [[nodiscard]] virtual base::Result<runnerprotocol::CodingArtifact> ClaimCodingArtifactVerification(
      const base::Context& ctx, const runnerprotocol::CodingArtifact& frozen,
      const runnerprotocol::CodingArtifactVerificationClaimInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::CodingArtifact> CompleteCodingArtifactVerification(
      const base::Context& ctx, const runnerprotocol::CodingArtifact& frozen,
      const runnerprotocol::CodingArtifactVerificationCompleteInput& input) = 0;
};

// Held by the artifact-retention janitor.
class CodingArtifactDeletionControlPlane {
 public:
  virtual ~CodingArtifactDeletionControlPlane() = default;
  [[nodiscard]] virtual base::Result<runnerprotocol::CodingArtifactDeletionClaimOutput> ClaimCodingArtifactDeletion(
      const base::Context& ctx, const runnerprotocol::CodingArtifactDeletionClaimInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::CodingArtifact> CompleteCodingArtifactDeletion(
      const base::Context& ctx, const runnerprotocol::CodingArtifactDeletionCompleteInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::CodingArtifact> FailCodingArtifactDeletion(
      const base::Context& ctx, const runnerprotocol::CodingArtifactDeletionFailInput& input) = 0;
};

// Held by the delivery-cleanup janitor. Answers are decoded strictly: a key
// the record does not declare fails "control_response_invalid".
class DeliveryCleanupControlPlane {
 public:
  virtual ~DeliveryCleanupControlPlane() = default;
  [[nodiscard]] virtual base::Result<runnerprotocol::DeliveryCleanupClaimNextOutput> ClaimDeliveryCleanup(
      const base::Context& ctx, const runnerprotocol::DeliveryCleanupClaimNextInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::DeliveryCleanupMutationOutput> CompleteDeliveryCleanup(
      const base::Context& ctx, const runnerprotocol::DeliveryCleanupCompleteInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::DeliveryCleanupMutationOutput> FailDeliveryCleanup(
      const base::Context& ctx, const runnerprotocol::DeliveryCleanupFailInput& input) = 0;
  // The janitor checks the credential against its task before any use.
  [[nodiscard]] virtual base::Result<runnerprotocol::GitCleanupCredential> IssueCleanupCredential(
      const base::Context& ctx, const runnerprotocol::GitCleanupCredentialLeaseInput& input) = 0;
};

// Held by the hosted repository acquirer.
class RepositoryAcquisitionControlPlane {
 public:
  virtual ~RepositoryAcquisitionControlPlane() = default;
  // The input's organization_uuid is checked but never sent.
  [[nodiscard]] virtual base::Result<runnerprotocol::GitRepositoryCredential> IssueRepositoryCredential(
      const base::Context& ctx, const runnerprotocol::GitRepositoryCredentialLeaseInput& input) = 0;
};

// Held by the environment source acquirer.
class EnvironmentRepositoryCredentialControl {
 public:
  virtual ~EnvironmentRepositoryCredentialControl() = default;
  [[nodiscard]] virtual base::Result<runnerprotocol::EnvironmentBuildRepositoryCredential>
  IssueEnvironmentBuildRepositoryCredential(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildRepositoryCredentialLeaseInput& input) = 0;
};

// Held by the environment build worker, which hands itself on to its source
// acquirer. Each step answers with the whole build.
class EnvironmentBuildControlPlane : public EnvironmentRepositoryCredentialControl {
 public:
  [[nodiscard]] virtual base::Result<runnerprotocol::EnvironmentBuild> ClaimEnvironmentBuild(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildClaimInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::EnvironmentBuild> FailEnvironmentBuild(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildFailInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::EnvironmentBuild> HeartbeatEnvironmentBuild(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildHeartbeatInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::EnvironmentBuild> PublishEnvironmentBuild(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildPublishInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::EnvironmentBuild> VerifyEnvironmentBuild(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildVerifyInput& input) = 0;
  [[nodiscard]] virtual base::Result<Identity> Whoami(const base::Context& ctx) = 0;
};

// The worker half of WorkflowControlPlane, in a file of its own; only
// WorkflowControlPlane derives from it (Whoami is its own).
class WorkerOperations : public GitDeliveryControlPlane,
                         public CodingArtifactControlPlane,
                         public CodingArtifactVerificationControlPlane,
                         public CodingArtifactDeletionControlPlane,
                         public DeliveryCleanupControlPlane,
                         public RepositoryAcquisitionControlPlane,
                         public EnvironmentBuildControlPlane {
 public:
  base::Result<runnerprotocol::GitDeliveryClaimNextOutput> ClaimGitDelivery(
      const base::Context& ctx, const runnerprotocol::GitDeliveryClaimNextInput& input) override;
  base::Result<> ConfirmGitDelivery(const base::Context& ctx,
                                    const runnerprotocol::GitDeliveryConfirmInput& input) override;
  base::Result<> FailGitDelivery(const base::Context& ctx, const runnerprotocol::GitDeliveryFailInput& input) override;
  base::Result<runnerprotocol::GitDeliveryCredential> IssueGitCredential(
      const base::Context& ctx, const runnerprotocol::GitDeliveryCredentialLeaseInput& input) override;
  base::Result<> RecordGitPush(const base::Context& ctx,
                               const runnerprotocol::GitDeliveryPushRecordInput& input) override;

  base::Result<runnerprotocol::CodingArtifact> MarkCodingArtifactAvailable(const base::Context& ctx,
                                                                           const runnerprotocol::CodingArtifact& frozen,
                                                                           std::string_view storageObjectUUID) override;
  base::Result<runnerprotocol::CodingArtifact> PrepareCodingArtifact(
      const base::Context& ctx, const runnerprotocol::CodingArtifactPrepareInput& input,
      const runnerprotocol::CodingArtifact& frozen) override;
  base::Result<runnerprotocol::CodingArtifact> ReserveCodingArtifact(
      const base::Context& ctx, const runnerprotocol::CodingArtifactReserveInput& input) override;
  base::Result<runnerprotocol::CodingArtifact> StartCodingArtifactUpload(
      const base::Context& ctx, const runnerprotocol::CodingArtifact& frozen) override;

  base::Result<runnerprotocol::CodingArtifact> ClaimCodingArtifactVerification(
      const base::Context& ctx, const runnerprotocol::CodingArtifact& frozen,
      const runnerprotocol::CodingArtifactVerificationClaimInput& input) override;
  base::Result<runnerprotocol::CodingArtifact> CompleteCodingArtifactVerification(
      const base::Context& ctx, const runnerprotocol::CodingArtifact& frozen,
      const runnerprotocol::CodingArtifactVerificationCompleteInput& input) override;

  base::Result<runnerprotocol::CodingArtifactDeletionClaimOutput> ClaimCodingArtifactDeletion(
      const base::Context& ctx, const runnerprotocol::CodingArtifactDeletionClaimInput& input) override;
  base::Result<runnerprotocol::CodingArtifact> CompleteCodingArtifactDeletion(
      const base::Context& ctx, const runnerprotocol::CodingArtifactDeletionCompleteInput& input) override;
  base::Result<runnerprotocol::CodingArtifact> FailCodingArtifactDeletion(
      const base::Context& ctx, const runnerprotocol::CodingArtifactDeletionFailInput& input) override;

  base::Result<runnerprotocol::DeliveryCleanupClaimNextOutput> ClaimDeliveryCleanup(
      const base::Context& ctx, const runnerprotocol::DeliveryCleanupClaimNextInput& input) override;
  base::Result<runnerprotocol::DeliveryCleanupMutationOutput> CompleteDeliveryCleanup(
      const base::Context& ctx, const runnerprotocol::DeliveryCleanupCompleteInput& input) override;
  base::Result<runnerprotocol::DeliveryCleanupMutationOutput> FailDeliveryCleanup(
      const base::Context& ctx, const runnerprotocol::DeliveryCleanupFailInput& input) override;
  base::Result<runnerprotocol::GitCleanupCredential> IssueCleanupCredential(
      const base::Context& ctx, const runnerprotocol::GitCleanupCredentialLeaseInput& input) override;

  base::Result<runnerprotocol::GitRepositoryCredential> IssueRepositoryCredential(
      const base::Context& ctx, const runnerprotocol::GitRepositoryCredentialLeaseInput& input) override;
  base::Result<runnerprotocol::EnvironmentBuildRepositoryCredential> IssueEnvironmentBuildRepositoryCredential(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildRepositoryCredentialLeaseInput& input) override;

  base::Result<runnerprotocol::EnvironmentBuild> ClaimEnvironmentBuild(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildClaimInput& input) override;
  base::Result<runnerprotocol::EnvironmentBuild> FailEnvironmentBuild(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildFailInput& input) override;
  base::Result<runnerprotocol::EnvironmentBuild> HeartbeatEnvironmentBuild(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildHeartbeatInput& input) override;
  base::Result<runnerprotocol::EnvironmentBuild> PublishEnvironmentBuild(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildPublishInput& input) override;
  base::Result<runnerprotocol::EnvironmentBuild> VerifyEnvironmentBuild(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuildVerifyInput& input) override;

 private:
  friend class WorkflowControlPlane;
  WorkerOperations() = default;
  WorkflowControlPlane& self();
};

}  // namespace runner::controlplane
