// Azure AD access tokens of any scope, obtained with the pod's projected
// federated token (Azure workload identity). Nothing is cached: every call
// reads the token file again and makes the exchange again.
#pragma once

#include <string>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "registrysession/configuration.h"

namespace registrysession {

class WorkloadIdentityTokenSource {
 public:
  // Reads the Azure workload identity variables and checks, in order, the
  // authority, the identifiers and the projected token path; every error is
  // a configuration error (see configuration.h).
  [[nodiscard]] static base::Result<WorkloadIdentityTokenSource> create(const Platform& platform = {});

  // An access token for scope (trimmed). Errors: "azure token scope is
  // required" (plain, before any file is read), the configuration errors
  // "federated token is unavailable" / "federated token is invalid", and
  // those of exchangeAzureToken. Safe to call from several threads.
  [[nodiscard]] base::Result<std::string> scopedToken(const base::Context& ctx, std::string_view scope) const;

 private:
  WorkloadIdentityTokenSource(std::string clientID, std::string federatedTokenPath, std::string authorityTokenURL,
                              base::http::Client client);

  std::string clientID_;
  std::string federatedTokenPath_;
  std::string authorityTokenURL_;
  base::http::Client client_;
};

}  // namespace registrysession
