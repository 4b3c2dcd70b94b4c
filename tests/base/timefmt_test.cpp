/*
 * Checks RFC 3339 parsing and formatting against literal tables. Accepted inputs go through the
 * parser and back out through the nanosecond formatter, so one expected string covers the
 * calendar, the offset and the fraction together. Refused inputs are compared by their whole error
 * text, so a change of wording fails here too. The last test builds its time directly and needs no
 * parser.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace {

TEST(RFC3339, ParsesCalendarDatesOffsetsAndFractions) {
  struct Case {
    const char* in;
    const char* utc;  // formatRFC3339Nano of the parsed time
  };
  // A positive offset is subtracted to reach UTC: 23:59:59 at +05:30 becomes 18:29:59. The tenth
  // fraction digit is dropped, a comma serves as well as a point, and the output has no trailing
  // zeros.
  const Case cases[] = {
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29T23:59:59.1234567891+05:30", "2000-02-29T18:29:59.123456789Z"},
      {"2024-01-01T00:00:00-23:59", "2024-01-01T23:59:00Z"},
      {"2024-12-31T23:30:00,25-01:00", "2025-01-01T00:30:00.25Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00.000000001Z"},
  };
  for (const auto& c : cases) {
    auto t = base::parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().text();
    EXPECT_EQ(base::formatRFC3339Nano(*t), c.utc) << c.in;
  }
}

TEST(RFC3339, RefusesDatesTheCalendarDoesNotHave) {
  struct Case {
    const char* in;
    const char* reason;  // what follows `parsing time "<in>"`
  };
  // 1900 is refused as a leap year, being divisible by 100 but not by 400, while 2000 passes
  // above. Layout errors quote the input left at the element that failed, which may be empty.
  const Case cases[] = {
      {"2023-02-29T00:00:00Z", ": day out of range"},
      {"1900-02-29T00:00:00Z", ": day out of range"},
      {"2024-04-31T00:00:00Z", ": day out of range"},
      {"2024-04-00T00:00:00Z", ": day out of range"},
      {"2024-13-01T00:00:00Z", ": month out of range"},
      {"2024-00-10T00:00:00Z", ": month out of range"},
      {"2024-01-01T24:00:00Z", ": hour out of range"},
      {"2024-01-01T00:60:00Z", ": minute out of range"},
      {"2024-01-01T00:00:60Z", ": second out of range"},
      {"2024-01-01T00:00:00.Z", R"( as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-01-01T00:00:00+24:00", ": time zone offset hour out of range"},
      {"2024-01-01T00:00:00+00:60", ": time zone offset minute out of range"},
      {"2024-01-01T00:00:00+0530", R"( as "2006-01-02T15:04:05Z07:00": cannot parse "+0530" as "Z07:00")"},
      {"2024-01-01T00:00:00", R"( as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"+024-01-01T00:00:00Z", R"( as "2006-01-02T15:04:05Z07:00": cannot parse "+024-01-01T00:00:00Z" as "2006")"},
      {"2024-01-01T00:00:00.5", R"( as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-01-01T00:00:00Zx", R"(: extra text: "x")"},
      {"2024-01-01t00:00:00Z", R"( as "2006-01-02T15:04:05Z07:00": cannot parse "t00:00:00Z" as "T")"},
      {"2024-01-01T00:00:00z", R"( as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2024-01-01T0:00:00Z", R"( as "2006-01-02T15:04:05Z07:00": cannot parse "0:00:00Z" as "15")"},
      {"2024-01-01T00:00:00+0x:00", R"( as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    auto t = base::parseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().text(), std::string("parsing time \"") + c.in + "\"" + c.reason);
  }
}

TEST(RFC3339, WholeSecondsFloorBeforeTheEpoch) {
  // One nanosecond before the epoch lies in second -1, with 999999999 ns on top; rounding toward
  // zero would print 1970-01-01T00:00:00Z instead.
  const base::SystemTime t{std::chrono::nanoseconds(-1)};
  EXPECT_EQ(base::formatRFC3339(t), "1969-12-31T23:59:59Z");
  EXPECT_EQ(base::formatRFC3339Nano(t), "1969-12-31T23:59:59.999999999Z");
}

}  // namespace
