/*
 * Converts timestamps between JSON values and base::SystemTime. Reading tries RFC 3339 first and
 * falls back to a fixed-column parser for RFC 1123 dates, which checks the separators, then the
 * names and numbers, then the calendar, and shifts the result to UTC. Writing has a single form,
 * RFC 3339.
 */
#include "runner/artifacts/artifact_time.h"

#include <array>
#include <cctype>
#include <chrono>
#include <optional>

#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"

namespace runner::artifacts {

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly count decimal digits starting at at; a sign, a space or a string that ends too
// soon gives no value.
std::optional<int> digits(std::string_view s, size_t at, size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The zone of an RFC 1123 date, as an offset east of UTC in seconds.
std::optional<int> zoneOffset(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto h = digits(zone, 1, 2);
    auto m = digits(zone, 3, 2);
    if (!h || !m || *m > 59) return std::nullopt;
    // For "-0730" this is 7 * 3600 + 30 * 60 = 27000, returned as -27000.
    const int offset = *h * 3600 + *m * 60;
    return zone[0] == '-' ? -offset : offset;
  }
  // "GMT" or an abbreviation whose offset is unknown here: read as UTC.
  if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
  for (char c : zone) {
    if (!std::isupper(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return 0;
}

// "Mon, 02 Jan 2006 15:04:05 <zone>".
std::optional<base::SystemTime> parseRFC1123(std::string_view s) {
  // The zone starts at column 26 and has at least three characters, hence the minimum of 29. This
  // length check also keeps the indexing and the substr calls below within the string.
  if (s.size() < 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ') {
    return std::nullopt;
  }
  bool weekday = false;
  // The weekday has to be a known abbreviation; it is not compared with the date.
  for (auto w : kWeekdays) weekday = weekday || s.substr(0, 3) == w;
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  auto day = digits(s, 5, 2);
  auto year = digits(s, 12, 4);
  auto hour = digits(s, 17, 2);
  auto minute = digits(s, 20, 2);
  auto second = digits(s, 23, 2);
  auto offset = zoneOffset(s.substr(26));
  if (!weekday || month == 0 || !day || !year || !hour || !minute || !second || !offset) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the month does not have, such as 30 Feb or day 00, before the conversion to a day
  // count.
  if (!date.ok()) return std::nullopt;
  const auto midnight = std::chrono::sys_days(date);
  // The offset is east of UTC, so it is subtracted: 15:04:05 with "-0700" has offset -25200 and
  // becomes 22:04:05 UTC.
  return base::SystemTime(midnight) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) - std::chrono::seconds(*offset);
}

}  // namespace

base::Result<base::SystemTime> readArtifactTime(const base::json::Value& value) {
  // A null is a valid value, not an error; it is left to the later expiry check to refuse it.
  if (value.is_null()) return kZeroArtifactTime;
  if (!value.is_string()) {
    const base::Error cause("json: cannot unmarshal " + std::string(value.is_number() ? "number" : value.type_name()) +
                            " into Go value of type string");
    return base::fail(base::errorf("timestamp is not a JSON string: %w", {cause}));
  }
  const std::string_view text = base::trimSpace(value.get_ref<const std::string&>());
  if (auto t = base::parseRFC3339(text)) return *t;
  if (auto t = parseRFC1123(text)) return *t;
  return base::fail(base::sprintf("timestamp %q matches no accepted layout", {text}));
}

base::json::Value writeArtifactTime(base::SystemTime t) { return base::formatRFC3339Nano(t); }

}  // namespace runner::artifacts
