/*
 * Turns the pod's Azure identity settings into a token source, then trades the projected token for
 * an access token on request. create settles the client ID, file path, token URL and HTTP client
 * once; scopedToken only reads those members, so a change to the identity settings needs a new
 * source, while a replaced token file is picked up by the next call.
 */
#include "registrysession/workload_identity.h"

#include "base/strings.h"
#include "registrysession/exchange.h"

namespace registrysession {

base::Result<WorkloadIdentityTokenSource> WorkloadIdentityTokenSource::create(const Platform& platform) {
  const AzureIdentity identity = readAzureIdentity();
  TRY(checkAuthorityHost(identity));
  TRY(checkIdentifiers(identity));
  TRY(validateProjectedTokenPath(platform.federatedTokenRoot, identity.federatedTokenPath));
  // A configured origin replaces only the start of the token URL. The authority host in the
  // identity has been checked by then, whichever origin is used.
  const std::string origin =
      platform.authorityOrigin.empty() ? "https://" + std::string(kPublicAuthorityHost) : platform.authorityOrigin;
  return WorkloadIdentityTokenSource(identity.clientID, identity.federatedTokenPath,
                                     authorityTokenURL(origin, identity.tenantID),
                                     hardenedClient(platform.azureCAFile));
}

WorkloadIdentityTokenSource::WorkloadIdentityTokenSource(std::string clientID, std::string federatedTokenPath,
                                                         std::string authorityTokenURL, base::http::Client client)
    : clientID_(std::move(clientID)),
      federatedTokenPath_(std::move(federatedTokenPath)),
      authorityTokenURL_(std::move(authorityTokenURL)),
      client_(std::move(client)) {}

base::Result<std::string> WorkloadIdentityTokenSource::scopedToken(const base::Context& ctx,
                                                                   std::string_view scope) const {
  const std::string trimmed(base::trimSpace(scope));
  if (trimmed.empty()) return base::fail(base::Error("azure token scope is required"));
  // The read is bounded by kFederatedTokenMaxBytes, and a failure returns here, before any request
  // is sent.
  const auto federatedToken = TRY(readToken(federatedTokenPath_, "federated token", kFederatedTokenMaxBytes));
  return exchangeAzureToken(ctx, client_, authorityTokenURL_, clientID_, trimmed, federatedToken);
}

}  // namespace registrysession
