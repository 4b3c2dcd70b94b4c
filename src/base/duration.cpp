/*
 * Converts between nanosecond counts and unit-suffixed text. Formatting fills a fixed buffer from
 * its end towards its start, so each helper takes the current start and returns the new one,
 * smallest unit first. Parsing goes left to right, adding up number-and-unit groups as an unsigned
 * magnitude and applying the sign last, which lets the most negative value through.
 */
#include "base/duration.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "base/format.h"

namespace base {
namespace {

// Writes v/10^prec with trailing fractional zeros dropped, right to left
// into buf ending at w; returns the new start.
size_t formatFraction(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // With v = 1500 and prec = 3 the two zeros are skipped, "5" and "." are written and rest becomes
  // 1; a fraction of only zeros writes no point either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t formatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error invalid(std::string_view s) { return Error("time: invalid duration " + quoteBytes(s)); }

}  // namespace

std::string formatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negated as unsigned, since the magnitude of the smallest int64_t, 2^63, does not fit the
  // signed type.
  if (neg) u = -u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      // "µ" is two bytes; write them right to left.
      buf[w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
      prec = 3;
    } else {
      buf[w] = 'm';
      prec = 6;
    }
    w = formatFraction(buf, w, u, prec, &u);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFraction(buf, w, u, 9, &u);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    // Zero minutes are still printed below hours: 3600s leaves u = 60 here, giving "0m" and then
    // "1h", so "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return fail(invalid(orig));
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail(invalid(orig));
    // Integer part.
    uint64_t v = 0;
    // With no leading digit, as in ".5s", from_chars leaves v at 0 and res.ptr at the start, so
    // pre is false and the fraction must supply digits.
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec == std::errc::result_out_of_range || v > kLimit) return fail(invalid(orig));
    const size_t i = static_cast<size_t>(res.ptr - s.data());
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fracOverflow = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (!fracOverflow) {
          if (f > (kLimit - 1) / 10) {
            // Further digits are read but dropped; scale stops growing together with f, so f /
            // scale stays right to the digits kept.
            fracOverflow = true;
          } else {
            const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
            if (y > kLimit) {
              fracOverflow = true;
            } else {
              f = y;
              scale *= 10;
            }
          }
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(invalid(orig));
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return fail("time: missing unit in duration " + quoteBytes(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60ULL * 1000000000;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return fail("time: unknown unit " + quoteBytes(u) + " in duration " + quoteBytes(orig));
    }
    // Tested before multiplying, which could wrap: 2562047h passes, 2562048h does not.
    if (v > kLimit / unit) return fail(invalid(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add 1800000000000 to the 3600000000000 already in v; a
      // part below one nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return fail(invalid(orig));
    }
    total += v;
    if (total > kLimit) return fail(invalid(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(-total));
  // A magnitude of 2^63 is allowed only with a minus sign; the largest positive count is 2^63 - 1.
  if (total > kLimit - 1) return fail(invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace base
