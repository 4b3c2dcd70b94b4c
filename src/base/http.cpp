#include "base/http.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/http_conn.h"
#include "base/http_proxy.h"
#include "base/http_url.h"
#include "base/http_wire.h"
#include "base/oserror.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/url.h"

namespace base::http {

namespace {

using internal::Conn;
using internal::DialPlan;
using internal::isTokenChar;
using internal::Url;
using internal::validFieldValue;
using internal::Waiter;

// Idle connections kept per client, and how long one may idle before it is
// no longer trusted to be open.
constexpr std::size_t kMaxIdleConnections = 8;
constexpr auto kMaxIdleAge = std::chrono::seconds(90);
// A redirect's own body is read (so the connection can serve the next hop)
// up to this much; a longer one costs the connection instead.
constexpr std::size_t kMaxRedirectBody = 64 * 1024;
// Request bodies up to this size go out with the head in one write.
constexpr std::size_t kInlineBody = 64 * 1024;

// "Post" from "POST": the operation word of our peers' url errors.
std::string operationName(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(method.substr(0, 1)) + toLowerASCII(method.substr(1));
}

// User information is never shown, a bare token no more than a password.
std::string redactUrl(std::string_view url) { return url::redact(url); }

Error urlError(const Request& req, const Error& cause) {
  return errorf("%s %q: %w", operationName(req.method), redactUrl(req.url), cause);
}

// Headers that carry credentials: remembered as secrets and never carried by
// a redirect to another origin.
bool isCredentialHeader(std::string_view name) {
  return equalFoldASCII(name, "Authorization") || equalFoldASCII(name, "Proxy-Authorization") ||
         equalFoldASCII(name, "Cookie") || equalFoldASCII(name, "X-Api-Key");
}

// A credential about to be sent, remembered so that a peer echoing it back
// cannot put it into what we log or print. "Bearer <token>" is remembered
// whole and by its token.
void rememberCredentials(const Request& req) {
  secrets::remember(req.bearerToken);
  for (const Header& h : req.headers.all()) {
    if (!isCredentialHeader(h.name)) continue;
    secrets::remember(h.value);
    if (auto blank = h.value.rfind(' '); blank != std::string::npos) secrets::remember(h.value.substr(blank + 1));
  }
}

// Values are never echoed: one of them may be a credential. The method and
// the user agent go into the head too, so they may not split it either.
Result<> validateHeaders(const Request& req, const Options& opts) {
  if (!req.method.empty() && !std::ranges::all_of(req.method, [](char c) { return isTokenChar(c); })) {
    return fail(errorf("net/http: invalid method %q", req.method));
  }
  if (!validFieldValue(opts.userAgent)) return fail("net/http: invalid header field value for key User-Agent");
  for (const Header& h : req.headers.all()) {
    if (h.name.empty() || !std::ranges::all_of(h.name, [](char c) { return isTokenChar(c); })) {
      return fail(errorf("net/http: invalid header field name %q", h.name));
    }
    if (!validFieldValue(h.value)) {
      return fail(errorf("net/http: invalid header field value for key %s", h.name));
    }
  }
  if (!validFieldValue(req.bearerToken)) {
    return fail("net/http: invalid header field value for key Authorization");
  }
  rememberCredentials(req);
  return {};
}

bool sendsBody(const Request& req) {
  return !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

Error tooLargeError(const Error& sentinel, std::size_t limit) {
  return Error::wrap(sentinel.text() + " (limit " + std::to_string(limit) + " bytes)", {sentinel});
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of a chain of redirects.
struct Hop {
  std::string method;
  Url url;
  const Headers* headers = nullptr;
  bool dropCredentials = false;  // on a hop to another origin
  const std::string* body = nullptr;
  bool withBody = false;
  const Request* source = nullptr;  // streams its bodySource
};

// What the body callbacks collect during one exchange.
struct Transfer {
  std::size_t maxBody = 0;
  Overflow overflow = Overflow::Fail;
  const std::function<bool(std::string_view)>* sink = nullptr;
  Response response;
  std::size_t received = 0;
  bool tooLarge = false;
  bool sinkRefused = false;

  bool deliver(std::string_view piece) {
    if (piece.size() > maxBody - received) {
      // A truncating client keeps what fits; a sink never sees the excess.
      if (overflow == Overflow::Truncate && sink == nullptr) response.body.append(piece.substr(0, maxBody - received));
      tooLarge = true;
      return false;
    }
    received += piece.size();
    if (sink != nullptr) {
      if ((*sink)(piece)) return true;
      sinkRefused = true;
      return false;
    }
    response.body.append(piece);
    return true;
  }
};

std::string requestHead(const Hop& hop, const Request& req, const Options& opts, const DialPlan& plan,
                        const Conn& conn) {
  std::string head = (hop.method.empty() ? std::string("GET") : hop.method) + " ";
  head += conn.viaProxyWithoutTunnel ? hop.url.absolute() : hop.url.target();
  head += " HTTP/1.1\r\n";
  const Headers& headers = *hop.headers;
  auto keep = [&](const Header& h) { return !(hop.dropCredentials && isCredentialHeader(h.name)); };
  if (!headers.has("Host")) head += "Host: " + hop.url.hostHeader() + "\r\n";
  const bool bearer = !req.bearerToken.empty() && !hop.dropCredentials;
  if (!hop.url.userinfo.empty() && !bearer && !headers.has("Authorization")) {
    head += "Authorization: " + internal::basicAuthorization(hop.url.userinfo) + "\r\n";
  }
  if (conn.viaProxyWithoutTunnel && plan.proxy && !plan.proxy->userinfo.empty()) {
    head += "Proxy-Authorization: " + internal::basicAuthorization(plan.proxy->userinfo) + "\r\n";
  }
  if (!opts.userAgent.empty() && !headers.has("User-Agent")) head += "User-Agent: " + opts.userAgent + "\r\n";
  for (const Header& h : headers.all()) {
    if (!keep(h)) continue;
    head += h.value.empty() ? h.name + ":\r\n" : h.name + ": " + h.value + "\r\n";
  }
  if (bearer) head += "Authorization: Bearer " + req.bearerToken + "\r\n";
  if (hop.source != nullptr) {
    head += "Content-Length: " + std::to_string(std::max<std::int64_t>(req.bodySourceSize, 0)) + "\r\n";
  } else if (hop.withBody) {
    head += "Content-Length: " + std::to_string(hop.body->size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

// Streams the request's body source: exactly bodySourceSize bytes.
Result<> sendSource(Waiter& w, Conn& conn, const Request& req) {
  std::string buf(64 * 1024, '\0');
  auto left = static_cast<std::uint64_t>(std::max<std::int64_t>(req.bodySourceSize, 0));
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    const std::ptrdiff_t n = req.bodySource(buf.data(), want);
    if (n < 0) return fail(Error("request body aborted by its source"));
    if (n == 0) return fail(Error("request body ended before its length"));
    const auto got = static_cast<std::size_t>(std::min<std::ptrdiff_t>(n, static_cast<std::ptrdiff_t>(want)));
    TRY(conn.writeAll(w, std::string_view(buf.data(), got)));
    left -= got;
  }
  return {};
}

// A write that failed because the peer closed: what it sent before may
// still be read. Any other failure (a bound, the body's source) may leave a
// peer that waits for the rest.
bool peerHungUp(const Error& err) {
  const auto errnum = errnoOf(err);
  return errnum && (*errnum == EPIPE || *errnum == ECONNRESET);
}

// The head, then the body from wherever it comes; a small body goes with
// the head in one write.
Result<> sendRequest(Waiter& w, Conn& conn, const Hop& hop, const Request& req, std::string& head) {
  if (hop.withBody && hop.source == nullptr && hop.body->size() <= kInlineBody) {
    head += *hop.body;
    return conn.writeAll(w, head);
  }
  TRY(conn.writeAll(w, head));
  if (hop.source != nullptr) return sendSource(w, conn, req);
  if (hop.withBody) return conn.writeAll(w, *hop.body);
  return {};
}

}  // namespace

struct ClientState {
  Options options;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // oldest first

  std::unique_ptr<Conn> take(const std::string& key) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    std::erase_if(idle, [&](const std::unique_ptr<Conn>& c) { return now - c->idleSince > kMaxIdleAge; });
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->key() != key) continue;
      std::unique_ptr<Conn> conn = std::move(*it);
      idle.erase(std::next(it).base());
      if (conn->idleAndOpen()) return conn;
      return nullptr;  // closed by the peer: dial afresh
    }
    return nullptr;
  }

  void put(std::unique_ptr<Conn> conn) {
    conn->idleSince = Clock::now();
    std::lock_guard lock(mu);
    idle.push_back(std::move(conn));
    if (idle.size() > kMaxIdleConnections) idle.erase(idle.begin());
  }
};

namespace {

struct Attempt {
  std::optional<Error> failure;
  bool retryable = false;  // may be sent again on a new connection
};

// What may be sent twice: a request whose repetition the server is meant to
// absorb, and whose body we still hold.
bool replayable(const Hop& hop) {
  if (hop.source != nullptr) return false;
  if (hop.method == "GET" || hop.method == "HEAD" || hop.method == "OPTIONS" || hop.method == "TRACE") return true;
  return hop.headers->has("Idempotency-Key") || hop.headers->has("X-Idempotency-Key");
}

const Error& connectionBroken() {
  static const Error e("net/http: HTTP/1.x transport connection broken");
  return e;
}

const Error& serverClosedIdle() {
  static const Error e("http: server closed idle connection");
  return e;
}

// One request and its answer's head and body, on a kept or a new connection.
Attempt exchange(ClientState& state, Waiter& w, const Hop& hop, const Request& req, Transfer& t, bool follow,
                 bool allowReuse) {
  const Options& opts = state.options;
  DialPlan plan;
  plan.target = hop.url;
  plan.unixSocket = opts.unixSocket;
  plan.tls = {.caFile = opts.caFile, .tls12 = !opts.caFile.empty() || opts.tls == TlsFloor::V1_2};
  plan.connectTimeout = opts.connectTimeout;
  if (opts.proxy == Proxy::Environment && opts.unixSocket.empty()) {
    auto proxy = internal::proxyFromEnvironment(hop.url);
    if (!proxy) return {proxy.error()};
    plan.proxy = std::move(*proxy);
  }
  std::unique_ptr<Conn> conn = allowReuse && hop.source == nullptr ? state.take(plan.key()) : nullptr;
  const bool reused = conn != nullptr;
  if (!conn) {
    auto dialed = internal::dial(w, plan);
    if (!dialed) return {dialed.error()};
    conn = std::move(*dialed);
  }
  w.awaitingHeaders();
  std::string head = requestHead(hop, req, opts, plan, *conn);
  secrets::WipeOnExit wipeHead{&head};
  bool received = false;
  const std::uint64_t writtenBefore = conn->written();
  // A kept connection may have been closed by the server while we took it.
  // Then the request goes again on a new one if the server cannot have seen
  // it or may see it twice; otherwise the failure says the connection broke.
  auto failed = [&](const Error& err) {
    if (!reused || received || w.expired() || hop.source != nullptr) return Attempt{err};
    if (conn->written() == writtenBefore || replayable(hop)) return Attempt{err, true};
    // The server closed without a byte of answer.
    const Error cause = is(err, internal::endOfData()) ? serverClosedIdle() : err;
    return Attempt{Error::wrap(connectionBroken().text() + ": " + cause.text(), {connectionBroken(), cause})};
  };
  w.watchStalls(opts.stallTimeout);
  auto sent = sendRequest(w, *conn, hop, req, head);
  if (!sent && !peerHungUp(sent.error())) return failed(sent.error());
  // The server may think as long as it likes before it answers. It may also
  // answer before the whole request is in (413, 401) and close, so that the
  // rest fails to go out: that answer is still the answer.
  w.watchStalls({});
  auto answer = internal::readResponseHead(w, *conn, received);
  if (!answer) return failed(sent ? answer.error() : sent.error());
  t.response.status = answer->status;
  t.response.reason = answer->reason;
  t.response.headers = answer->headers;
  if (answer->status >= 300 && answer->status < 400) {
    if (std::string location = answer->headers.get("Location"); !location.empty()) {
      t.response.redirectURL = internal::resolveReference(hop.url, location);
    }
  }
  auto framing = internal::bodyFraming(hop.method, *answer);
  if (!framing) return {framing.error()};
  w.readingBody();
  w.watchStalls(opts.stallTimeout);
  bool whole = false;
  if (follow && isRedirect(answer->status) && !t.response.redirectURL.empty()) {
    std::size_t seen = 0;
    auto read = internal::readBody(w, *conn, *framing, [&](std::string_view piece) {
      seen += piece.size();
      return seen <= kMaxRedirectBody;
    });
    if (!read) return {};  // the next hop dials afresh
    whole = *read;
  } else {
    if (opts.overflow == Overflow::Fail && framing->framing == internal::Framing::Length &&
        framing->length > opts.maxResponseBody) {
      t.tooLarge = true;
      return {};
    }
    auto read = internal::readBody(w, *conn, *framing, [&](std::string_view piece) { return t.deliver(piece); });
    if (!read) {
      if (opts.keepPartialBody && !w.context().err()) {
        t.response.bodyError = read.error().text();
        return {};
      }
      return {read.error()};
    }
    whole = *read;
  }
  // After a 101 the connection speaks whatever was switched to, not HTTP.
  if (whole && sent && answer->keepAlive && answer->status != 101 &&
      framing->framing != internal::Framing::UntilClose && conn->pending().empty()) {
    state.put(std::move(conn));
  }
  return {};
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  list_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  std::erase_if(list_, [&](const Header& h) { return equalFoldASCII(h.name, name); });
  add(std::move(name), std::move(value));
}

std::string Headers::get(std::string_view name) const {
  for (const Header& h : list_) {
    if (equalFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(list_, [&](const Header& h) { return equalFoldASCII(h.name, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : list_) {
    if (equalFoldASCII(h.name, name)) out.push_back(h.value);
  }
  return out;
}

const Error& requestTooLarge() {
  static const Error e("request body too large");
  return e;
}

const Error& responseTooLarge() {
  static const Error e("response body too large");
  return e;
}

const Error& responseBodyRefused() {
  static const Error e("response body refused by its reader");
  return e;
}

bool isTimeout(const Error& err) { return is(err, internal::clientTimedOut()) || is(err, deadlineExceeded()); }

Client::Client(Options options) : state_(std::make_shared<ClientState>()) {
  state_->options = std::move(options);
}

const Options& Client::options() const { return state_->options; }

Result<Response> Client::send(const Context& ctx, const Request& req) const {
  const Options& opts = state_->options;
  if (auto err = ctx.err()) return fail(urlError(req, *err));
  const auto bodySize = req.bodySource ? static_cast<std::size_t>(std::max<std::int64_t>(req.bodySourceSize, 0))
                                       : req.body.size();
  if (bodySize > opts.maxRequestBody) {
    return fail(urlError(req, tooLargeError(requestTooLarge(), opts.maxRequestBody)));
  }
  if (auto valid = validateHeaders(req, opts); !valid) return fail(urlError(req, valid.error()));
  const std::string scheme = internal::schemeOf(req.url);
  if (scheme != "http" && scheme != "https") {
    return fail(urlError(req, errorf("unsupported protocol scheme %q", scheme)));
  }
  auto parsed = internal::parseUrl(req.url);
  if (!parsed) return fail(urlError(req, parsed.error()));
  const std::string_view configured = req.baseLength > 0 && req.baseLength <= req.url.size()
                                          ? std::string_view(req.url).substr(0, req.baseLength)
                                          : std::string_view(req.url);
  if (opts.atSign == AtSign::UserinfoOnly && url::findUserinfo(configured).beyondAuthority) {
    return fail(urlError(req, Error("invalid URL: " + std::string(url::kBeyondAuthorityReason))));
  }
  if (!parsed->userinfo.empty()) secrets::remember(internal::percentDecode(parsed->userinfo));

  const auto exchangeDeadline =
      opts.timeout.count() > 0 ? Clock::now() + opts.timeout : Clock::time_point::max();
  Waiter w(ctx, exchangeDeadline);
  Hop hop{.method = req.method.empty() ? "GET" : req.method,
          .url = std::move(*parsed),
          .headers = &req.headers,
          .body = &req.body,
          .source = req.bodySource ? &req : nullptr};
  hop.withBody = !req.bodySource && hop.method != "HEAD" && sendsBody(req);
  const std::string emptyBody;
  const bool follow = opts.redirects == Redirects::Follow;
  const auto freshTransfer = [&] {
    return Transfer{.maxBody = opts.maxResponseBody, .overflow = opts.overflow,
                    .sink = req.bodySink ? &req.bodySink : nullptr};
  };
  for (int redirects = 0;; ) {
    Transfer t = freshTransfer();
    Attempt attempt = exchange(*state_, w, hop, req, t, follow, true);
    if (attempt.failure && attempt.retryable) {
      // The kept connection had died before any answer, and nothing of the
      // request was written or it may be sent twice.
      t = freshTransfer();
      attempt = exchange(*state_, w, hop, req, t, follow, false);
    }
    if (attempt.failure) {
      if (auto err = ctx.err()) return fail(urlError(req, *err));
      return fail(urlError(req, *attempt.failure));
    }
    if (t.sinkRefused) return fail(urlError(req, responseBodyRefused()));
    if (t.tooLarge && opts.overflow == Overflow::Fail) {
      return fail(urlError(req, tooLargeError(responseTooLarge(), opts.maxResponseBody)));
    }
    const int status = t.response.status;
    if (!follow || !isRedirect(status) || t.response.redirectURL.empty()) return std::move(t.response);
    // Following: the next hop.
    if (redirects == opts.maxRedirects) {
      return fail(urlError(req, errorf("stopped after %d redirects", opts.maxRedirects)));
    }
    ++redirects;
    const std::string next = t.response.redirectURL;
    const std::string nextScheme = internal::schemeOf(next);
    if (nextScheme != "http" && nextScheme != "https") {
      return fail(urlError(req, errorf("redirect to unsupported protocol scheme %q", nextScheme)));
    }
    if (opts.httpsRedirectsOnly && nextScheme != "https") {
      return fail(urlError(req, errorf("redirect to %q refused: only https is allowed", redactUrl(next))));
    }
    auto nextUrl = internal::parseUrl(next);
    if (!nextUrl) return fail(urlError(req, errorf("redirect: %w", nextUrl.error())));
    if (!nextUrl->sameOrigin(hop.url)) hop.dropCredentials = true;
    // 303 asks for a GET; so do 301 and 302 after a POST, as browsers do.
    if ((status == 303 && hop.method != "GET" && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.withBody = false;
      hop.source = nullptr;
      hop.body = &emptyBody;
    } else if (hop.source != nullptr) {
      return fail(urlError(req, Error("redirect: the request body cannot be sent again")));
    }
    hop.url = std::move(*nextUrl);
  }
}

}  // namespace base::http
