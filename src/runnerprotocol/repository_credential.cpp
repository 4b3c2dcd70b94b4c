/*
 * Decides whether a leased repository credential may be used for the work it was requested for.
 * Both credential checks take the same path: the request is validated, the answer's ids are
 * compared with it, the binding fields are checked, and validateReadGrant judges provider,
 * material, expiry and scope. The first step that fails ends the check with its own text.
 * CredentialTexts carries those texts and the one rule in which the two kinds differ, and the
 * current time comes from the caller.
 */
#include "runnerprotocol/repository_credential.h"

#include <initializer_list>
#include <utility>

#include "base/format.h"
#include "runnerprotocol/credential_material.h"
#include "runnerprotocol/field_checks.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/time_window.h"

namespace runnerprotocol {
namespace {

// Both limits are counted from the caller's now: 10 seconds at the near end and 3900 seconds,
// which is 65 minutes, at the far end.
constexpr int64_t kMinLifeSeconds = 10;
constexpr int64_t kMaxLifeSeconds = 3900;


// Where the two credential checks differ: their texts and how a scope that
// is not exactly the two grants is reported.
struct CredentialTexts {
  const char* provider;
  const char* material;
  const char* expiry;
  const char* scope;
  const char* incomplete;
  bool countIsScopeError;  // a list of other than two entries is a bad scope
};

constexpr CredentialTexts kWorkspaceTexts{
    "repository credential provider identity is invalid",
    "repository credential material is invalid",
    "repository credential expiry is invalid",
    "repository credential scope is invalid",
    "repository credential does not cover exact read acquisition",
    true,
};

// Provider and material share one text, so a build's error does not tell which of the two failed.
constexpr CredentialTexts kBuildTexts{
    "environment build credential material is invalid",
    "environment build credential material is invalid",
    "environment build credential expiry is invalid",
    "environment build credential scope is invalid",
    "environment build credential is not exact read-only authority",
    false,
};

// Steps 4 to 8 of both checks: provider, material, expiry and exact scope.
base::Result<> validateReadGrant(const CredentialTexts& texts, const std::string& provider,
                                 const std::string& repository, const std::string& username, const std::string& token,
                                 const std::string& expiresAt, const std::vector<std::string>& scope,
                                 base::SystemTime now) {
  // The repository has to pass its pattern here because the scope expected further down is built
  // from it.
  if (provider != "github" || !kProviderRepositoryPattern.matches(repository)) return base::fail(texts.provider);
  if (username != kAccessTokenUsername || !isAccessToken(token)) return base::fail(texts.material);
  if (!timeWithin(expiresAt, addSeconds(now, kMinLifeSeconds), addSeconds(now, kMaxLifeSeconds))) {
    return base::fail(texts.expiry);
  }
  // A workspace list of one or three entries stops here with the scope text. For a build the same
  // list goes on to the loop and, if its entries are allowed, ends as incomplete.
  if (texts.countIsScopeError && scope.size() != 2) return base::fail(texts.scope);
  const std::string repositoryScope = std::string(kRepositoryScopePrefix) + repository;
  bool read = false;
  bool named = false;
  for (const std::string& entry : scope) {
    // One entry outside the two grants refuses the whole list, so a broader right cannot ride
    // along with the expected ones.
    if (!isBoundedScopeEntry(entry) || (entry != kContentsReadScope && entry != repositoryScope)) {
      return base::fail(texts.scope);
    }
    read = read || entry == kContentsReadScope;
    named = named || entry == repositoryScope;
  }
  // Two entries alone are not enough: the read scope given twice leaves named false. For a build,
  // the size test also refuses three entries that hold both grants and repeat one.
  if (scope.size() != 2 || !read || !named) return base::fail(texts.incomplete);
  return {};
}

}  // namespace

base::Result<> GitRepositoryCredentialLeaseInput::Validate() const {
  TRY(requireSafe({
      {"runner_execution_uuid", &runner_execution_uuid},
      {"runner_instance_uuid", &runner_instance_uuid},
      {"workspace_lease_uuid", &workspace_lease_uuid},
      {"repository_uuid", &repository_uuid},
  }));
  // The organization is optional: an empty value passes, any other has to be a safe identifier.
  if (!organization_uuid.empty() && !isSafeIdentifier(organization_uuid)) return base::fail("organization_uuid is invalid");
  return {};
}

base::Result<> GitRepositoryCredential::Validate(const GitRepositoryCredentialLeaseInput& request,
                                                 base::SystemTime now) const {
  // Checked first, so that the equalities below carry the request's identifier checks over to the
  // credential's four ids.
  TRY(request.Validate());
  if (runner_execution_uuid != request.runner_execution_uuid || runner_instance_uuid != request.runner_instance_uuid ||
      workspace_lease_uuid != request.workspace_lease_uuid || repository_uuid != request.repository_uuid) {
    return base::fail("repository credential does not match the owned workspace");
  }
  // These two arrive with the answer and have no counterpart in the request, so only their form
  // can be checked.
  for (const auto& [key, value] :
       {KeyedValue{"binding_uuid", &binding_uuid}, KeyedValue{"broker_binding_key", &broker_binding_key}}) {
    if (!isSafeIdentifier(*value)) return base::fail(base::errorf("repository credential %s is invalid", key));
  }
  return validateReadGrant(kWorkspaceTexts, provider, repository, username, token, expires_at, scope, now);
}

base::Result<> EnvironmentBuildRepositoryCredentialLeaseInput::Validate() const {
  return requireSafe({
      {"environment_build_uuid", &environment_build_uuid},
      {"environment_build_lease_uuid", &environment_build_lease_uuid},
      {"repository_uuid", &repository_uuid},
  });
}

base::Result<> EnvironmentBuildRepositoryCredential::Validate(
    const EnvironmentBuildRepositoryCredentialLeaseInput& request, base::SystemTime now) const {
  TRY(request.Validate());
  if (environment_build_uuid != request.environment_build_uuid ||
      environment_build_lease_uuid != request.environment_build_lease_uuid ||
      repository_uuid != request.repository_uuid) {
    return base::fail("environment build credential correlation is invalid");
  }
  // One text covers both fields, where the workspace check names the key that failed.
  if (!isSafeIdentifier(binding_uuid) || !isSafeIdentifier(broker_binding_key)) {
    return base::fail("environment build credential binding is invalid");
  }
  return validateReadGrant(kBuildTexts, provider, repository, username, token, expires_at, scope, now);
}

}  // namespace runnerprotocol
