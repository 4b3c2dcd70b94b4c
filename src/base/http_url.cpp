/*
 * Splits an absolute URL into the pieces a client dials and writes, and resolves a redirect's
 * reference back into URL text. parseUrl refuses raw blanks and control bytes, while
 * resolveReference percent-encodes them in the reference first, so a sloppy Location can still be
 * parsed afterwards. The Url methods build their strings from the fields parseUrl filled, and
 * count on the port being defaulted there already. No state is kept between calls.
 */
#include "base/http_url.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"

namespace base::http::internal {

namespace {

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// "a/./b/../c" as "a/c" (RFC 3986, section 5.2.4).
std::string removeDotSegments(std::string_view in) {
  std::string out;
  // Each pass shortens the input or moves one segment to out. "/a/b/../c" puts "/a/b" in out, then
  // "/../c" becomes "/c" and out drops to "/a", giving "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment with its slash; a ".." above the root finds no slash and just
      // leaves out empty.
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A leading slash belongs to the segment, so the search starts after it; otherwise nothing
      // would be taken and the loop would not end.
      auto next = in.find('/', in.front() == '/' ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string encodeRaw(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // char may be signed: without the cast a byte above 0x7f could be negative and index outside
    // kHex.
    const auto b = static_cast<unsigned char>(c);
    // '%' passes through, so escapes already present are not encoded twice.
    if (b <= 0x20 || b >= 0x7f) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string schemeOf(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  // Only the syntax before the first colon counts: "/a:b" has no scheme, but "localhost:80" yields
  // "localhost".
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return "";
  }
  return toLowerASCII(text.substr(0, colon));
}

Result<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return fail(errorf("invalid URL: byte 0x%02x", static_cast<unsigned>(b)));
  }
  const auto parts = url::split(text);
  if (!parts) return fail(Error("invalid URL: no scheme"));
  // Its reason would quote what may be a password.
  if (url::findUserinfo(text).cutShort) return fail(Error("invalid URL: " + std::string(url::kCutShortReason)));
  auto authority = url::parseAuthority(parts->authority);
  if (!authority) return fail(Error("invalid URL: " + authority.error().text()));
  Url u;
  u.scheme = parts->scheme;
  u.userinfo = std::string(authority->userinfo);
  u.host = authority->host.text;
  u.loopback = authority->host.loopback();
  if (!authority->port.empty()) {
    const std::string_view portText = authority->port;
    // More than five characters becomes 0 and is refused below, which also keeps stoi from
    // overflowing.
    const int port = portText.size() > 5 ? 0 : std::stoi(std::string(portText));
    if (port < 1 || port > 65535) return fail(Error("invalid URL: bad port"));
    // Rewritten from the number, so "0080" is stored as "80" and compares equal to the default.
    u.port = std::to_string(port);
    u.explicitPort = true;
  } else {
    u.port = defaultPort(u.scheme);
  }
  // The request line is ASCII: UTF-8 in a path or query goes percent-encoded.
  u.path = encodeRaw(parts->path);
  u.hasQuery = parts->hasQuery;
  u.query = encodeRaw(parts->query);
  return u;
}

std::string Url::hostHeader() const {
  std::string out = ipv6() ? "[" + host + "]" : host;
  if (port != defaultPort(scheme)) out += ":" + port;
  return out;
}

std::string Url::authority() const { return (ipv6() ? "[" + host + "]" : host) + ":" + port; }

std::string Url::target() const {
  std::string out = path.empty() ? "/" : path;
  if (hasQuery) out += "?" + query;
  return out;
}

std::string Url::absolute() const { return scheme + "://" + hostHeader() + target(); }

bool Url::sameOrigin(const Url& other) const {
  return scheme == other.scheme && equalFoldASCII(host, other.host) && port == other.port;
}

std::string resolveReference(const Url& base, std::string_view raw) {
  const std::string location = encodeRaw(raw);
  std::string_view ref = location;
  if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (!schemeOf(ref).empty()) return std::string(ref);
  const std::string origin = base.scheme + "://" + (base.userinfo.empty() ? "" : base.userinfo + "@");
  // The reference names its own host, so base's userinfo is not carried over to it.
  if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);
  const std::string hostPart = origin + (base.ipv6() ? "[" + base.host + "]" : base.host) +
                               (base.explicitPort ? ":" + base.port : "");
  auto question = ref.find('?');
  std::string_view refPath = ref.substr(0, question);
  std::string query = question == std::string_view::npos ? "" : std::string(ref.substr(question));
  std::string path;
  if (refPath.empty()) {
    path = base.path;
    // An empty reference keeps base's query, while a lone "?" replaces it with an empty one.
    if (question == std::string_view::npos && base.hasQuery) query = "?" + base.query;
  } else if (refPath.front() == '/') {
    path = removeDotSegments(refPath);
  } else {
    // Keeps base's path up to its last slash: "/a/b" with "c" merges to "/a/c".
    std::string merged = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
    path = removeDotSegments(merged + std::string(refPath));
  }
  return hostPart + path + query;
}

std::string percentDecode(std::string_view s) {
  const auto hex = [](char c) { return hexDigitValue(static_cast<unsigned char>(c)); };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two hex digits after the '%'; an incomplete or invalid escape such as "%4" or "%zz" is
    // copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace base::http::internal
