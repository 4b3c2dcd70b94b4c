/*
 * Obtains a token for one agent session by posting the run's identifiers to the core API with the
 * runner's own credential. create() settles the base URL and proves that a credential can be
 * resolved; Issue() then checks the identifiers, resolves the credential afresh, sends the request
 * and accepts the answer in fixed steps: status, size, decoding, content. Each failing step
 * returns its own coded error, so a caller can tell a bad request from an unreachable endpoint, a
 * refusal or a malformed answer. The issued token is registered for masking before it is handed
 * out.
 */
#include "runner/runtime/token_issuer.h"

#include <tuple>

#include "base/format.h"
#include "base/json_record.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/url.h"
#include "runner/core_api_url.h"
#include "runner/diagnostics.h"
#include "runnerprotocol/patterns.h"

namespace runner::runtime {
namespace {

// The session's identifier is absent because it travels in the URL path. The member order matters:
// Issue() fills this struct by position, and all members are strings, so a swap would compile and
// send the wrong identifiers.
struct TokenRequestBody {
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string worktree_uuid;

  static constexpr std::string_view kName = "runtimeTokenRequest";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("runner_instance_uuid", &TokenRequestBody::runner_instance_uuid),
                      base::json::field("runner_execution_uuid", &TokenRequestBody::runner_execution_uuid),
                      base::json::field("workspace_lease_uuid", &TokenRequestBody::workspace_lease_uuid),
                      base::json::field("worktree_uuid", &TokenRequestBody::worktree_uuid));
};

struct TokenResponseBody {
  std::string token;
  std::string token_type;

  static constexpr std::string_view kName = "runtimeTokenResponse";
  static constexpr auto kFields = std::make_tuple(base::json::field("token", &TokenResponseBody::token),
                                                  base::json::field("token_type", &TokenResponseBody::token_type));
};

bool safeIdentifier(std::string_view id) { return runnerprotocol::kSafeOpaqueIdentifierPattern.matches(id); }

// An empty lease passes only when the request says it is LeaseLess. A lease that is given must
// match the pattern even then, so the flag does not let a malformed one through.
bool identifiersValid(const runner::interfaces::RuntimeTokenRequest& r) {
  const bool leaseOK = (r.LeaseLess && r.WorkspaceLeaseUUID.empty()) || safeIdentifier(r.WorkspaceLeaseUUID);
  return safeIdentifier(r.SessionUUID) && safeIdentifier(r.RunnerInstanceUUID) &&
         safeIdentifier(r.RunnerExecutionUUID) && safeIdentifier(r.WorktreeUUID) && leaseOK;
}

base::Error requestInvalid(std::string_view summary, std::optional<base::Error> cause = std::nullopt) {
  return newDiagnostic("runtime_token_request_invalid", summary, std::move(cause));
}
base::Error responseInvalid(std::string_view summary, std::optional<base::Error> cause = std::nullopt) {
  return newDiagnostic("runtime_token_response_invalid", summary, std::move(cause));
}

}  // namespace

// The client options are fixed here for the issuer's whole life. With truncation at 65537 bytes, a
// body of 65536 arrives whole and passes the size check in Issue(), while a longer one arrives as
// 65537 and is refused there.
CoreAPIRuntimeTokenIssuer::CoreAPIRuntimeTokenIssuer(std::string baseURL,
                                                     std::shared_ptr<const auth::TokenSource> source)
    : baseURL_(std::move(baseURL)),
      source_(std::move(source)),
      client_(base::http::Options{.timeout = kTokenRequestTimeout,
                                  .redirects = base::http::Redirects::Return,
                                  // One byte past the bound tells an answer
                                  // cut short; the status comes first.
                                  .maxResponseBody = kMaxTokenResponseBytes + 1,
                                  .overflow = base::http::Overflow::Truncate,
                                  .atSign = base::http::AtSign::UserinfoOnly}) {}

base::Result<std::shared_ptr<CoreAPIRuntimeTokenIssuer>> CoreAPIRuntimeTokenIssuer::create(
    std::string_view coreAPIURL, std::shared_ptr<const auth::TokenSource> source) {
  std::string baseURL = TRY(normalizeCoreAPIBaseURL(coreAPIURL));
  if (!source) return base::fail("runtime token issuer requires an authenticated token source");
  // Resolved only to fail at start-up instead of at the first run; the value is dropped, and
  // Issue() asks the source again.
  if (auto token = source->Token(); !token) {
    return base::fail(base::errorf("runtime token issuer cannot resolve its authenticated token: %w", token.error()));
  }
  const bool https = baseURL.starts_with("https://");
  // Plain http is accepted for a loopback host alone, since the bearer token goes out with every
  // request. This check relies on the normalised URL, not on the text the caller passed.
  if (!https && !(baseURL.starts_with("http://") && hasLoopbackHost(baseURL))) {
    return base::fail("runtime token issuer requires an https core API URL or a loopback http one");
  }
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<CoreAPIRuntimeTokenIssuer>(
      new CoreAPIRuntimeTokenIssuer(std::move(baseURL), std::move(source)));
}

base::Result<std::string> CoreAPIRuntimeTokenIssuer::Issue(const base::Context& ctx,
                                                           const runner::interfaces::RuntimeTokenRequest& request) {
  // Runs before the credential is resolved and before the URL is built, so a malformed identifier
  // causes no traffic.
  if (!identifiersValid(request))
    return base::fail(requestInvalid("runtime token request contains an invalid opaque identifier"));
  auto body = base::json::encode(TokenRequestBody{request.RunnerInstanceUUID, request.RunnerExecutionUUID,
                                                  request.WorkspaceLeaseUUID, request.WorktreeUUID});
  if (!body) return base::fail(requestInvalid("runtime token request could not be encoded", body.error()));
  // Asked for on each call, so a source that renews its token is followed without rebuilding the
  // issuer.
  auto credential = source_->Token();
  if (!credential) {
    return base::fail(newDiagnostic("runtime_token_unavailable",
                                    "runtime token issuer could not resolve its authenticated credential",
                                    credential.error()));
  }
  // The session identifier is escaped although it was checked above, so it stays a single path
  // segment. The body and the credential are moved in and must not be read from their old
  // variables afterwards.
  base::http::Request req{
      .method = "POST",
      .url = baseURL_ + "/api/app/agents/sessions/" + base::url::identifierPathEscape(request.SessionUUID) +
             "/runtime-token",
      .headers = {{"User-Agent", std::string(kTokenUserAgent)},
                  {"Content-Type", "application/json"},
                  {"Accept", "application/json"}},
      .body = std::move(*body),
      .bearerToken = std::move(*credential),
      .baseLength = baseURL_.size(),
  };
  auto response = client_.send(ctx, req);
  if (!response) {
    return base::fail(
        newDiagnostic("runtime_token_unavailable", "runtime token endpoint is unavailable", response.error()));
  }
  // Checked before the size, so a refusal with an oversized error page is still reported by its
  // status. Other 2xx answers count as rejections too, as do redirects, which the client hands
  // back unfollowed.
  if (response->status != 200) {
    return base::fail(newDiagnostic(
        "runtime_token_rejected",
        base::sprintf("runtime token endpoint rejected the owned assignment with status %d", response->status)));
  }
  if (response->body.size() > kMaxTokenResponseBytes) {
    return base::fail(responseInvalid("runtime token response exceeded its bound"));
  }
  auto decoded = base::json::decodeLenient<TokenResponseBody>(response->body);
  if (!decoded) return base::fail(responseInvalid("runtime token response could not be decoded", decoded.error()));
  // The type is compared exactly, so "agent" is refused. Trimming serves only the test for a blank
  // token; the value returned keeps its surrounding spaces, if it has any.
  if (decoded->token_type != "Agent" || base::trimSpace(decoded->token).empty()) {
    return base::fail(responseInvalid("runtime token response is incomplete"));
  }
  // The runtime holds it from now on: whatever it prints back is masked.
  base::secrets::remember(decoded->token);
  return std::move(decoded->token);
}

}  // namespace runner::runtime
