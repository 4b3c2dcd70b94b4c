/*
 * Sends the HTTPS requests of the registry session and reduces every failure to a short text built
 * from a label. The calls nest: exchangeAzureToken builds the form fields, postForm encodes them
 * and sets the headers, and boundedRequest sends the request and judges the answer. The size test
 * in boundedRequest relies on the limit set in hardenedClient, so the two must change together.
 */
#include "registrysession/exchange.h"

#include <chrono>

#include "base/json_record.h"
#include "base/url.h"
#include "registrysession/configuration.h"

namespace registrysession {
namespace {

struct AzureTokenResponse {
  std::string access_token;
  static constexpr auto kFields = std::make_tuple(base::json::field("access_token", &AzureTokenResponse::access_token));
};

// The statuses on which a client that follows redirects would move on.
bool isRedirect(const base::http::Response& response) {
  // A listed status without a Location header is not a redirect here. It falls through to the
  // later tests in boundedRequest, so a bare 302 with a small body ends as "was rejected". A 304
  // takes the same way through the default case.
  switch (response.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308: return response.headers.has("Location");
    default: return false;
  }
}

std::string formEncode(const std::map<std::string, std::string>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    // The first pair adds at least its "=", so an empty body means that no pair was written yet.
    // The fields client_id=abc and scope=x give "client_id=abc&scope=x"; an empty map gives an
    // empty body.
    if (!body.empty()) body += '&';
    body += base::url::queryEscape(key) + "=" + base::url::queryEscape(value);
  }
  return body;
}

}  // namespace

base::http::Client hardenedClient(const std::string& caFile) {
  return base::http::Client({
      .timeout = std::chrono::seconds(30),
      .connectTimeout = std::chrono::seconds(10),
      .redirects = base::http::Redirects::Return,
      // One byte past the bound tells an oversized answer apart without
      // reading the rest, and keeps the status for the redirect test.
      .maxResponseBody = kMaxAnswerBytes + 1,
      .overflow = base::http::Overflow::Truncate,
      .caFile = caFile,
      .proxy = base::http::Proxy::None,
      .tls = base::http::TlsFloor::V1_2,
  });
}

base::Result<std::string> boundedRequest(const base::Context& ctx, const base::http::Client& client,
                                         const base::http::Request& request, std::string_view label) {
  const std::string name(label);
  auto response = client.send(ctx, request);
  // The client's own error names the URL: it is not carried.
  if (!response) return base::fail(base::Error(name + " failed"));
  // A refused redirect ends the request before its body counts.
  if (isRedirect(*response)) return base::fail(base::Error(name + " failed"));
  // The client cuts the body at 1048577 bytes, one more than kMaxAnswerBytes. A body of exactly
  // 1048576 bytes passes, while anything longer arrives as 1048577 and is refused, so a truncated
  // body is never returned as a whole one.
  if (response->body.size() > kMaxAnswerBytes) return base::fail(base::Error(name + " response is invalid"));
  if (response->status != 200) return base::fail(base::Error(name + " was rejected"));
  return std::move(response->body);
}

base::Result<std::string> postForm(const base::Context& ctx, const base::http::Client& client, const std::string& url,
                                   const std::map<std::string, std::string>& fields, std::string_view label) {
  base::http::Request request{.method = "POST", .url = url, .body = formEncode(fields)};
  request.headers.set("Accept", "application/json");
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  return boundedRequest(ctx, client, request, label);
}

base::Result<std::string> exchangeAzureToken(const base::Context& ctx, const base::http::Client& client,
                                             const std::string& tokenURL, const std::string& clientID,
                                             const std::string& scope, const std::string& federatedToken) {
  const auto body = TRY(postForm(ctx, client, tokenURL,
                                 {{"client_assertion", federatedToken},
                                  {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                                  {"client_id", clientID},
                                  {"grant_type", "client_credentials"},
                                  {"scope", scope}},
                                 "Azure workload identity exchange"));
  auto answer = base::json::decodeLenient<AzureTokenResponse>(body);
  // An answer that does not decode and a token that isValidToken refuses give the same error, and
  // the decoder's own error is dropped. The status was already 200 at this point, because postForm
  // fails on any other.
  if (!answer || !isValidToken(answer->access_token)) {
    return base::fail(base::Error("azure workload identity response is invalid"));
  }
  return std::move(answer->access_token);
}

std::string authorityTokenURL(const std::string& authorityOrigin, const std::string& tenantID) {
  // The origin is joined as it stands, so it must come without a trailing slash, or the path would
  // begin with two.
  return authorityOrigin + "/" + base::url::pathEscape(tenantID) + "/oauth2/v2.0/token";
}

}  // namespace registrysession
