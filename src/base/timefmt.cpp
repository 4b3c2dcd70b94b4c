#include "base/timefmt.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "base/format.h"

namespace base {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

std::string format(SystemTime t, bool withFraction) {
  const auto day = std::chrono::floor<days>(t);
  const auto second = std::chrono::floor<seconds>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{second - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  const auto frac = (t - second).count();
  if (withFraction && frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

// The n decimal digits at s[pos...] as a number; false unless all n are
// there and are digits.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  const char* last = s.data() + pos + n;
  unsigned value = 0;
  const auto res = std::from_chars(s.data() + pos, last, value);
  if (res.ec != std::errc() || res.ptr != last) return false;
  out = static_cast<int>(value);
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

SystemTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string formatRFC3339Nano(SystemTime t) { return format(t, true); }
std::string formatRFC3339(SystemTime t) { return format(t, false); }

Result<SystemTime> parseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view what) {
    return fail(errorf("parsing time %q as %q: %s", s, "2006-01-02T15:04:05Z07:00", what));
  };
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad("cannot parse as RFC 3339");
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.month().ok()) return bad("month out of range");
  if (!date.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    const size_t start = ++pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    if (pos == start) return bad("cannot parse fraction");
    // Digits past the nanosecond are dropped.
    const size_t used = std::min<size_t>(pos - start, 9);
    std::from_chars(s.data() + start, s.data() + start + used, nanos);
    for (size_t i = used; i < 9; ++i) nanos *= 10;
  }
  seconds offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad("bad time zone offset");
    }
    offset = (hours{oh} + minutes{om}) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing time zone");
  }
  if (pos != s.size()) return bad("extra text");
  const std::chrono::sys_seconds local = std::chrono::sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
  const int64_t secs = (local - offset).time_since_epoch().count();
  // Years outside 1678..2262 do not fit in int64 nanoseconds: clamp, which
  // keeps such times ordered correctly against every representable one.
  const __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
  const __int128 lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  return SystemTime(std::chrono::nanoseconds(static_cast<int64_t>(total < lo ? lo : total > hi ? hi : total)));
}

}  // namespace base
