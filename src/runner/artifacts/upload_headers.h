// The storage headers a presigned upload may carry.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"

namespace runner::artifacts {

// The headers to send: 1 to 8 entries; one "Content-Type" (any case) of
// exactly contentType, sent as "Content-Type"; every other entry has a
// storage prefix (hasArtifactUploadHeaderPrefix), a non-empty value, and is
// sent under canonicalHeaderName of its name. Names must be HTTP tokens and
// values hold no CR, LF or NUL, so nothing can be smuggled into the request.
// The one error: "coding artifact upload headers are invalid".
[[nodiscard]] base::Result<base::http::Headers> validateArtifactUploadHeaders(
    const std::map<std::string, std::string>& required, std::string_view contentType);

}  // namespace runner::artifacts
