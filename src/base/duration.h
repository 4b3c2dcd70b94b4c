// Durations printed and parsed in the "250ms", "1.5s", "2m0s", "1h0m0s" form
// that our peers read and write.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using Duration = std::chrono::nanoseconds;

std::string formatDuration(Duration d);

// Parses "300ms", "-1.5h", "2h45m"; units ns, us, µs, ms, s, m, h. Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "5"` and
// `time: unknown unit "d" in duration "1d"`, quoted by quoteBytes
// (`time: invalid duration "\xc2\xb5s"`).
[[nodiscard]] Result<Duration> parseDuration(std::string_view s);

}  // namespace base
