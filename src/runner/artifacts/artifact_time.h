// The expiry times of presigned transfer sessions as the core API writes
// them: RFC 3339 (with or without a fraction) or an RFC 1123 date.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace runner::artifacts {

// The zero time: never later than now, so it fails every expiry check.
inline constexpr base::SystemTime kZeroArtifactTime = base::SystemTime::min();

// Reads a JSON value: null gives kZeroArtifactTime; a string is tried, after
// trimming white space, as RFC 3339 (fraction optional), then as an RFC 1123
// date with the zone "GMT", a numeric "-0700" offset or a zone abbreviation
// (taken as UTC). Errors: "timestamp is not a JSON string: <cause>",
// "timestamp %q matches no accepted layout".
[[nodiscard]] base::Result<base::SystemTime> readArtifactTime(const base::json::Value& value);

// A JSON string: UTC RFC 3339 with "Z" and up to nine fraction digits,
// trailing zeros dropped.
base::json::Value writeArtifactTime(base::SystemTime t);

}  // namespace runner::artifacts
