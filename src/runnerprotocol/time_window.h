// Expiry windows of the worker records: an RFC 3339 text from the control
// plane compared with the caller's "now" plus an offset. Offsets saturate, so
// a hostile lease length or a far-off year cannot overflow the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/timefmt.h"

namespace runnerprotocol {

// t moved by seconds, saturated at the ends of the clock's range.
base::SystemTime addSeconds(base::SystemTime t, int64_t seconds);

// The time of an RFC 3339 text (a fraction allowed), or nullopt.
std::optional<base::SystemTime> parseTime(std::string_view text);

// True when text parses and lies in (after, notAfter].
bool timeWithin(std::string_view text, base::SystemTime after, base::SystemTime notAfter);

// True when text parses and lies strictly after limit.
bool timeAfter(std::string_view text, base::SystemTime limit);

// True when text parses and is not later than limit.
bool timeNotAfter(std::string_view text, base::SystemTime limit);

}  // namespace runnerprotocol
