/*
 * Converts between text and integers, booleans and hexadecimal by comparing characters directly,
 * so the locale plays no part. The two parsers report bad input as a failed Result that carries
 * the whole input, sign included, while hexDigitValue signals it with -1.
 */
#include "base/strconv.h"

#include <cstdint>
#include <limits>

#include "base/format.h"

namespace base {

int hexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexLower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<int64_t> parseInt(std::string_view s) {
  auto refuse = [&](std::string_view reason) {
    return fail(errorf("strconv.ParseInt: parsing %q: %s", s, reason));
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return refuse("invalid syntax");
  // Left to right, as peers read it: once the digits overflow 64 unsigned
  // bits the value is out of range, whatever bytes follow.
  uint64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return refuse("invalid syntax");
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so that v * 10 + digit never wraps: at v = 1844674407370955161 a
    // next digit 5 gives exactly the 64-bit maximum and passes, and 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return refuse("value out of range");
    v = v * 10 + digit;
  }
  // 2^63 is the magnitude of the smallest int64_t, so 9223372036854775808 passes only with a minus
  // sign.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (v > kCutoff || (!neg && v == kCutoff)) return refuse("value out of range");
  // Negating while still unsigned avoids signed overflow: for v = 2^63, 0 - v is 2^63 again, which
  // converts to the smallest int64_t.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(errorf("strconv.ParseBool: parsing %q: invalid syntax", s));
}

}  // namespace base
