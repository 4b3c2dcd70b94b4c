#include "base/timefmt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/format.h"

namespace base {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Writes value's last width digits at p.
void putDigits(char* p, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
}

// By hand, not printf: listings write several times a row.
std::string format(SystemTime t, bool withFraction) {
  const auto day = std::chrono::floor<days>(t);
  const auto second = std::chrono::floor<seconds>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{second - day};
  // Nanoseconds since 1970 in 64 bits reach years 1677 to 2262: four digits.
  char buf[32];
  std::memcpy(buf, "0000-00-00T00:00:00", 19);
  putDigits(buf, static_cast<int>(date.year()), 4);
  putDigits(buf + 5, static_cast<unsigned>(date.month()), 2);
  putDigits(buf + 8, static_cast<unsigned>(date.day()), 2);
  putDigits(buf + 11, clock.hours().count(), 2);
  putDigits(buf + 14, clock.minutes().count(), 2);
  putDigits(buf + 17, clock.seconds().count(), 2);
  size_t n = 19;
  // The fraction from the nanosecond count itself: converting the floored
  // second back to nanoseconds overflows at the clamped ends of the range.
  int64_t frac = t.time_since_epoch().count() % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000;
  if (withFraction && frac != 0) {
    buf[n] = '.';
    putDigits(buf + n + 1, frac, 9);
    n += 10;
    while (buf[n - 1] == '0') --n;
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
}

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Reads the layout's elements left to right as peers' parser does, and
// words each refusal as it does: "cannot parse <rest> as <element>" for
// text that does not fit, "<field> out of range" for a value that does not.
class RFC3339Reader {
 public:
  explicit RFC3339Reader(std::string_view value) : value_(value), rest_(value) {}

  Result<SystemTime> read() {
    const int year = TRY(readYear());
    TRY(expect('-'));
    const int month = TRY(twoDigits("01"));
    if (month < 1 || month > 12) return fail(outOfRange("month"));
    TRY(expect('-'));
    const int day = TRY(twoDigits("02"));
    TRY(expect('T'));
    // Peers happen to take a one-digit hour too; RFC 3339 does not, nor do we.
    const int hour = TRY(twoDigits("15"));
    if (hour > 23) return fail(outOfRange("hour"));
    TRY(expect(':'));
    const int minute = TRY(twoDigits("04"));
    if (minute > 59) return fail(outOfRange("minute"));
    TRY(expect(':'));
    const int second = TRY(twoDigits("05"));
    if (second > 59) return fail(outOfRange("second"));
    const int64_t nanos = readFraction();
    const seconds offset = TRY(readZone());
    if (!rest_.empty()) return fail(refusal("extra text: " + quoteBytes(rest_)));
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return fail(outOfRange("day"));
    const std::chrono::sys_seconds local =
        std::chrono::sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
    return clampedTime((local - offset).time_since_epoch().count(), nanos);
  }

 private:
  Error cannotParse(std::string_view at, std::string_view element) const {
    return Error("parsing time " + quoteBytes(value_) + " as " + quoteBytes(kLayout) + ": cannot parse " +
                 quoteBytes(at) + " as " + quoteBytes(element));
  }
  Error refusal(std::string_view message) const {
    return Error("parsing time " + quoteBytes(value_) + ": " + std::string(message));
  }
  Error outOfRange(std::string_view field) const { return refusal(std::string(field) + " out of range"); }

  // Four bytes, the first a digit; a bad one among the others is reported
  // at the text after them, as peers do.
  Result<int> readYear() {
    if (rest_.size() < 4 || !isDecimalDigit(rest_[0])) return fail(cannotParse(rest_, "2006"));
    const std::string_view digits = rest_.substr(0, 4);
    rest_.remove_prefix(4);
    if (!std::all_of(digits.begin(), digits.end(), isDecimalDigit)) return fail(cannotParse(rest_, "2006"));
    return (digits[0] - '0') * 1000 + (digits[1] - '0') * 100 + (digits[2] - '0') * 10 + (digits[3] - '0');
  }

  Result<void> expect(char c) {
    if (rest_.empty() || rest_[0] != c) return fail(cannotParse(rest_, std::string_view(&c, 1)));
    rest_.remove_prefix(1);
    return {};
  }

  Result<int> twoDigits(std::string_view element) {
    if (rest_.size() < 2 || !isDecimalDigit(rest_[0]) || !isDecimalDigit(rest_[1])) {
      return fail(cannotParse(rest_, element));
    }
    const int n = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    return n;
  }

  // An optional "." or "," and digits; those past the nanosecond are dropped.
  int64_t readFraction() {
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !isDecimalDigit(rest_[1])) return 0;
    size_t end = 1;
    while (end < rest_.size() && isDecimalDigit(rest_[end])) ++end;
    int64_t nanos = 0;
    for (size_t i = 1; i <= 9; ++i) nanos = nanos * 10 + (i < end ? rest_[i] - '0' : 0);
    rest_.remove_prefix(end);
    return nanos;
  }

  // "Z" or ±hh:mm. Peers take the six bytes before checking them, so a bad
  // offset is reported at the text after it.
  Result<seconds> readZone() {
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      return seconds{0};
    }
    if (rest_.size() < 6 || rest_[3] != ':') return fail(cannotParse(rest_, "Z07:00"));
    const std::string_view zone = rest_.substr(0, 6);
    rest_.remove_prefix(6);
    if (!isDecimalDigit(zone[1]) || !isDecimalDigit(zone[2]) || !isDecimalDigit(zone[4]) || !isDecimalDigit(zone[5]) ||
        (zone[0] != '+' && zone[0] != '-')) {
      return fail(cannotParse(rest_, "Z07:00"));
    }
    const int h = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int m = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (const auto part = zoneOffsetOutOfRange(h, m)) return fail(outOfRange(*part));
    return (hours{h} + minutes{m}) * (zone[0] == '-' ? -1 : 1);
  }

  // Years outside 1678..2262 do not fit in int64 nanoseconds: clamp, which
  // keeps such times ordered correctly against every representable one.
  static SystemTime clampedTime(int64_t secs, int64_t nanos) {
    const __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
    const __int128 lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    return SystemTime(std::chrono::nanoseconds(static_cast<int64_t>(total < lo ? lo : total > hi ? hi : total)));
  }

  std::string_view value_;
  std::string_view rest_;
};

}  // namespace

std::optional<std::string_view> zoneOffsetOutOfRange(int hours, int minutes) {
  if (hours < 0 || hours > 23) return "time zone offset hour";
  if (minutes < 0 || minutes > 59) return "time zone offset minute";
  return std::nullopt;
}

SystemTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string formatRFC3339Nano(SystemTime t) { return format(t, true); }
std::string formatRFC3339(SystemTime t) { return format(t, false); }

Result<SystemTime> parseRFC3339(std::string_view s) { return RFC3339Reader(s).read(); }

}  // namespace base
