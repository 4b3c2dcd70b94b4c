// Rules shared by every presigned object-storage transfer (coding artifacts,
// sandbox sources and packages): the URL check, the storage header rule,
// canonical header names and the time form of a session's "expires_at".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace runner {

// No error when text is an absolute URL with scheme "https" (any case), a
// host base::url::parseAuthority accepts (a port of digits), and neither
// user information nor a fragment; a query is fine.
// Otherwise "coding artifact transfer URL is invalid".
[[nodiscard]] base::Result<> validateTransferURL(std::string_view text);

// True when the lower-cased name begins with "x-ms-", "x-goog-" or "x-amz-".
bool hasArtifactUploadHeaderPrefix(std::string_view name);

// Every hyphen-separated word capitalised, the rest lower case:
// "x-ms-blob-type" -> "X-Ms-Blob-Type".
std::string canonicalHeaderName(std::string_view name);

// The expiry of a transfer session: JSON null is the zero time (never
// live); a string is read as RFC 3339 (with or without a fraction), or as an
// RFC 1123 date with "GMT", a numeric zone or a zone abbreviation. Errors:
// "timestamp is not a JSON string: <cause>", "timestamp \"x\" matches no
// accepted layout".
[[nodiscard]] base::Result<base::SystemTime> parseArtifactTime(const base::json::Value& value);

// Whether t is the zero time parseArtifactTime gives for null.
bool isZeroArtifactTime(base::SystemTime t);

}  // namespace runner
