// Durations, deadlines and offsets from numbers that come from outside (the
// control plane, the agent, settings, flags, file headers) or grow
// (backoff): a duration clamps to Duration::max() / Duration::min() instead
// of overflowing the int64 nanosecond count (undefined behaviour), and an
// offset that would not fit is refused by an explicit check.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/duration.h"

namespace base {

// seconds × 10^9 nanoseconds, clamped: saturatingSeconds(INT64_MAX) is
// Duration::max(), saturatingSeconds(-9223372037) is Duration::min().
template <std::integral Int>
Duration saturatingSeconds(Int seconds);

// A peer's count of seconds in which zero or less asks for the default:
// fallback then, else the count, clamped.
Duration saturatingSecondsOr(int64_t seconds, Duration fallback);

// The time point t (whole seconds since the clock's epoch), clamped to the
// range of Duration: for the system clock, years before 1678 read as the
// earliest representable time and years after 2262 as the latest.
template <class Clock>
std::chrono::time_point<Clock, Duration> saturatingTimePoint(std::chrono::time_point<Clock, std::chrono::seconds> t);

// Whether the length bytes at offset lie within the first size bytes,
// decided without forming offset + length.
bool spanWithin(uint64_t offset, uint64_t length, uint64_t size);

// d × factor, clamped.
Duration saturatingMultiply(Duration d, int64_t factor);

// a + b, clamped.
Duration saturatingAdd(Duration a, Duration b);

// The time point d after t (before it for a negative d), clamped to the
// clock's range: a deadline "now + a huge timeout" stays in the far future.
template <class Clock>
std::chrono::time_point<Clock, Duration> saturatingAdd(std::chrono::time_point<Clock, Duration> t, Duration d);

// ---- implementation details ----

namespace detail {
Duration saturatingWholeSeconds(int64_t seconds);
}  // namespace detail

template <class Clock>
std::chrono::time_point<Clock, Duration> saturatingAdd(std::chrono::time_point<Clock, Duration> t, Duration d) {
  return std::chrono::time_point<Clock, Duration>(saturatingAdd(t.time_since_epoch(), d));
}

template <class Clock>
std::chrono::time_point<Clock, Duration> saturatingTimePoint(std::chrono::time_point<Clock, std::chrono::seconds> t) {
  return std::chrono::time_point<Clock, Duration>(saturatingSeconds(t.time_since_epoch().count()));
}

template <std::integral Int>
Duration saturatingSeconds(Int seconds) {
  if constexpr (std::is_unsigned_v<Int>) {
    if (seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Duration::max();
  }
  return detail::saturatingWholeSeconds(static_cast<int64_t>(seconds));
}

}  // namespace base
