// The parts of an http or https URL the client dials and writes, and the
// resolution of a redirect's Location against the URL that answered it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::http::internal {

struct Url {
  std::string scheme;    // lower-cased
  std::string userinfo;  // still percent-encoded; empty when absent
  std::string host;      // as base::url::parseHost writes it; no brackets
  bool loopback = false;  // localhost or a loopback address
  std::string port;      // the explicit port, or the scheme's default
  bool explicitPort = false;
  std::string path;   // as written (dot segments kept), bytes above 0x7e percent-encoded; may be empty
  std::string query;  // likewise, without the '?'; hasQuery tells "?" from none
  bool hasQuery = false;

  bool ipv6() const { return host.find(':') != std::string::npos; }
  // "host" or "host:port" when the port is not the default, brackets kept.
  std::string hostHeader() const;
  // "host:port" always, as a CONNECT request names it.
  std::string authority() const;
  // The path and query sent in an origin-form request line ("/" at least).
  std::string target() const;
  // The URL without userinfo and fragment, as an absolute-form request
  // line through a proxy names it.
  std::string absolute() const;
  bool sameOrigin(const Url& other) const;
};

// Parses an absolute URL, its authority as base::url::parseAuthority reads
// it. Any scheme is accepted here (the caller refuses what it cannot
// speak); bytes that no URL may hold (controls, blanks), a missing host, a
// host parseHost refuses (an IPv4 address in any but the canonical form) and
// an authority cut short by its user information (url::findUserinfo) are
// refused.
Result<Url> parseUrl(std::string_view text);

// The scheme of text ("" when it names none), lower-cased.
std::string schemeOf(std::string_view text);

// Location resolved against base as a browser does (RFC 3986, section 5):
// an absolute URL, "//host/x", "/x", "?q", "x/../y". Blanks and bytes
// above 0x7e are percent-encoded first, as servers send them raw.
std::string resolveReference(const Url& base, std::string_view location);

// The percent-decoded user and password of a userinfo.
std::string percentDecode(std::string_view s);

}  // namespace base::http::internal
