// Trusted Git publication: the attempt to push one exact commit to one exact
// branch of one bound remote (possibly from a portable artifact), its claim,
// the repository-scoped push credential and the records sent after a push.
// Validators are pure; those with expiry windows take now.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "runnerprotocol/coding_artifact.h"

namespace runnerprotocol {

struct GitDeliveryClaimNextInput {
  std::string broker_uuid;
  std::string lease_uuid;     // fresh per claim
  int64_t lease_seconds = 0;  // 30 to 900
  // The local repository whose attempts are asked for; empty when the runner
  // asks for attempts it can serve from portable artifacts.
  std::string broker_binding_key;
  std::vector<std::string> broker_capabilities;
  std::string runner_instance_uuid;

  static constexpr std::string_view kName = "GitDeliveryClaimNextInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("broker_uuid", &GitDeliveryClaimNextInput::broker_uuid),
      base::json::field("lease_uuid", &GitDeliveryClaimNextInput::lease_uuid),
      base::json::field("lease_seconds", &GitDeliveryClaimNextInput::lease_seconds),
      base::json::field("broker_binding_key", &GitDeliveryClaimNextInput::broker_binding_key, base::json::OmitEmpty),
      base::json::field("broker_capabilities", &GitDeliveryClaimNextInput::broker_capabilities, base::json::OmitEmpty),
      base::json::field("runner_instance_uuid", &GitDeliveryClaimNextInput::runner_instance_uuid,
                        base::json::OmitEmpty));

  [[nodiscard]] base::Result<> Validate() const;
};

struct GitDeliveryAttempt;

// The trusted remote of a delivery.
struct GitRemoteBinding {
  std::string binding_uuid;
  std::string repository_uuid;
  std::string digest;
  std::string status;    // "active" when usable
  std::string provider;  // github, gitlab or local
  std::string provider_connection_uuid;
  std::string native_repository_ref;  // for GitHub "owner/name"
  std::string broker_binding_key;

  static constexpr std::string_view kName = "GitRemoteBinding";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("binding_uuid", &GitRemoteBinding::binding_uuid),
      base::json::field("repository_uuid", &GitRemoteBinding::repository_uuid),
      base::json::field("digest", &GitRemoteBinding::digest), base::json::field("status", &GitRemoteBinding::status),
      base::json::field("provider", &GitRemoteBinding::provider),
      base::json::field("provider_connection_uuid", &GitRemoteBinding::provider_connection_uuid, base::json::OmitEmpty),
      base::json::field("native_repository_ref", &GitRemoteBinding::native_repository_ref),
      base::json::field("broker_binding_key", &GitRemoteBinding::broker_binding_key));

  [[nodiscard]] base::Result<> Validate(const GitDeliveryAttempt& attempt) const;
};

// One claimed publication attempt: "claimed", or "pushed" when an earlier
// push was recorded and waits for read-back.
struct GitDeliveryAttempt {
  std::string attempt_uuid;
  std::string organization_uuid;
  std::string delivery_uuid;
  std::string work_uuid;
  std::string ticket_uuid;
  std::string repository_uuid;
  std::string binding_uuid;
  std::string artifact_uuid;  // set when publishing from a portable artifact
  std::string state;
  std::string requested_head_oid;
  std::string destination_ref;
  std::string expected_remote_oid;  // empty when the remote ref is new
  std::string policy_digest;
  std::string lease_uuid;
  std::optional<GitRemoteBinding> binding;  // written as null when absent
  std::optional<CodingArtifact> artifact;

  static constexpr std::string_view kName = "GitDeliveryAttempt";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("attempt_uuid", &GitDeliveryAttempt::attempt_uuid),
      base::json::field("organization_uuid", &GitDeliveryAttempt::organization_uuid),
      base::json::field("delivery_uuid", &GitDeliveryAttempt::delivery_uuid),
      base::json::field("work_uuid", &GitDeliveryAttempt::work_uuid),
      base::json::field("ticket_uuid", &GitDeliveryAttempt::ticket_uuid),
      base::json::field("repository_uuid", &GitDeliveryAttempt::repository_uuid),
      base::json::field("binding_uuid", &GitDeliveryAttempt::binding_uuid),
      base::json::field("artifact_uuid", &GitDeliveryAttempt::artifact_uuid, base::json::OmitEmpty),
      base::json::field("state", &GitDeliveryAttempt::state),
      base::json::field("requested_head_oid", &GitDeliveryAttempt::requested_head_oid),
      base::json::field("destination_ref", &GitDeliveryAttempt::destination_ref),
      base::json::field("expected_remote_oid", &GitDeliveryAttempt::expected_remote_oid, base::json::OmitEmpty),
      base::json::field("policy_digest", &GitDeliveryAttempt::policy_digest),
      base::json::field("lease_uuid", &GitDeliveryAttempt::lease_uuid),
      base::json::field("binding", &GitDeliveryAttempt::binding),
      base::json::field("artifact", &GitDeliveryAttempt::artifact, base::json::OmitEmpty));

  // Also checks the binding and, when there is one, that the artifact can be
  // published from.
  [[nodiscard]] base::Result<> Validate(base::SystemTime now) const;
};

struct GitDeliveryClaimNextOutput {
  std::optional<GitDeliveryAttempt> attempt;
  bool claimed = false;

  static constexpr std::string_view kName = "GitDeliveryClaimNextOutput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("attempt", &GitDeliveryClaimNextOutput::attempt, base::json::OmitEmpty),
                      base::json::field("claimed", &GitDeliveryClaimNextOutput::claimed));

  [[nodiscard]] base::Result<> Validate(base::SystemTime now) const;
};

// Whether a portable artifact attached to the attempt can be published from:
// it belongs to the attempt, is available, verified or verifying under a
// lease that has ended, is well formed and its retention lasts.
[[nodiscard]] base::Result<> ValidateRecoverableArtifact(const CodingArtifact& artifact,
                                                         const GitDeliveryAttempt& attempt, base::SystemTime now);

struct GitDeliveryCredentialLeaseInput {
  std::string attempt_uuid;
  std::string broker_uuid;
  std::string lease_uuid;  // the attempt's delivery lease
  // Never sent: selects the provider's credential workflow. Only "github".
  std::string provider;

  static constexpr std::string_view kName = "GitDeliveryCredentialLeaseInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("attempt_uuid", &GitDeliveryCredentialLeaseInput::attempt_uuid),
                      base::json::field("broker_uuid", &GitDeliveryCredentialLeaseInput::broker_uuid),
                      base::json::field("lease_uuid", &GitDeliveryCredentialLeaseInput::lease_uuid));

  [[nodiscard]] base::Result<> Validate() const;
};

// A short-lived push credential for exactly one attempt. Error texts of its
// check never carry the token.
struct GitDeliveryCredential {
  std::string attempt_uuid;
  std::string provider;
  std::string repository;
  std::string username;
  std::string token;
  std::string expires_at;
  std::vector<std::string> scope;  // contents:write and repository:<repository>

  static constexpr std::string_view kName = "GitDeliveryCredential";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("attempt_uuid", &GitDeliveryCredential::attempt_uuid),
                      base::json::field("provider", &GitDeliveryCredential::provider),
                      base::json::field("repository", &GitDeliveryCredential::repository),
                      base::json::field("username", &GitDeliveryCredential::username),
                      base::json::field("token", &GitDeliveryCredential::token),
                      base::json::field("expires_at", &GitDeliveryCredential::expires_at),
                      base::json::field("scope", &GitDeliveryCredential::scope));

  // Bound to the attempt and its binding, with an expiry in (now + 10 s,
  // now + 65 min].
  [[nodiscard]] base::Result<> Validate(const GitDeliveryAttempt& attempt, base::SystemTime now) const;
};

// Free-form JSON objects of the records below (evidence, required action).
using JSONObject = std::map<std::string, base::json::Value>;

struct GitDeliveryPushRecordInput {
  std::string attempt_uuid;
  std::string broker_uuid;
  std::string lease_uuid;
  std::string outcome;  // "pushed"
  std::string native_push_ref;
  std::string provider_request_ref;
  JSONObject evidence;

  static constexpr std::string_view kName = "GitDeliveryPushRecordInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("attempt_uuid", &GitDeliveryPushRecordInput::attempt_uuid),
      base::json::field("broker_uuid", &GitDeliveryPushRecordInput::broker_uuid),
      base::json::field("lease_uuid", &GitDeliveryPushRecordInput::lease_uuid),
      base::json::field("outcome", &GitDeliveryPushRecordInput::outcome),
      base::json::field("native_push_ref", &GitDeliveryPushRecordInput::native_push_ref, base::json::OmitEmpty),
      base::json::field("provider_request_ref", &GitDeliveryPushRecordInput::provider_request_ref,
                        base::json::OmitEmpty),
      base::json::field("evidence", &GitDeliveryPushRecordInput::evidence, base::json::OmitEmpty));
};

struct GitDeliveryConfirmInput {
  std::string attempt_uuid;
  std::string observed_remote_oid;  // lower case
  std::string verifier_type;        // "git-readback"
  std::string verifier_uuid;
  JSONObject evidence;

  static constexpr std::string_view kName = "GitDeliveryConfirmInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("attempt_uuid", &GitDeliveryConfirmInput::attempt_uuid),
                      base::json::field("observed_remote_oid", &GitDeliveryConfirmInput::observed_remote_oid),
                      base::json::field("verifier_type", &GitDeliveryConfirmInput::verifier_type),
                      base::json::field("verifier_uuid", &GitDeliveryConfirmInput::verifier_uuid),
                      base::json::field("evidence", &GitDeliveryConfirmInput::evidence, base::json::OmitEmpty));
};

struct GitDeliveryFailInput {
  std::string attempt_uuid;
  std::string actor_uuid;
  std::string lease_uuid;
  std::string failure_class;
  bool retryable = false;
  std::string failure_reason;
  JSONObject required_action;  // "owner" and "description"
  JSONObject evidence;         // "code": the failure's diagnostic code

  static constexpr std::string_view kName = "GitDeliveryFailInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("attempt_uuid", &GitDeliveryFailInput::attempt_uuid),
                      base::json::field("actor_uuid", &GitDeliveryFailInput::actor_uuid),
                      base::json::field("lease_uuid", &GitDeliveryFailInput::lease_uuid, base::json::OmitEmpty),
                      base::json::field("failure_class", &GitDeliveryFailInput::failure_class),
                      base::json::field("retryable", &GitDeliveryFailInput::retryable),
                      base::json::field("failure_reason", &GitDeliveryFailInput::failure_reason),
                      base::json::field("required_action", &GitDeliveryFailInput::required_action),
                      base::json::field("evidence", &GitDeliveryFailInput::evidence, base::json::OmitEmpty));
};

}  // namespace runnerprotocol
