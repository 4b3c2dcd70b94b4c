/*
 * Checks the URL and header names of a storage transfer and reads the time at which its session
 * expires. validateTransferURL and the header functions stand alone and keep no state.
 * parseArtifactTime tries RFC 3339 first and then the RFC 1123 reader here, and gives JSON null
 * the smallest SystemTime, which isZeroArtifactTime recognises.
 */
#include "runner/transfer_url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>

#include "base/format.h"
#include "base/saturating.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/url.h"

namespace runner {
namespace {

constexpr std::array<std::string_view, 3> kUploadHeaderPrefixes = {"x-ms-", "x-goog-", "x-amz-"};

// "Mon, 02 Jan 2006 15:04:05 " followed by a zone; the zone is "GMT", an
// abbreviation (read as UTC, as our peers read one they do not know) or,
// when numeric, "-0700" within the RFC 3339 reader's bounds.
std::optional<base::SystemTime> parseRFC1123(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // 29 is the 26 characters up to the zone plus the shortest zone, three letters. This length
  // check comes first because the fixed positions read below rely on it.
  if (text.size() < 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return std::nullopt;
  }
  if (std::ranges::find(kDays, text.substr(0, 3)) == kDays.end()) return std::nullopt;
  auto month = std::ranges::find(kMonths, text.substr(8, 3));
  if (month == kMonths.end()) return std::nullopt;
  // Gives -1 when a character is not a digit, which the range checks on its results turn into a
  // refusal; a sign or a space inside a field is therefore refused too.
  auto number = [&](size_t at, size_t width) -> int {
    int v = 0;
    for (size_t i = at; i < at + width; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2), second = number(23, 2);
  if (day < 1 || day > 31 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59) {
    return std::nullopt;
  }
  std::string_view zone = text.substr(26);
  int offsetSeconds = 0;
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    // The positions count from the start of text, not of zone: the sign is at 26, the hours at 27
    // and the minutes at 29.
    int hh = number(27, 2), mm = number(29, 2);
    if (hh < 0 || mm < 0 || base::zoneOffsetOutOfRange(hh, mm)) return std::nullopt;
    // The offset is subtracted later to reach UTC: "-0730" gives -27000 s, so 12:00:00 with that
    // zone becomes 19:30:00 UTC.
    offsetSeconds = (hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  } else if (zone.size() < 3 || zone.size() > 5 ||
             !std::ranges::all_of(zone, [](char c) { return std::isupper(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the month does not have, such as 31 Feb, which passed the check for 1 to 31. The
  // weekday name is not compared with the date.
  if (!ymd.ok()) return std::nullopt;
  const std::chrono::sys_seconds t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                                     std::chrono::minutes(minute) + std::chrono::seconds(second) -
                                     std::chrono::seconds(offsetSeconds);
  // Years past 2262 do not fit in nanoseconds: clamped, as the RFC 3339
  // reader does, so a far-future expiry stays in the future.
  return base::saturatingTimePoint(t);
}

}  // namespace

base::Result<> validateTransferURL(std::string_view text) {
  auto invalid = [] { return base::fail("coding artifact transfer URL is invalid"); };
  // Spaces, control characters and DEL are refused before the text is split. The cast to unsigned
  // matters: where char is signed, a byte from 0x80 up would be negative and count as a control
  // character.
  if (std::ranges::any_of(text, [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f;
      })) {
    return invalid();
  }
  const auto parts = base::url::split(text);
  if (!parts || parts->scheme != "https" || parts->hasFragment) return invalid();
  auto authority = base::url::parseAuthority(parts->authority);
  if (!authority || authority->hasUserinfo) return invalid();
  return {};
}

bool hasArtifactUploadHeaderPrefix(std::string_view name) {
  std::string lowered = base::toLowerASCII(name);
  return std::ranges::any_of(kUploadHeaderPrefixes, [&](std::string_view p) { return lowered.starts_with(p); });
}

std::string canonicalHeaderName(std::string_view name) { return base::canonicalHeaderKey(name); }

base::Result<base::SystemTime> parseArtifactTime(const base::json::Value& value) {
  // The smallest value lies before every real expiry, so a comparison with the current time finds
  // it expired.
  if (value.is_null()) return base::SystemTime::min();
  if (!value.is_string()) {
    return base::fail(base::errorf("timestamp is not a JSON string: %w",
                                   base::Error("json: cannot unmarshal into Go value of type string")));
  }
  std::string text = value.get<std::string>();
  if (auto t = base::parseRFC3339(text)) return *t;
  if (auto t = parseRFC1123(text)) return *t;
  return base::fail(base::errorf("timestamp %q matches no accepted layout", text));
}

bool isZeroArtifactTime(base::SystemTime t) { return t == base::SystemTime::min(); }

}  // namespace runner
