// URLs of replay targets, parsed and written back as the relay's peers
// parse and write them: the path kept decoded with its raw form beside it,
// the query kept raw until an event's parameters are merged into it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace forwarder {

struct TargetURL {
  std::string scheme;     // lower case
  std::string opaque;     // "3000" of "localhost:3000": no host, no path
  std::string authority;  // user information, host and port as written
  std::string host;       // without user information and port
  std::string path;       // decoded
  std::string rawPath;    // as written
  std::string rawQuery;   // as written, without "?"

  // scheme://authority, the path (as written while it still decodes to
  // path, else escaped), "?" and the query when there is one; no fragment.
  // An opaque reference is scheme:opaque and the query.
  std::string text() const;
};

// Parses an absolute or relative URL reference. Errors read
// `parse "<url>": <reason>` (the URL without its user information), the reasons among "net/url: invalid control
// character in URL", "missing protocol scheme", "first path segment in URL
// cannot contain colon", "missing ']' in host", `invalid port ":x" after
// host`, `invalid character " " in host name`, `invalid URL escape "%zz"`
// (without the quoted piece when it lies in what may be user information),
// and base::url::kCutShortReason.
[[nodiscard]] base::Result<TargetURL> parseTargetURL(std::string_view text);

// rawQuery with each parameter set (replacing values of the same name),
// re-encoded with keys in byte order. Pairs of rawQuery that do not parse
// are dropped.
std::string mergeQuery(std::string_view rawQuery, const std::map<std::string, std::string>& params);

// Escapes a decoded path for the request line: '?' and bytes outside the
// unreserved set and "$&+,/:;=@" become %XX.
std::string escapePath(std::string_view path);

}  // namespace forwarder
