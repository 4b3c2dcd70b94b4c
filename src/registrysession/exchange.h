// The HTTPS exchanges of the registry session: hardened clients, a bounded
// request whose errors name only what was attempted, form posts and the
// Azure AD token exchange. No error text carries a token, a URL, a status
// or the text of an underlying error.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"

namespace registrysession {

// Connection and TLS set-up within 10s, TLS 1.2 or later, each whole
// exchange within 30s, no proxy, 3xx answers returned (boundedRequest
// refuses them) and no more than one byte past kMaxAnswerBytes read. caFile
// empty: the system's roots; otherwise only the certificates in that PEM
// file.
base::http::Client hardenedClient(const std::string& caFile);

inline constexpr size_t kMaxAnswerBytes = 1048576;

// Sends request and returns the answer's body when its status is 200.
// Errors, in the order tested: "<label> failed" (transport, time limit, a
// redirect whatever its body), "<label> response is invalid" (an answer
// over kMaxAnswerBytes, whatever its status), "<label> was rejected"
// (another status).
[[nodiscard]] base::Result<std::string> boundedRequest(const base::Context& ctx, const base::http::Client& client,
                                                       const base::http::Request& request, std::string_view label);

// A POST of fields, form-encoded in ascending key order, accepting JSON;
// errors as boundedRequest.
[[nodiscard]] base::Result<std::string> postForm(const base::Context& ctx, const base::http::Client& client,
                                                 const std::string& url,
                                                 const std::map<std::string, std::string>& fields,
                                                 std::string_view label);

// Trades the federated token for an Azure AD access token of scope.
// Errors: those of postForm with the label "Azure workload identity
// exchange", and "azure workload identity response is invalid".
[[nodiscard]] base::Result<std::string> exchangeAzureToken(const base::Context& ctx, const base::http::Client& client,
                                                           const std::string& tokenURL, const std::string& clientID,
                                                           const std::string& scope, const std::string& federatedToken);

// "https://<authority>/<tenant, path-escaped>/oauth2/v2.0/token".
std::string authorityTokenURL(const std::string& authorityOrigin, const std::string& tenantID);

}  // namespace registrysession
