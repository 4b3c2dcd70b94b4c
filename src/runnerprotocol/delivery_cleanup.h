// Delivery clean-up tasks (a published branch, a retained local branch or
// workspace, outbox records): claim, completion with exact evidence, failure,
// and the write credential of a published-branch clean-up. The adapter
// decodes these answers strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace runnerprotocol {

// The four kinds of clean-up.
inline constexpr std::string_view kCleanupOwnerLocalRef = "local_ref";
inline constexpr std::string_view kCleanupOwnerWorkspace = "workspace";
inline constexpr std::string_view kCleanupOwnerPublishedRef = "published_ref";
inline constexpr std::string_view kCleanupOwnerOutbox = "outbox";

// What a task cleans. Remote fields belong to "published_ref" only, local
// affinity (executor, worktree) to the runner-local owners only.
struct DeliveryCleanupTarget {
  std::string binding_uuid;
  std::string repository_uuid;
  std::string work_uuid;
  std::string executor_uuid;
  std::string worktree_uuid;
  std::string branch_ref;
  std::string target_ref;
  std::string expected_oid;  // what the ref must still hold to be touched

  static constexpr std::string_view kName = "DeliveryCleanupTarget";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("binding_uuid", &DeliveryCleanupTarget::binding_uuid, base::json::OmitEmpty),
                      base::json::field("repository_uuid", &DeliveryCleanupTarget::repository_uuid),
                      base::json::field("work_uuid", &DeliveryCleanupTarget::work_uuid),
                      base::json::field("executor_uuid", &DeliveryCleanupTarget::executor_uuid, base::json::OmitEmpty),
                      base::json::field("worktree_uuid", &DeliveryCleanupTarget::worktree_uuid, base::json::OmitEmpty),
                      base::json::field("branch_ref", &DeliveryCleanupTarget::branch_ref),
                      base::json::field("target_ref", &DeliveryCleanupTarget::target_ref, base::json::OmitEmpty),
                      base::json::field("expected_oid", &DeliveryCleanupTarget::expected_oid));

  // Checked before anything is cleaned; worker is the claiming runner
  // instance, which must hold a runner-local target.
  [[nodiscard]] base::Result<> Validate(std::string_view owner, std::string_view worker) const;
};

// The evidence of a finished clean-up: "absent" (nothing was there),
// "deleted" (one resource) or "minimized" (records reduced).
struct DeliveryCleanupAcknowledgement {
  std::string outcome;
  int64_t affected_count = 0;
  int64_t bytes_reclaimed = 0;
  std::string tombstone_digest;

  static constexpr std::string_view kName = "DeliveryCleanupAcknowledgement";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("outcome", &DeliveryCleanupAcknowledgement::outcome),
      base::json::field("affected_count", &DeliveryCleanupAcknowledgement::affected_count),
      base::json::field("bytes_reclaimed", &DeliveryCleanupAcknowledgement::bytes_reclaimed, base::json::OmitEmpty),
      base::json::field("tombstone_digest", &DeliveryCleanupAcknowledgement::tombstone_digest, base::json::OmitEmpty));

  bool operator==(const DeliveryCleanupAcknowledgement&) const = default;

  [[nodiscard]] base::Result<> Validate() const;
  // Validate, then the outcomes the owner may report: absent or deleted for
  // branches and workspaces, absent or minimized for the outbox.
  [[nodiscard]] base::Result<> validateForOwner(std::string_view owner) const;
};

struct DeliveryCleanupTask {
  std::string cleanup_task_uuid;
  std::string organization_uuid;
  std::string delivery_uuid;
  std::string owner;
  std::string state;  // claimed, completed or failed in the answers checked here
  std::string policy_digest;
  std::string eligible_at;
  std::string claim_uuid;
  std::string claimed_by_uuid;
  std::string claimed_at;
  std::string claim_expires_at;
  int64_t attempts = 0;
  std::string claim_blocker;  // why it may not be worked on now
  std::string completion_claim_uuid;
  std::string completed_by_uuid;
  std::string diagnostic_code;
  std::string failure_reason;
  DeliveryCleanupAcknowledgement acknowledgement;
  std::string completed_at;
  std::string created_at;
  std::string updated_at;
  std::optional<DeliveryCleanupTarget> target;

  static constexpr std::string_view kName = "DeliveryCleanupTask";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("cleanup_task_uuid", &DeliveryCleanupTask::cleanup_task_uuid),
      base::json::field("organization_uuid", &DeliveryCleanupTask::organization_uuid),
      base::json::field("delivery_uuid", &DeliveryCleanupTask::delivery_uuid),
      base::json::field("owner", &DeliveryCleanupTask::owner), base::json::field("state", &DeliveryCleanupTask::state),
      base::json::field("policy_digest", &DeliveryCleanupTask::policy_digest, base::json::OmitEmpty),
      base::json::field("eligible_at", &DeliveryCleanupTask::eligible_at, base::json::OmitEmpty),
      base::json::field("claim_uuid", &DeliveryCleanupTask::claim_uuid, base::json::OmitEmpty),
      base::json::field("claimed_by_uuid", &DeliveryCleanupTask::claimed_by_uuid, base::json::OmitEmpty),
      base::json::field("claimed_at", &DeliveryCleanupTask::claimed_at, base::json::OmitEmpty),
      base::json::field("claim_expires_at", &DeliveryCleanupTask::claim_expires_at, base::json::OmitEmpty),
      base::json::field("attempts", &DeliveryCleanupTask::attempts, base::json::OmitEmpty),
      base::json::field("claim_blocker", &DeliveryCleanupTask::claim_blocker, base::json::OmitEmpty),
      base::json::field("completion_claim_uuid", &DeliveryCleanupTask::completion_claim_uuid, base::json::OmitEmpty),
      base::json::field("completed_by_uuid", &DeliveryCleanupTask::completed_by_uuid, base::json::OmitEmpty),
      base::json::field("diagnostic_code", &DeliveryCleanupTask::diagnostic_code, base::json::OmitEmpty),
      base::json::field("failure_reason", &DeliveryCleanupTask::failure_reason, base::json::OmitEmpty),
      base::json::field("acknowledgement", &DeliveryCleanupTask::acknowledgement),
      base::json::field("completed_at", &DeliveryCleanupTask::completed_at, base::json::OmitEmpty),
      base::json::field("created_at", &DeliveryCleanupTask::created_at, base::json::OmitEmpty),
      base::json::field("updated_at", &DeliveryCleanupTask::updated_at, base::json::OmitEmpty),
      base::json::field("target", &DeliveryCleanupTask::target, base::json::OmitEmpty));

  // A known owner equal to expectedOwner, and well-formed task, organisation and
  // delivery identifiers.
  [[nodiscard]] base::Result<> validateIdentity(std::string_view expectedOwner) const;
};

struct DeliveryCleanupClaimNextInput {
  std::string owner;
  std::string worker_uuid;         // the runner instance
  std::string idempotency_key;     // derived from worker, owner and binding key
  std::string broker_binding_key;  // required for published_ref, else empty
  std::string control_token;
  int64_t lease_seconds = 0;  // 30 to 3600

  static constexpr std::string_view kName = "DeliveryCleanupClaimNextInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("owner", &DeliveryCleanupClaimNextInput::owner),
                      base::json::field("worker_uuid", &DeliveryCleanupClaimNextInput::worker_uuid),
                      base::json::field("idempotency_key", &DeliveryCleanupClaimNextInput::idempotency_key),
                      base::json::field("broker_binding_key", &DeliveryCleanupClaimNextInput::broker_binding_key,
                                        base::json::OmitEmpty),
                      base::json::field("control_token", &DeliveryCleanupClaimNextInput::control_token),
                      base::json::field("lease_seconds", &DeliveryCleanupClaimNextInput::lease_seconds));

  [[nodiscard]] base::Result<> Validate() const;
};

struct DeliveryCleanupClaimNextOutput {
  std::optional<DeliveryCleanupTask> task;
  bool changed = false;

  static constexpr std::string_view kName = "DeliveryCleanupClaimNextOutput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("task", &DeliveryCleanupClaimNextOutput::task, base::json::OmitEmpty),
                      base::json::field("changed", &DeliveryCleanupClaimNextOutput::changed));

  // No task and nothing changed, or a task claimed by the request's worker
  // with a target that worker may clean.
  [[nodiscard]] base::Result<> Validate(const DeliveryCleanupClaimNextInput& request) const;
};

struct DeliveryCleanupCompleteInput {
  std::string cleanup_task_uuid;
  std::string claim_uuid;
  std::string worker_uuid;
  std::string control_token;
  DeliveryCleanupAcknowledgement acknowledgement;

  static constexpr std::string_view kName = "DeliveryCleanupCompleteInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("cleanup_task_uuid", &DeliveryCleanupCompleteInput::cleanup_task_uuid),
                      base::json::field("claim_uuid", &DeliveryCleanupCompleteInput::claim_uuid),
                      base::json::field("worker_uuid", &DeliveryCleanupCompleteInput::worker_uuid),
                      base::json::field("control_token", &DeliveryCleanupCompleteInput::control_token),
                      base::json::field("acknowledgement", &DeliveryCleanupCompleteInput::acknowledgement));

  // The owner's outcome rule is left to the answer: the request has no owner.
  [[nodiscard]] base::Result<> Validate() const;
};

struct DeliveryCleanupFailInput {
  std::string cleanup_task_uuid;
  std::string claim_uuid;
  std::string worker_uuid;
  std::string control_token;
  std::string diagnostic_code;  // at most 128 bytes
  std::string failure_reason;   // one line, not blank, at most 2000 bytes

  static constexpr std::string_view kName = "DeliveryCleanupFailInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("cleanup_task_uuid", &DeliveryCleanupFailInput::cleanup_task_uuid),
                      base::json::field("claim_uuid", &DeliveryCleanupFailInput::claim_uuid),
                      base::json::field("worker_uuid", &DeliveryCleanupFailInput::worker_uuid),
                      base::json::field("control_token", &DeliveryCleanupFailInput::control_token),
                      base::json::field("diagnostic_code", &DeliveryCleanupFailInput::diagnostic_code),
                      base::json::field("failure_reason", &DeliveryCleanupFailInput::failure_reason));

  [[nodiscard]] base::Result<> Validate() const;
};

struct DeliveryCleanupMutationOutput {
  std::optional<DeliveryCleanupTask> task;
  bool changed = false;

  static constexpr std::string_view kName = "DeliveryCleanupMutationOutput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("task", &DeliveryCleanupMutationOutput::task, base::json::OmitEmpty),
                      base::json::field("changed", &DeliveryCleanupMutationOutput::changed));

  // Completed under the request's claim and worker with exactly its evidence.
  [[nodiscard]] base::Result<> ValidateCompleted(const DeliveryCleanupCompleteInput& request) const;
  // Failed, no longer claimed, with the request's diagnostic code.
  [[nodiscard]] base::Result<> ValidateFailed(const DeliveryCleanupFailInput& request) const;
};

struct GitCleanupCredentialLeaseInput {
  std::string cleanup_task_uuid;
  std::string claim_uuid;
  std::string broker_uuid;
  std::string binding_uuid;
  // Never sent: selects the provider's credential workflow. Only "github".
  std::string provider;

  static constexpr std::string_view kName = "GitCleanupCredentialLeaseInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("cleanup_task_uuid", &GitCleanupCredentialLeaseInput::cleanup_task_uuid),
                      base::json::field("claim_uuid", &GitCleanupCredentialLeaseInput::claim_uuid),
                      base::json::field("broker_uuid", &GitCleanupCredentialLeaseInput::broker_uuid),
                      base::json::field("binding_uuid", &GitCleanupCredentialLeaseInput::binding_uuid));

  [[nodiscard]] base::Result<> Validate() const;
};

// A write credential for one published-branch clean-up. Error texts of its
// check never carry the token.
struct GitCleanupCredential {
  std::string cleanup_task_uuid;
  std::string binding_uuid;
  std::string provider;
  std::string repository;  // owner/name
  std::string username;
  std::string token;
  std::string expires_at;
  std::vector<std::string> scope;  // contents:write and repository:<repository>

  static constexpr std::string_view kName = "GitCleanupCredential";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("cleanup_task_uuid", &GitCleanupCredential::cleanup_task_uuid),
                      base::json::field("binding_uuid", &GitCleanupCredential::binding_uuid),
                      base::json::field("provider", &GitCleanupCredential::provider),
                      base::json::field("repository", &GitCleanupCredential::repository),
                      base::json::field("username", &GitCleanupCredential::username),
                      base::json::field("token", &GitCleanupCredential::token),
                      base::json::field("expires_at", &GitCleanupCredential::expires_at),
                      base::json::field("scope", &GitCleanupCredential::scope));

  // Bound to the task and its target's binding, with an expiry in
  // (now + 10 s, now + 65 min].
  [[nodiscard]] base::Result<> Validate(const DeliveryCleanupTask& task, base::SystemTime now) const;
};

// "unsupported delivery cleanup owner %q" unless one of the four owners.
[[nodiscard]] base::Result<> validateCleanupOwner(std::string_view owner);

// "<name> is invalid" unless value is untrimmed and a cleanup identifier of
// 1 to 255 characters.
[[nodiscard]] base::Result<> validateCleanupOpaque(std::string_view name, std::string_view value);

}  // namespace runnerprotocol
