// The core API base URL that request paths are appended to, from the URL an
// operator configured (with or without a trailing "/api").
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace runner {

// Trims white space and one trailing "/", drops a final "/api" path
// segment, and removes one trailing "/" from what is written back; query
// and fragment stay. The only error is "runtime token issuer requires an
// absolute core API URL" (no scheme or no host), followed for a refused
// authority by ": " and why, as the workflow API's client words it:
// base::url::kCutShortReason, base::url::kBeyondAuthorityReason, or
// base::url::parseAuthority's reason ("empty port", "bad host ...").
//   "https://core.example/api/" -> "https://core.example"
//   "https://core.example/v1/api" -> "https://core.example/v1"
[[nodiscard]] base::Result<std::string> normalizeCoreAPIBaseURL(std::string_view url);

// Whether the URL's host dials this host ("localhost", 127.0.0.0/8, "::1",
// 0.0.0.0, "::", their ::ffff: forms), as base::url::Host::loopback reads it. REQUIRES: url passed
// normalizeCoreAPIBaseURL.
bool hasLoopbackHost(std::string_view url);

}  // namespace runner
