/*
 * Stores a build's evidence document in three steps: a POST to the core API opens an upload
 * session, a PUT sends the bytes to the URL that session names, and a second POST completes the
 * upload and returns a confirmation. Both POSTs go through coreJSON, which adds the bearer token
 * and vets the answer; the PUT uses a separate client and carries no token. The digest and size
 * computed at the start tie the steps together, since the confirmation must repeat them. The first
 * failing step ends the upload with an error, and nothing is retried here.
 */
#include "runner/environmentbuild/evidence.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/pattern.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "runner/transfer_url.h"
#include "runner/core_api_url.h"
#include "runnerprotocol/canonical.h"
#include "runnerprotocol/patterns.h"

namespace runner::environmentbuild {
namespace {

// Bounds both the document sent and an API answer received.
constexpr size_t kMaxDocumentBytes = 1 << 20;
// Enough for the storage reply, of which only the status is used.
constexpr size_t kMaxDiscardedBytes = 64 << 10;
constexpr std::string_view kUserAgent = "quarnel-sabrel/environment-builder-v1";

struct EvidenceUploadSession {
  std::string environment_build_uuid;
  std::string storage_object_uuid;
  std::string upload_url;
  std::string method;
  std::map<std::string, std::string> required_headers;
  std::string expires_at;
  static constexpr auto kFields =
      std::make_tuple(base::json::field("environment_build_uuid", &EvidenceUploadSession::environment_build_uuid),
                      base::json::field("storage_object_uuid", &EvidenceUploadSession::storage_object_uuid),
                      base::json::field("upload_url", &EvidenceUploadSession::upload_url),
                      base::json::field("method", &EvidenceUploadSession::method),
                      base::json::field("required_headers", &EvidenceUploadSession::required_headers),
                      base::json::field("expires_at", &EvidenceUploadSession::expires_at));
};

// The API's account of what was stored. It is compared field by field with local values before the
// upload counts as done.
struct UploadConfirmation {
  std::string environment_build_uuid;
  std::string storage_object_uuid;
  std::string sha256;
  int64_t size_bytes = 0;
  bool verified = false;
  static constexpr auto kFields = std::make_tuple(
      base::json::field("environment_build_uuid", &UploadConfirmation::environment_build_uuid),
      base::json::field("storage_object_uuid", &UploadConfirmation::storage_object_uuid),
      base::json::field("sha256", &UploadConfirmation::sha256),
      base::json::field("size_bytes", &UploadConfirmation::size_bytes),
      base::json::field("verified", &UploadConfirmation::verified));
};

bool safeID(const std::string& id) { return runnerprotocol::kSafeOpaqueIdentifierPattern.matches(id); }

// Decides whether a session may be used before any document byte leaves. The remaining lifetime
// must lie between 10 and 960 seconds: one with 300 seconds left passes, one with 5 seconds or an
// hour left does not. The header rule demands exactly the one header that the PUT sends, and
// testing the size first keeps begin() from being read on an empty map.
bool sessionValid(const EvidenceUploadSession& s, base::SystemTime expires,
                  const runnerprotocol::EnvironmentBuild& build) {
  const auto ahead = expires - base::now();
  return s.environment_build_uuid == build.environment_build_uuid && safeID(s.storage_object_uuid) &&
         s.method == "PUT" && ahead >= std::chrono::seconds(10) && ahead <= std::chrono::seconds(960) &&
         s.required_headers.size() == 1 && s.required_headers.begin()->first == "Content-Type" &&
         s.required_headers.begin()->second == "application/json" &&
         runner::validateTransferURL(s.upload_url).has_value();
}

// Answers are read up to maxBody and the rest left unread, so a long body
// never hides the status it came with.
base::http::Client client(std::chrono::seconds timeout, size_t maxBody) {
  base::http::Options options;
  options.timeout = timeout;
  // A redirect comes back as an ordinary status, which the callers' status checks refuse, so
  // neither token nor document follows it to another address.
  options.redirects = base::http::Redirects::Return;
  options.maxResponseBody = maxBody;
  options.overflow = base::http::Overflow::Truncate;
  return base::http::Client(options);
}

}  // namespace

base::Result<std::shared_ptr<CoreAPIEnvironmentEvidenceTransport>> CoreAPIEnvironmentEvidenceTransport::create(
    const std::string& baseURL, std::shared_ptr<const auth::TokenSource> tokens) {
  auto normalized = runner::normalizeCoreAPIBaseURL(baseURL);
  if (!normalized) return base::fail("environment evidence core API URL is invalid");
  if (!tokens) return base::fail("environment evidence API token source is required");
  // A trial fetch whose token is dropped: a source that cannot deliver fails at creation and not
  // in the middle of a build.
  if (!tokens->Token()) return base::fail("environment evidence API token source is unavailable");
  std::shared_ptr<CoreAPIEnvironmentEvidenceTransport> transport(new CoreAPIEnvironmentEvidenceTransport());
  transport->baseURL_ = *normalized;
  transport->tokens_ = std::move(tokens);
  // The extra byte makes an oversized answer visible. Bodies are cut at this limit, so one of
  // exactly 1 MiB passes the later size check, while a longer one arrives as 1 MiB plus one byte
  // and is refused.
  transport->coreClient_ = client(std::chrono::seconds(60), kMaxDocumentBytes + 1);
  // The document transfer gets 15 minutes, against one minute for an API call.
  transport->transferClient_ = client(std::chrono::seconds(900), kMaxDiscardedBytes);
  return transport;
}

// Sends one JSON POST and decodes the answer as the given record type. Checks run in a fixed
// order: status, cache marking, size, syntax, fields, trailing data. The error texts name the
// failed stage but leave out the answer's body.
template <class Answer>
base::Result<Answer> CoreAPIEnvironmentEvidenceTransport::coreJSON(const base::Context& ctx, const std::string& path,
                                                                   const base::json::Value& request) {
  auto body = base::json::encode(request);
  if (!body) return base::fail("environment evidence API request is invalid");
  // Asked for on each call, because a long PUT may lie between the two API calls and the first
  // token need not outlast it.
  auto token = tokens_->Token();
  if (!token) return base::fail("environment evidence API token source is unavailable");
  base::http::Request req{.method = "POST", .url = baseURL_ + path, .body = *body, .bearerToken = *token};
  req.headers.add("Accept", "application/json");
  req.headers.add("Content-Type", "application/json");
  req.headers.add("User-Agent", std::string(kUserAgent));
  auto response = coreClient_.send(ctx, req);
  if (!response) return base::fail("environment evidence API is unavailable");
  if (response->status != 200) {
    return base::fail(base::sprintf("environment evidence API rejected the request with status %d", response->status));
  }
  // Compared in lower case and as a substring, so "private, No-Store" is accepted; a missing
  // header is refused. The session answer holds an upload URL that must not linger in a cache.
  if (base::toLowerUnicode(response->headers.get("Cache-Control")).find("no-store") == std::string::npos) {
    return base::fail("environment evidence API response is not marked no-store");
  }
  if (response->body.size() > kMaxDocumentBytes) return base::fail("environment evidence API response is invalid");
  auto first = base::json::parseFirst(response->body);
  if (!first) return base::fail("environment evidence API response is invalid");
  auto answer = base::json::fromValue<Answer>(first->value, base::json::Strictness::Strict);
  if (!answer) return base::fail("environment evidence API response is invalid");
  if (!first->rest.empty()) return base::fail("environment evidence API response has trailing data");
  return *answer;
}

base::Result<EnvironmentEvidenceUpload> CoreAPIEnvironmentEvidenceTransport::UploadEnvironmentEvidence(
    const base::Context& ctx, const runnerprotocol::EnvironmentBuild& build, const std::string& document) {
  // All preconditions are tested before any request: well-formed build and lease identifiers, a
  // build in the "publishing" state, and a document of 1 byte to 1 MiB.
  if (!safeID(build.environment_build_uuid) || !safeID(build.lease_uuid) || build.status != "publishing" ||
      document.empty() || document.size() > kMaxDocumentBytes) {
    return base::fail("environment evidence upload contract is invalid");
  }
  // Taken over the exact bytes that the PUT sends; both API requests and the final comparison use
  // these two values.
  const std::string digest = runnerprotocol::sha256Hex(document);
  const int64_t size = static_cast<int64_t>(document.size());
  const std::string prefix =
      "/api/app/runners/environment-builds/" + base::url::pathEscape(build.environment_build_uuid);
  base::json::Value open = base::json::Value::object();
  open["lease_uuid"] = build.lease_uuid;
  open["evidence_sha256"] = digest;
  open["size_bytes"] = size;
  const auto session = TRY(coreJSON<EvidenceUploadSession>(ctx, prefix + "/evidence-upload", open));
  // The expiry is a time by the answer's type: text that is none makes the
  // answer malformed, not merely an unusable session.
  const auto expires = base::parseRFC3339(session.expires_at);
  if (!expires) return base::fail("environment evidence API response is invalid");
  if (!sessionValid(session, *expires, build)) return base::fail("environment evidence upload session is invalid");
  // The address comes from the session and has passed sessionValid. No bearer token is set, so the
  // API credential stays out of the storage request.
  base::http::Request put{.method = "PUT", .url = session.upload_url, .body = document};
  // Fixed here and not copied from the session, which is sound because sessionValid has already
  // required this very header and value.
  put.headers.add("Content-Type", "application/json");
  auto stored = transferClient_.send(ctx, put);
  if (!stored) return base::fail("environment evidence upload is unavailable");
  if (stored->status != 200 && stored->status != 201 && stored->status != 204) {
    return base::fail(base::sprintf("environment evidence upload failed with status %d", stored->status));
  }
  // Starts from a copy of the opening request, so lease, digest and size are repeated unchanged
  // and only the storage object is added.
  base::json::Value complete = open;
  complete["storage_object_uuid"] = session.storage_object_uuid;
  const auto confirmation = TRY(coreJSON<UploadConfirmation>(ctx, prefix + "/evidence-upload-complete", complete));
  // Every field must agree, and the verified flag alone is not enough: for a 2048-byte document,
  // an answer with size 2047 is refused even when verified is true.
  if (confirmation.environment_build_uuid != build.environment_build_uuid ||
      confirmation.storage_object_uuid != session.storage_object_uuid || confirmation.sha256 != digest ||
      confirmation.size_bytes != size || !confirmation.verified) {
    return base::fail("environment evidence confirmation is invalid");
  }
  // By now these values equal the session's identifier and the locally computed digest and size.
  return EnvironmentEvidenceUpload{confirmation.storage_object_uuid, confirmation.sha256, confirmation.size_bytes};
}

}  // namespace runner::environmentbuild
