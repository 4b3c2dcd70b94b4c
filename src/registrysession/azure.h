// The managed registry pull Secret kept fresh with Azure workload identity:
// one refresh trades the pod's federated token for an Azure AD token, that
// for an Azure Container Registry refresh token, and writes the refresh
// token into the pre-created "kubernetes.io/dockerconfigjson" Secret of the
// pod's own cluster in one PUT. Nothing before the PUT writes anything.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/json_record.h"
#include "base/result.h"
#include "registrysession/configuration.h"
#include "registrysession/labels.h"

namespace registrysession {

// The ACR login-server domain a registry must belong to, and the resource
// whose ".default" scope the Azure AD exchange asks for.
inline constexpr std::string_view kRegistryDomain = "azurecr.io";
inline constexpr std::string_view kRegistryScope = "https://containerregistry.azure.net/.default";
// The labels that mark a Secret as ours.
inline constexpr std::string_view kManagedByLabel = "quarnel.com/managed-by";
static_assert(kManagedByLabel.starts_with(kOrganisationLabelDomain) &&
              kManagedByLabel.substr(kOrganisationLabelDomain.size()) == "/managed-by");
inline constexpr std::string_view kManagedByValue = "environment-builder-acr";
inline constexpr std::string_view kNameLabel = "app.kubernetes.io/name";
inline constexpr std::string_view kNameValue = "talvendo-acr-session";

struct AzureRefreshResult {
  std::string registry;
  std::string namespace_;
  std::string secret;
  std::string outcome;  // always "updated"
  static constexpr auto kFields = std::make_tuple(base::json::field("registry", &AzureRefreshResult::registry),
                                                  base::json::field("namespace", &AzureRefreshResult::namespace_),
                                                  base::json::field("secret", &AzureRefreshResult::secret),
                                                  base::json::field("outcome", &AzureRefreshResult::outcome));
};

// Refreshes the Secret namespace/secret with a session for registry (the
// three trimmed; registry lower-cased), reading the Azure workload identity
// and Kubernetes service variables. Configuration errors (they wrap
// configurationInvalid()), in the order checked: "Azure authority host is
// not trusted", "registry must be one ACR login server", "Kubernetes target
// is invalid", "Azure workload identity is invalid", the token path errors
// of validateProjectedTokenPath, "Kubernetes service is unavailable",
// "Kubernetes CA is unavailable", "Kubernetes CA is invalid"; then, while
// refreshing, "Kubernetes service account token is unavailable|invalid" and
// "Azure federated token is unavailable|invalid". Other errors: "kubernetes
// registry Secret is not managed by Talvendo" (nothing is sent to Azure),
// "azure workload identity response is invalid", "ACR token response is
// invalid", and "<label> failed|response is invalid|was rejected" for the
// labels "Kubernetes Secret read", "Azure workload identity exchange", "ACR
// token exchange" and "Kubernetes Secret update".
[[nodiscard]] base::Result<AzureRefreshResult> refreshAzure(const base::Context& ctx, std::string_view registry,
                                                            std::string_view namespace_, std::string_view secret,
                                                            const Platform& platform = {});

}  // namespace registrysession
