#include "api/client.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/config.h"
#include "logging/logger.h"

namespace api {

namespace {

using logging::Level;

constexpr std::string_view kRedirectsPath = "/api/app/hook/redirects";

int64_t clampLimit(int64_t limit) {
  if (limit <= 0) return 10;
  return std::min<int64_t>(limit, 100);
}

base::http::Options clientOptions() {
  // A hundred events with large bodies fit; an answer that never ends fails
  // the exchange instead of growing the process without limit.
  return base::http::Options{.timeout = kRequestTimeout,
                             .redirects = base::http::Redirects::Follow,
                             .maxResponseBody = kMaxAnswerBytes,
                             .atSign = base::http::AtSign::UserinfoOnly};
}

base::Error statusError(const std::string& method, const std::string& path, const base::http::Response& response) {
  return base::errorf("api %s %s: %s (%s)", method, path, statusText(response), response.body);
}

}  // namespace

std::string coreAPIBaseURL(const config::Config& cfg) {
  std::string url = cfg.CoreAPIURL();
  if (url.ends_with('/')) url.pop_back();
  return url;
}

Client::Client(std::string baseURL, std::string token)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), http_(clientOptions()) {}

base::Result<base::http::Response> Client::exchange(const base::Context& ctx, const std::string& method,
                                                    const std::string& path, std::string body) const {
  base::http::Request req{.method = method,
                          .url = baseURL_ + path,
                          .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                          .body = std::move(body),
                          .bearerToken = token_,
                          .baseLength = baseURL_.size()};
  auto response = TRY(http_.send(ctx, req));
  if (response.status >= 400) return base::fail(statusError(method, path, response));
  return response;
}

base::Result<std::vector<Redirect>> Client::ListRedirects(const base::Context& ctx) const {
  auto response = TRY(exchange(ctx, "GET", std::string(kRedirectsPath), ""));
  // A stream decoder: the first value is read, whatever follows is not.
  if (base::trimSpace(response.body).empty()) return base::fail("EOF");
  auto first = TRY(base::json::parseFirst(response.body));
  return base::json::fromValue<std::vector<Redirect>>(first.value, base::json::Strictness::Lenient);
}

base::Result<PollResult> Client::PollEvents(const base::Context& ctx, const std::string& redirectUUID, int64_t limit,
                                            int64_t offset) const {
  const std::string path = base::sprintf("%s/%s/events?limit=%d&offset=%d", kRedirectsPath,
                                         base::url::identifierPathEscape(redirectUUID), clampLimit(limit), offset);
  base::http::Request req{.method = "GET",
                          .url = baseURL_ + path,
                          .headers = {{"Accept", "application/json"}},
                          .bearerToken = token_,
                          .baseLength = baseURL_.size()};
  logging::logf(Level::Debug, "[poll] request GET %s", logSafeURL(req.url));
  auto response = TRY(http_.send(ctx, req));
  if (response.status >= 400) return base::fail(statusError("GET", path, response));
  logging::logf(Level::Debug, "[poll] response status=%d bytes=%d", response.status, response.body.size());
  return decodePollAnswer(response.body);
}

base::Result<> Client::AcknowledgeEvent(const base::Context& ctx, const std::string& redirectUUID,
                                        const std::string& eventUUID, int64_t localStatusCode,
                                        const std::string& localResponseBody, const std::string& forwardedAt,
                                        const std::string& errorMessage) const {
  const std::string path =
      base::sprintf("%s/%s/events/%s/acknowledge", kRedirectsPath, base::url::identifierPathEscape(redirectUUID),
                    base::url::identifierPathEscape(eventUUID));
  auto body = TRY(base::json::encode(AcknowledgeRequest{.local_status_code = localStatusCode,
                                                        .local_response_body = localResponseBody,
                                                        .forwarded_at = forwardedAt,
                                                        .error_message = errorMessage}));
  TRY(exchange(ctx, "POST", path, std::move(body)));
  return {};
}

std::string statusText(const base::http::Response& response) {
  std::string text = std::to_string(response.status);
  if (!response.reason.empty()) text += " " + response.reason;
  return text;
}

namespace {

// Where a path's parameters begin: its first ';', '&' or '=', raw or
// percent-encoded (as is an encoded '?' or '#'); npos when none.
size_t parametersStart(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == ';' || path[i] == '&' || path[i] == '=') return i;
    if (path[i] != '%' || i + 2 >= path.size()) continue;
    const std::string code = base::toLowerASCII(path.substr(i + 1, 2));
    if (code == "3b" || code == "26" || code == "3d" || code == "3f" || code == "23") return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string logSafeURL(std::string_view url) {
  // A mistyped URL is never dialled: all that may be user information goes
  // (a '?' or '#' may sit in its password), then its query and parameters.
  if (!base::url::split(url)) {
    std::string shown = base::url::redact(url);
    shown.resize(std::min(shown.find_first_of("?#"), shown.size()));
    return shown.substr(0, parametersStart(shown));
  }
  // The query and fragment go first, from the URL as written: an '@' in
  // them ("?notify=ops@example.com&key=...") would otherwise be taken for
  // the end of user information and bring the rest of the query along.
  const size_t cut = std::min(url.find_first_of("?#"), url.size());
  const std::string head = base::url::redact(url.substr(0, cut));
  const auto parts = base::url::split(head);
  if (!parts) return "";
  const std::string scheme = head.substr(0, head.find(':')) + "://";
  // An authority no client would dial ("u:pa" of "u:pa?ss@host", an empty
  // port) is most likely the start of user information cut at its '?'.
  if (!parts->authority.empty() && !base::url::parseAuthority(parts->authority)) return scheme;
  // With an '@' in what was cut, user information may end there, at the
  // last '@' before the host: all before the '?' or '#' may be a password
  // ("tok#en@host", "deploy:QL@Qb#@host", "u:12/pw?x@host"), or an address
  // in the query may follow a real host. Nothing tells them apart, so
  // nothing of it is shown.
  if (url.substr(cut).find('@') != std::string_view::npos) return scheme;
  return scheme + std::string(parts->authority) + std::string(parts->path.substr(0, parametersStart(parts->path)));
}

std::string logSafeText(std::string_view text) {
  std::string out;
  for (;;) {
    const auto start = std::min(text.find("\"http://"), text.find("\"https://"));
    const auto end = start == std::string_view::npos ? start : text.find('"', start + 1);
    if (end == std::string_view::npos) break;
    out.append(text.substr(0, start + 1)).append(logSafeURL(text.substr(start + 1, end - start - 1)));
    text.remove_prefix(end);
    out.push_back('"');
    text.remove_prefix(1);
  }
  out.append(text);
  return out;
}

}  // namespace api
