// Rules shared by every presigned object-storage transfer: which URLs a
// transfer may go to and which storage headers an upload may carry.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"

namespace runner::artifacts {

// An absolute "https" URL (scheme in any case) naming a host, with neither
// user information nor a fragment; a query is allowed. Bytes below 0x21 or
// 0x7f anywhere fail too. The one error: "coding artifact transfer URL is
// invalid".
[[nodiscard]] base::Result<> validateTransferURL(std::string_view url);

// The storage headers an upload sends: 1 to 8 entries; one "Content-Type"
// (any case) of exactly contentType, sent as "Content-Type"; every other
// entry has a storage prefix (hasArtifactUploadHeaderPrefix), a non-empty
// value, and is sent under the canonical form of its name. Names must be
// HTTP tokens and values hold no CR, LF or NUL, so nothing can be smuggled
// into the request. The one error: "coding artifact upload headers are
// invalid".
[[nodiscard]] base::Result<base::http::Headers> validateArtifactUploadHeaders(
    const std::map<std::string, std::string>& required, std::string_view contentType);

// True when the lower-cased name begins with "x-ms-", "x-goog-" or "x-amz-".
bool hasArtifactUploadHeaderPrefix(std::string_view name);

// "x-ms-blob-type" -> "X-Ms-Blob-Type": each hyphen-separated word starts
// with a capital and goes on in lower case.
std::string canonicalHeaderName(std::string_view name);

}  // namespace runner::artifacts
