// Number and boolean parsing with the error texts our messages embed:
// `strconv.ParseInt: parsing "x": invalid syntax` and `... value out of range`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Decimal integer with an optional sign; no white space, no underscores.
// Out of range fails with "value out of range", also when a byte that is not
// a digit follows the digits that overflow ("99999999999999999999x").
[[nodiscard]] Result<int64_t> parseInt(std::string_view s);

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
[[nodiscard]] Result<bool> parseBool(std::string_view s);

// The value of one hexadecimal digit of either case, or -1 for any other
// byte (or a negative c, such as an end-of-input mark).
int hexDigitValue(int c);

// bytes as two lower-case hexadecimal digits each.
std::string hexLower(std::span<const unsigned char> bytes);

}  // namespace base
