// Replays one relayed webhook event as an HTTP request to the developer's
// local server (or to a URL the relay supplies for a batch) and reports the
// outcome that is acknowledged to the platform. A replay never fails as a
// call: every problem is an outcome that was not delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/types.h"

namespace forwarder {

// The most of a response body that is read.
inline constexpr size_t kMaxResponseExcerpt = 4096;
// The limit TruncateBody uses for 0 or less.
inline constexpr int64_t kDefaultTruncateLimit = 1024;

struct ForwardResult {
  bool Delivered = false;   // any HTTP response came back, whatever its status
  int StatusCode = 0;       // 0 when not delivered
  std::string Body;         // at most kMaxResponseExcerpt bytes; empty when not delivered
  std::string Error;        // why nothing was delivered; empty when delivered
  std::string ForwardedAt;  // when the replay began, RFC 3339 UTC, whole seconds
};

// Replays event to localTarget: the target's path (less one trailing "/")
// followed by the event's path (the first non-blank of Path, RequestPath,
// URI, with a leading "/"), the target's scheme, host and query; the
// event's method upper-cased (GET when empty), headers (Content-Type from
// ContentType winning), body, and query parameters merged into the target's
// query. The request is bounded by timeout alone; it follows up to 10
// redirects to http or https URLs, 301, 302 and 303 as a GET without a body
// (HEAD stays HEAD), 307 and 308 unchanged, and Authorization and Cookie
// only to the first origin. An answer whose body breaks off (cut short,
// reset, timed out) is delivered with its status and what was read.
//
// Not delivered, with Error: "local target URL not configured", "invalid
// local target: <parse error>", "build request: net/http: invalid method
// %q", "invalid header name %q", "invalid value for header <name>: contains
// CR, LF or NUL" (the value is never echoed), the scheme and host refusals
// `<Op> "<url>": unsupported protocol scheme "<s>"` and `<Op> "<url>":
// http: no Host in request URL`, and the HTTP client's failures.
// The headers Host, Content-Length, Transfer-Encoding, Trailer and
// Connection are not relayed.
ForwardResult Forward(std::string_view localTarget, std::chrono::nanoseconds timeout, const api::Event& event);

// The same to a relay-supplied URL, whose path is used unchanged (the
// event's path fields are ignored). Not delivered, with Error: "forward URL
// is empty", "invalid forward URL: <parse error>", "forward URL must be an
// http or https URL with a host" (nothing is contacted), and as Forward.
ForwardResult ForwardToURL(std::string_view forwardURL, std::chrono::nanoseconds timeout, const api::Event& event);

// text when at most limit bytes (0 or less: 1024), else its first limit
// bytes (fewer when that would split a UTF-8 character of a text body)
// followed by "... [truncated, total <n> bytes]".
std::string TruncateBody(std::string_view text, int64_t limit);

// "event=<uuid> method=<M> path=<p> body_bytes=<n> header_count=<n>" for
// the relay's debug lines; the path without its query.
std::string describeEvent(const api::Event& event);

}  // namespace forwarder
