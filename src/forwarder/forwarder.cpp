#include "forwarder/forwarder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include "api/client.h"
#include "base/format.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "forwarder/target_url.h"
#include "logging/logger.h"

namespace forwarder {

namespace {

using logging::Level;
using namespace std::chrono_literals;

// Framing belongs to the client that sends the replay, not to the sender
// whose request was captured.
constexpr std::array<std::string_view, 5> kUnrelayedHeaders = {"Host", "Content-Length", "Transfer-Encoding", "Trailer",
                                                               "Connection"};

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, isTokenChar); }

bool breaksHeaderLine(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "Post" from "POST", as the HTTP client's errors name an exchange.
std::string operationName(std::string_view method) {
  return base::toUpperASCII(method.substr(0, 1)) +
         base::toLowerASCII(method.substr(std::min<size_t>(1, method.size())));
}

std::string_view withoutQuery(std::string_view path) { return path.substr(0, path.find('?')); }

std::string methodOf(const api::Event& event) {
  return event.Method.empty() ? "GET" : base::toUpperASCII(event.Method);
}

// The first non-blank of the event's path fields, trimmed; empty when all
// are blank.
std::string_view firstPathField(const api::Event& event) {
  for (const std::string* candidate : {&event.Path, &event.RequestPath, &event.URI}) {
    std::string_view trimmed = base::trimSpace(*candidate);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

// The path a replay appends to the target's: with a leading "/".
std::string eventPath(const api::Event& event) {
  std::string_view field = firstPathField(event);
  if (field.empty() || field.starts_with('/')) return std::string(field);
  return "/" + std::string(field);
}

ForwardResult notDelivered(std::string forwardedAt, std::string error) {
  return ForwardResult{.Error = std::move(error), .ForwardedAt = std::move(forwardedAt)};
}

// A request of the event to url, or why it cannot be sent as one.
base::Result<base::http::Request> buildRequest(const TargetURL& url, const api::Event& event) {
  const std::string method = methodOf(event);
  const std::string text = url.text();
  if (url.scheme != "http" && url.scheme != "https") {
    return base::fail(base::errorf("%s %q: unsupported protocol scheme %q", operationName(method),
                                   api::logSafeURL(text), url.scheme));
  }
  if (url.host.empty()) {
    return base::fail(
        base::errorf("%s %q: http: no Host in request URL", operationName(method), api::logSafeURL(text)));
  }
  if (!isToken(method)) return base::fail(base::errorf("build request: net/http: invalid method %q", method));
  base::http::Request req{.method = method, .url = text, .body = event.Body};
  for (const auto& [name, value] : event.Headers) {
    if (!isToken(name)) return base::fail(base::errorf("invalid header name %q", name));
    // Values are not echoed: one of them may be a credential.
    if (breaksHeaderLine(value))
      return base::fail(base::errorf("invalid value for header %s: contains CR, LF or NUL", name));
    if (std::ranges::any_of(kUnrelayedHeaders, [&](std::string_view h) { return base::equalFoldASCII(h, name); }))
      continue;
    req.headers.set(base::canonicalHeaderKey(name), value);
  }
  if (!event.ContentType.empty()) {
    if (breaksHeaderLine(event.ContentType)) {
      return base::fail("invalid value for header Content-Type: contains CR, LF or NUL");
    }
    req.headers.set("Content-Type", event.ContentType);
  }
  return req;
}

// Loopback targets are reached directly: a proxy from the environment must
// never see a replayed body or its signature. The client itself never
// proxies loopback; names under "localhost" stay here too.
bool loopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto parsed = base::url::parseHost(host);
  if (!parsed) return false;
  if (parsed->loopback()) return true;
  std::string_view name = parsed->text;
  if (name.ends_with('.')) name.remove_suffix(1);
  return !parsed->isAddress() && name.ends_with(".localhost");
}

// scheme://host:port, folded, as the hop's credentials are bound to it.
std::string originOf(const TargetURL& url) {
  std::string_view authority = url.authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string origin = url.scheme + "://";
  origin += base::toLowerASCII(authority);
  return origin;
}

bool followsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The next hop of a redirect: 301, 302 and 303 turn any method but HEAD
// into a GET without a body (and without the headers that described it);
// 307 and 308 resend the request unchanged. Credentials are not sent to
// another origin than the first.
void dropHeaders(base::http::Headers& headers, std::initializer_list<std::string_view> names) {
  base::http::Headers kept;
  for (const auto& h : headers.all()) {
    if (std::ranges::none_of(names, [&](std::string_view n) { return base::equalFoldASCII(n, h.name); })) {
      kept.add(h.name, h.value);
    }
  }
  headers = std::move(kept);
}

void redirectRequest(base::http::Request& req, int status, std::string location, bool sameOrigin) {
  if (status != 307 && status != 308 && req.method != "HEAD") {
    req.method = "GET";
    req.body.clear();
    dropHeaders(req.headers, {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"});
  }
  if (!sameOrigin) dropHeaders(req.headers, {"Authorization", "Cookie"});
  req.url = std::move(location);
}

// One exchange per hop: a custom method must change on 301, 302 and 303,
// which the HTTP library would keep on every hop.
base::Result<base::http::Response> exchange(const TargetURL& url, std::chrono::nanoseconds timeout,
                                            base::http::Request req) {
  constexpr int kMaxRedirects = 10;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string firstOrigin = originOf(url);
  TargetURL hop = url;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), 1ms);
    // A fresh client bounded by what is left of the forward time-out: an
    // interrupt of the relay does not cut a replay short.
    const base::http::Client client(base::http::Options{
        .timeout = timeout.count() > 0 ? left : std::chrono::nanoseconds(0),
        .maxResponseBody = kMaxResponseExcerpt,
        .overflow = base::http::Overflow::Truncate,
        .proxy = loopbackHost(hop.host) ? base::http::Proxy::None : base::http::Proxy::Environment,
        .keepPartialBody = true});
    base::http::Response response = TRY(client.send(base::Context::background(), req));
    if (!followsRedirect(response.status) || response.redirectURL.empty()) return response;
    const std::string from = base::sprintf("%s %q", operationName(req.method), api::logSafeURL(req.url));
    if (redirects + 1 > kMaxRedirects) return base::fail(base::errorf("%s: stopped after %d redirects", from, kMaxRedirects));
    auto next = parseTargetURL(response.redirectURL);
    if (!next) return base::fail(base::errorf("%s: redirect: %s", from, next.error().text()));
    if (next->scheme != "http" && next->scheme != "https") {
      return base::fail(base::errorf("%s: redirect to unsupported protocol scheme %q", from, next->scheme));
    }
    hop = std::move(*next);
    redirectRequest(req, response.status, std::move(response.redirectURL), originOf(hop) == firstOrigin);
  }
}

ForwardResult send(const TargetURL& url, std::chrono::nanoseconds timeout, const api::Event& event,
                   std::string forwardedAt) {
  auto request = buildRequest(url, event);
  if (!request) {
    logging::logf(Level::Error, "[forward] request failed: %s", api::logSafeText(request.error().text()));
    return notDelivered(std::move(forwardedAt), request.error().text());
  }
  auto response = exchange(url, timeout, std::move(*request));
  if (!response) {
    logging::logf(Level::Error, "[forward] request failed: %s", api::logSafeText(response.error().text()));
    return notDelivered(std::move(forwardedAt), response.error().text());
  }
  // The target answered: a body that broke off is still its answer.
  if (!response->bodyError.empty()) {
    logging::logf(Level::Warn, "[forward] response body incomplete: %s", api::logSafeText(response->bodyError));
  }
  logging::logf(Level::Debug, "[forward] response status=%d body_excerpt_bytes=%d", response->status,
                response->body.size());
  return ForwardResult{.Delivered = true,
                       .StatusCode = response->status,
                       .Body = std::move(response->body),
                       .ForwardedAt = std::move(forwardedAt)};
}

}  // namespace

ForwardResult Forward(std::string_view localTarget, std::chrono::nanoseconds timeout, const api::Event& event) {
  std::string forwardedAt = base::formatRFC3339(base::now());
  if (localTarget.empty()) return notDelivered(std::move(forwardedAt), "local target URL not configured");
  auto parsed = parseTargetURL(localTarget);
  if (!parsed) return notDelivered(std::move(forwardedAt), "invalid local target: " + parsed.error().text());
  TargetURL url = std::move(*parsed);
  const std::string chosen = eventPath(event);
  const std::string basePathBefore = url.path;
  if (!chosen.empty()) {
    if (url.path.ends_with('/')) url.path.pop_back();
    url.path += chosen;
  }
  // Without a host ("http:/u:pw@host/"), the path holds what was meant as
  // the authority, user information included.
  // An event's path may carry a query of its own: none reaches the log.
  const auto shownPath = [&](std::string_view path) {
    path = withoutQuery(path);
    return url.host.empty() ? base::url::redact(path) : std::string(path);
  };
  logging::logf(Level::Debug,
                "[forward] request %s %s body_bytes=%d header_count=%d query_count=%d (event.path=%q "
                "event.request_path=%q event.uri=%q using path=%q base_path_before=%q base_path_after=%q)",
                methodOf(event), api::logSafeURL(url.text()), event.Body.size(), event.Headers.size(),
                event.QueryParams.size(), withoutQuery(event.Path), withoutQuery(event.RequestPath),
                withoutQuery(event.URI), withoutQuery(chosen), shownPath(basePathBefore), shownPath(url.path));
  if (!event.QueryParams.empty()) url.rawQuery = mergeQuery(url.rawQuery, event.QueryParams);
  return send(url, timeout, event, std::move(forwardedAt));
}

ForwardResult ForwardToURL(std::string_view forwardURL, std::chrono::nanoseconds timeout, const api::Event& event) {
  std::string forwardedAt = base::formatRFC3339(base::now());
  if (forwardURL.empty()) return notDelivered(std::move(forwardedAt), "forward URL is empty");
  auto parsed = parseTargetURL(forwardURL);
  if (!parsed) return notDelivered(std::move(forwardedAt), "invalid forward URL: " + parsed.error().text());
  TargetURL url = std::move(*parsed);
  // The relay names this URL; captured signatures, cookies and credentials
  // go nowhere but to a web server it names by host.
  if ((url.scheme != "http" && url.scheme != "https") || url.host.empty()) {
    return notDelivered(std::move(forwardedAt), "forward URL must be an http or https URL with a host");
  }
  if (!event.QueryParams.empty()) url.rawQuery = mergeQuery(url.rawQuery, event.QueryParams);
  logging::logf(
      Level::Debug, "[forward] request %s %s body_bytes=%d header_count=%d query_count=%d (using API forward_url)",
      methodOf(event), api::logSafeURL(url.text()), event.Body.size(), event.Headers.size(), event.QueryParams.size());
  return send(url, timeout, event, std::move(forwardedAt));
}

std::string TruncateBody(std::string_view text, int64_t limit) {
  if (limit <= 0) limit = kDefaultTruncateLimit;
  const auto max = static_cast<size_t>(limit);
  if (text.size() <= max) return std::string(text);
  // A text body is cut between characters; a binary one where the bound falls.
  std::string_view cut = base::cutAtCharBoundary(text, max);
  if (max - cut.size() > 3 || !base::utf8::valid(cut)) cut = text.substr(0, max);
  return base::sprintf("%s... [truncated, total %d bytes]", cut, text.size());
}

std::string describeEvent(const api::Event& event) {
  const std::string method = base::toUpperASCII(base::trimSpace(event.Method));
  const std::string_view path = withoutQuery(firstPathField(event));
  return base::sprintf("event=%s method=%s path=%s body_bytes=%d header_count=%d", event.UUID,
                       method.empty() ? "GET" : method, path.empty() ? "/" : path, event.Body.size(),
                       event.Headers.size());
}

}  // namespace forwarder
