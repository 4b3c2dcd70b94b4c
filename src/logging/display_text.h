// Text of any origin (an error that quotes a remote's answer included) made
// fit for one line of a terminal, as the "Error:" line shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

// The longest text displayText returns, in bytes.
inline constexpr size_t kMaxDisplayBytes = 2048;

// text with the remembered secrets masked (base/secrets.h), then each
// control, non-printing or invalid character written as the log lines
// escape it ("\x1b", "\x00", "\n", "\u202e", ...) but without quotes, so an
// ordinary text stays as it is. A result longer than kMaxDisplayBytes keeps
// whole characters of its head and tail around " ...(truncated) ", in
// kMaxDisplayBytes at most.
std::string displayText(std::string_view text);

}  // namespace logging
