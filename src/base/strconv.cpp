#include "base/strconv.h"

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
  if (digits.empty()) return syntax();
  uint64_t v = 0;
  bool overflow = false;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    if (overflow) continue;
    if (v > (kCutoff) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kCutoff) overflow = true;
  }
  if (overflow || (!neg && v == kCutoff)) {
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
