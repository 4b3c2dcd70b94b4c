/*
 * Turns RFC 3339 texts into clock times and compares them with limits. A text that does not parse
 * fails each comparison, so timeAfter and timeNotAfter are not opposites: both are false for it.
 */
#include "runnerprotocol/time_window.h"

#include <limits>

namespace runnerprotocol {

base::SystemTime addSeconds(base::SystemTime t, int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Summed in 128 bits because seconds times 1000000000 leaves 64 bits from about 9.2 billion
  // seconds on; the total is narrowed only after clamping.
  __int128 total = static_cast<__int128>(t.time_since_epoch().count()) + static_cast<__int128>(seconds) * 1000000000;
  if (total > kMax) total = kMax;
  if (total < kMin) total = kMin;
  return base::SystemTime(std::chrono::nanoseconds(static_cast<int64_t>(total)));
}

std::optional<base::SystemTime> parseTime(std::string_view text) {
  auto parsed = base::parseRFC3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool timeWithin(std::string_view text, base::SystemTime after, base::SystemTime notAfter) {
  const auto t = parseTime(text);
  return t && *t > after && *t <= notAfter;
}

bool timeAfter(std::string_view text, base::SystemTime limit) {
  const auto t = parseTime(text);
  return t && *t > limit;
}

bool timeNotAfter(std::string_view text, base::SystemTime limit) {
  const auto t = parseTime(text);
  return t && *t <= limit;
}

}  // namespace runnerprotocol
