// Read-only repository credentials leased for exactly one workspace
// acquisition or one environment build's source fetch; an answer that grants
// more, for other work or for too long is refused. Error texts name keys,
// never values, so the token cannot reach one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace runnerprotocol {

struct GitRepositoryCredentialLeaseInput {
  // Checked locally, never sent: the adapter drops a top-level
  // organization_uuid from every request.
  std::string organization_uuid;
  std::string runner_execution_uuid;
  std::string runner_instance_uuid;
  std::string workspace_lease_uuid;
  std::string repository_uuid;

  static constexpr std::string_view kName = "GitRepositoryCredentialLeaseInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("organization_uuid", &GitRepositoryCredentialLeaseInput::organization_uuid,
                        base::json::OmitEmpty),
      base::json::field("runner_execution_uuid", &GitRepositoryCredentialLeaseInput::runner_execution_uuid),
      base::json::field("runner_instance_uuid", &GitRepositoryCredentialLeaseInput::runner_instance_uuid),
      base::json::field("workspace_lease_uuid", &GitRepositoryCredentialLeaseInput::workspace_lease_uuid),
      base::json::field("repository_uuid", &GitRepositoryCredentialLeaseInput::repository_uuid));

  [[nodiscard]] base::Result<> Validate() const;
};

struct GitRepositoryCredential {
  std::string runner_execution_uuid;
  std::string runner_instance_uuid;
  std::string workspace_lease_uuid;
  std::string repository_uuid;
  std::string binding_uuid;
  std::string broker_binding_key;  // delivery key of the acquired repository
  std::string provider;            // github
  std::string repository;          // owner/name
  std::string username;
  std::string token;
  std::string expires_at;
  std::vector<std::string> scope;  // contents:read and repository:<repository>

  static constexpr std::string_view kName = "GitRepositoryCredential";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("runner_execution_uuid", &GitRepositoryCredential::runner_execution_uuid),
                      base::json::field("runner_instance_uuid", &GitRepositoryCredential::runner_instance_uuid),
                      base::json::field("workspace_lease_uuid", &GitRepositoryCredential::workspace_lease_uuid),
                      base::json::field("repository_uuid", &GitRepositoryCredential::repository_uuid),
                      base::json::field("binding_uuid", &GitRepositoryCredential::binding_uuid),
                      base::json::field("broker_binding_key", &GitRepositoryCredential::broker_binding_key),
                      base::json::field("provider", &GitRepositoryCredential::provider),
                      base::json::field("repository", &GitRepositoryCredential::repository),
                      base::json::field("username", &GitRepositoryCredential::username),
                      base::json::field("token", &GitRepositoryCredential::token),
                      base::json::field("expires_at", &GitRepositoryCredential::expires_at),
                      base::json::field("scope", &GitRepositoryCredential::scope));

  // Validates the request first; then the credential is bound to it, reads
  // only this repository and expires in (now + 10 s, now + 65 min].
  [[nodiscard]] base::Result<> Validate(const GitRepositoryCredentialLeaseInput& request, base::SystemTime now) const;
};

// Filled from the claimed build: its id, its lease and its repository.
struct EnvironmentBuildRepositoryCredentialLeaseInput {
  std::string environment_build_uuid;
  std::string environment_build_lease_uuid;
  std::string repository_uuid;

  static constexpr std::string_view kName = "EnvironmentBuildRepositoryCredentialLeaseInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("environment_build_uuid",
                        &EnvironmentBuildRepositoryCredentialLeaseInput::environment_build_uuid),
      base::json::field("environment_build_lease_uuid",
                        &EnvironmentBuildRepositoryCredentialLeaseInput::environment_build_lease_uuid),
      base::json::field("repository_uuid", &EnvironmentBuildRepositoryCredentialLeaseInput::repository_uuid));

  [[nodiscard]] base::Result<> Validate() const;
};

struct EnvironmentBuildRepositoryCredential {
  std::string environment_build_uuid;
  std::string environment_build_lease_uuid;
  std::string repository_uuid;
  std::string binding_uuid;
  std::string broker_binding_key;
  std::string provider;
  std::string repository;
  std::string username;
  std::string token;
  std::string expires_at;
  std::vector<std::string> scope;

  static constexpr std::string_view kName = "EnvironmentBuildRepositoryCredential";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("environment_build_uuid", &EnvironmentBuildRepositoryCredential::environment_build_uuid),
      base::json::field("environment_build_lease_uuid",
                        &EnvironmentBuildRepositoryCredential::environment_build_lease_uuid),
      base::json::field("repository_uuid", &EnvironmentBuildRepositoryCredential::repository_uuid),
      base::json::field("binding_uuid", &EnvironmentBuildRepositoryCredential::binding_uuid),
      base::json::field("broker_binding_key", &EnvironmentBuildRepositoryCredential::broker_binding_key),
      base::json::field("provider", &EnvironmentBuildRepositoryCredential::provider),
      base::json::field("repository", &EnvironmentBuildRepositoryCredential::repository),
      base::json::field("username", &EnvironmentBuildRepositoryCredential::username),
      base::json::field("token", &EnvironmentBuildRepositoryCredential::token),
      base::json::field("expires_at", &EnvironmentBuildRepositoryCredential::expires_at),
      base::json::field("scope", &EnvironmentBuildRepositoryCredential::scope));

  // The same properties as the workspace credential, with texts of its own.
  [[nodiscard]] base::Result<> Validate(const EnvironmentBuildRepositoryCredentialLeaseInput& request,
                                        base::SystemTime now) const;
};

}  // namespace runnerprotocol
