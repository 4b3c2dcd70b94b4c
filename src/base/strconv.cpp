#include "base/strconv.h"

#include <charconv>

#include "base/format.h"

namespace base {

Result<int64_t> parseInt(std::string_view s) {
  auto syntax = [&] { return fail(errorf("strconv.ParseInt: parsing %q: invalid syntax", s)); };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const char* end = digits.data() + digits.size();
  uint64_t v = 0;
  const auto res = std::from_chars(digits.data(), end, v);
  // A sign or any other byte inside the digits is a syntax error, even past an overflow.
  if (digits.empty() || res.ptr != end) return syntax();
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (res.ec == std::errc::result_out_of_range || v > kCutoff || (!neg && v == kCutoff)) {
    return fail(errorf("strconv.ParseInt: parsing %q: value out of range", s));
  }
  return neg ? static_cast<int64_t>(-v) : static_cast<int64_t>(v);
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(errorf("strconv.ParseBool: parsing %q: invalid syntax", s));
}

}  // namespace base
