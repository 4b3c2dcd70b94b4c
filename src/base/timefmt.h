// Wall-clock times in the RFC 3339 forms our files and peers use: UTC with
// "Z", fractions with trailing zeros trimmed (nano form) or none.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SystemTime now();

// "2025-12-14T11:00:00.5Z": UTC, up to nine fraction digits, zeros trimmed.
std::string formatRFC3339Nano(SystemTime t);
// "2025-12-14T11:00:00Z": UTC, whole seconds.
std::string formatRFC3339(SystemTime t);

// Parses an RFC 3339 time with an optional fraction and a "Z" or ±hh:mm
// offset. The error reads `parsing time "x" as "2006-01-02T15:04:05Z07:00": ...`.
[[nodiscard]] Result<SystemTime> parseRFC3339(std::string_view s);

}  // namespace base
