// The one HTTP client: HTTP/1.1 over TCP or a Unix socket, TLS through the
// system's libssl for https, the environment's http proxies as libcurl reads
// them. Bodies are bounded both ways, redirects are followed only when a
// caller asks (and never carry credentials to another origin), bearer tokens
// never reach an error text, and a Context cancels or bounds every exchange.
// Failures read like our peers' url errors: `Post "http://host/x": context
// canceled`. libssl (libssl.so.3) is opened on the first https exchange of
// the process, not at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace base::http {

struct Header {
  std::string name;
  std::string value;
};

// An ordered list of header fields; lookups ignore the case of names.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> list) : list_(list) {}

  void add(std::string name, std::string value);
  // Drops every field called name, then adds one.
  void set(std::string name, std::string value);
  // The first value of name, or "" when there is none.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> values(std::string_view name) const;

  const std::vector<Header>& all() const { return list_; }

 private:
  std::vector<Header> list_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Sent as "Authorization: Bearer <token>" when not empty; kept out of
  // every error text. Like the values of Authorization,
  // Proxy-Authorization, Cookie and X-Api-Key, it is remembered in
  // base/secrets.h once it passed validation.
  std::string bearerToken;
  // With AtSign::UserinfoOnly, the length of url's prefix that is the
  // configured base, the only part held to that rule (paths and queries
  // the program adds escape their identifiers); 0: all of url.
  std::size_t baseLength = 0;
  // When set, the answer's body goes here chunk by chunk as it arrives
  // (still bounded by Options::maxResponseBody) and Response::body stays
  // empty; a sink that returns false ends the exchange with
  // responseBodyRefused(). For large transfers streamed to a file.
  std::function<bool(std::string_view)> bodySink;
  // When set, the request body is read from here instead of `body`:
  // bodySourceSize bytes in all, sent with that Content-Length. Each call
  // fills at most the given bytes and returns how many it wrote, or -1 to
  // abort the exchange. For large uploads streamed from a file.
  std::function<std::ptrdiff_t(char*, std::size_t)> bodySource;
  std::int64_t bodySourceSize = 0;
};

struct Response {
  int status = 0;
  // The reason phrase of the status line as the peer sent it ("Not Found");
  // empty when it sent none.
  std::string reason;
  Headers headers;
  std::string body;
  // A 3xx answer's Location resolved against the request URL, as a caller
  // following redirects itself needs it; empty otherwise.
  std::string redirectURL;
  // With Options::keepPartialBody, why the body ended before it was whole
  // (`body` then holds what was read); empty for a complete answer.
  std::string bodyError;
};

// What an answer longer than Options::maxResponseBody gives.
enum class Overflow {
  Fail,      // an error matching responseTooLarge()
  Truncate,  // the response, its body cut at the bound and the rest unread
};

enum class Redirects {
  Return,  // a 3xx answer is the response
  Follow,  // up to Options::maxRedirects hops
};

enum class Proxy {
  Environment,  // the proxy variables as libcurl reads them; never for loopback
  None,         // never a proxy, whatever the environment says
};

// Where an '@' may stand in a request's URL.
enum class AtSign {
  Anywhere,  // also in a path or query, as a peer may write it
  // Only in the authority's user information: for URLs made of a configured
  // base and paths the program writes, where an '@' after the authority is
  // a credential holding a raw '/', '?' or '#'. Nothing of it is dialled.
  UserinfoOnly,
};

// The oldest TLS version a client accepts.
enum class TlsFloor {
  LibraryDefault,  // what the system's TLS configuration allows
  V1_2,            // TLS 1.2 or later, whatever the system allows
};

struct Options {
  // Bounds each whole exchange, body included; zero leaves it to the Context.
  std::chrono::nanoseconds timeout{0};
  // Bounds establishing the connection (name lookup, connect, proxy tunnel,
  // TLS handshake); zero leaves it to the other bounds. A name with several
  // addresses gives each its share of what is left (at least 2s, when that
  // much is left), so one that never answers costs only its share.
  std::chrono::nanoseconds connectTimeout{std::chrono::seconds(30)};
  // A request being sent or an answer's body being read that moves no byte
  // for this long fails, whatever the other bounds; zero: no
  // such bound. Waiting for the answer's head is not bounded by it.
  std::chrono::nanoseconds stallTimeout{std::chrono::minutes(5)};
  Redirects redirects = Redirects::Return;
  int maxRedirects = 10;
  // Followed redirects may lead only to https URLs (never a downgrade).
  bool httpsRedirectsOnly = false;
  // A larger request body is refused before anything is sent.
  std::size_t maxRequestBody = 32 << 20;
  // A larger answer is an error; no more than this is ever buffered.
  std::size_t maxResponseBody = 32 << 20;
  Overflow overflow = Overflow::Fail;
  // Connect to this Unix socket instead of the URL's host (which still names
  // the Host header).
  std::string unixSocket;
  // Sent as User-Agent unless the request sets its own; none when empty.
  std::string userAgent;
  // Non-empty: trust only the certificates of this PEM file (no system
  // store, no CA directory) and require TLS 1.2 or later. Empty: the system
  // store, or SSL_CERT_FILE and SSL_CERT_DIR when they are set.
  std::string caFile;
  Proxy proxy = Proxy::Environment;
  AtSign atSign = AtSign::Anywhere;
  TlsFloor tls = TlsFloor::LibraryDefault;
  // When the status line and headers arrived but the body then failed (cut
  // short, reset, timed out), the response with what was read and
  // Response::bodyError instead of an error.
  bool keepPartialBody = false;
};

// Matches a refused request body / an oversized answer through is().
const Error& requestTooLarge();
const Error& responseTooLarge();
// Matches the failure of an exchange whose body sink refused a chunk.
const Error& responseBodyRefused();

// True when err is the client's own timeout or the Context's deadline.
bool isTimeout(const Error& err);

// A client is cheap to copy (copies share connections) and safe to use from
// several threads at once. TLS peers are always verified.
class Client {
 public:
  explicit Client(Options options = {});

  // Sends request and reads the whole answer. A kept connection found
  // broken before any answer byte is replaced by a new one and the request
  // sent again only when nothing of it was written or it may be sent twice
  // (GET, HEAD, OPTIONS, TRACE, or an Idempotency-Key or X-Idempotency-Key
  // header); otherwise that is an error. Any status is a
  // Response, a 4xx or 5xx too; the errors are: the Context ending (is()
  // canceled() or deadlineExceeded()), the client's timeout (isTimeout), a
  // stalled transfer, a body over a bound, an invalid header
  // (a name that is no token, a value with a control byte other than the
  // tab), libssl failing to load for https ("load TLS library: <the
  // loader's reason>", on every call once it failed), an http proxy
  // variable naming another scheme, an answer that breaks HTTP/1.1's rules
  // (a malformed field line, a transfer coding other than chunked alone,
  // more than 5 interim answers or 256 fields, a body that lasts until the
  // close cut over TLS without close_notify), and transport failures, each
  // as `<Method> "<url>": <cause>`.
  [[nodiscard]] Result<Response> send(const Context& ctx, const Request& request) const;

  const Options& options() const;

 private:
  std::shared_ptr<struct ClientState> state_;
};

}  // namespace base::http
