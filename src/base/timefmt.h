// Wall-clock times in the RFC 3339 forms our files and peers use: UTC with
// "Z", fractions with trailing zeros trimmed (nano form) or none.
#pragma once

#include <chrono>
#include <optional>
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

// The one rule for a numeric zone offset of every time reader: hours up to
// 23 and minutes up to 59 (peers take any two digits, four days' shift).
// Names the part out of range ("time zone offset hour", "time zone offset
// minute"), or nullopt.
std::optional<std::string_view> zoneOffsetOutOfRange(int hours, int minutes);

// Parses an RFC 3339 time: upper-case "T" and "Z", an optional fraction
// after "." or "," (digits past the nanosecond dropped), a "Z" or ±hh:mm
// offset. Times outside the int64 nanosecond range (years before 1678 or
// after 2262) are clamped to its ends. Errors read as peers' parser words them:
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "<rest>" as "<element>"
//   parsing time "x": month out of range   (also day, hour, minute, second,
//                                           time zone offset hour/minute)
//   parsing time "x": extra text: "<rest>"
// with the texts quoted by quoteBytes.
[[nodiscard]] Result<SystemTime> parseRFC3339(std::string_view s);

}  // namespace base
