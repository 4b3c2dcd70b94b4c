/*
 * Checks the validation of artifact transfer URLs, the reading of expiry timestamps and the
 * handling of upload header names. The tests share no state: they feed literal inputs to a
 * function and compare the result or its error text, so a reworded message fails here too. Times
 * are compared as RFC 3339 text or as clock values, which makes different spellings of one instant
 * come out equal.
 */
#include "runner/transfer_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timefmt.h"

namespace runner::artifacts {
namespace {

TEST(TransferURL, AcceptsOnlyPlainHTTPSURLsWithAHost) {
  struct Case {
    std::string url;
    bool ok;
  };
  std::vector<Case> cases = {
      {"https://bucket.example/key?sig=a%2Fb&exp=1", true},
      {"HTTPS://bucket.example/key", true},
      {"https://127.0.0.1:8443/k", true},
      {"https://[::1]:8443/k", true},
      {"https://0x7f.1:8443/k", false},
      {"https://2130706433/k", false},
      {"https://bucket.example:x/k", false},
      {"https://[bucket.example]/k", false},
      {"http://bucket.example/key", false},
      {"https:///key", false},
      {"https://user:pw@bucket.example/key", false},
      {"https://user@bucket.example/key", false},
      {"https://bucket.example/key#frag", false},
      {"https://bucket.example/k ey", false},
      {"bucket.example/key", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = validateTransferURL(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      // The message is fixed and does not echo the URL, so a password or signed query in it stays
      // out of errors.
      EXPECT_EQ(r.error().text(), "coding artifact transfer URL is invalid");
    }
  }
}

TEST(TransferURL, ReadsSessionExpiriesInTheirAcceptedForms) {
  const std::string want = "2027-01-15T08:05:00Z";
  // All six texts name one instant: 09:05 at +01:00 and 10:05 at +0200 are both 08:05 UTC.
  for (std::string text :
       {"2027-01-15T08:05:00Z", "2027-01-15T08:05:00.000Z", "2027-01-15T09:05:00+01:00",
        "Fri, 15 Jan 2027 08:05:00 GMT", "Fri, 15 Jan 2027 10:05:00 +0200", "Fri, 15 Jan 2027 08:05:00 UTC"}) {
    auto t = parseArtifactTime(base::json::Value(text));
    ASSERT_TRUE(t) << text << ": " << t.error().text();
    EXPECT_EQ(base::formatRFC3339(*t), want) << text;
  }
  // A default Value is no error: it reads as the zero time, which callers detect with
  // isZeroArtifactTime.
  EXPECT_TRUE(isZeroArtifactTime(MUST(parseArtifactTime(base::json::Value()))));
  EXPECT_EQ(parseArtifactTime(base::json::Value(42)).error().text().rfind("timestamp is not a JSON string: ", 0), 0u);
  EXPECT_EQ(parseArtifactTime(base::json::Value("tomorrow")).error().text(),
            "timestamp \"tomorrow\" matches no accepted layout");
}

// Both forms hold a zone offset to one rule: hours up to 23, minutes up to
// 59; "+9999" would move an expiry by four days.
TEST(TransferURL, ZoneOffsetsFollowOneRuleInBothForms) {
  // "+0060" fails although sixty minutes would equal one valid hour: each field is checked by
  // itself.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"Fri, 15 Jan 2027 08:05:00 +2359", true},  {"Fri, 15 Jan 2027 08:05:00 -2359", true},
      {"Fri, 15 Jan 2027 08:05:00 +2400", false}, {"Fri, 15 Jan 2027 08:05:00 +0060", false},
      {"Fri, 15 Jan 2027 08:05:00 +9999", false}, {"Fri, 15 Jan 2027 08:05:00 -9999", false},
      {"2027-01-15T08:05:00+23:59", true},        {"2027-01-15T08:05:00+24:00", false},
      {"2027-01-15T08:05:00+00:60", false},       {"2027-01-15T08:05:00-99:99", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(parseArtifactTime(base::json::Value(c.text))), c.accepted) << c.text;
  }
}

// Both forms read times past the nanosecond range (years after 2262) alike:
// clamped to the latest time, so a far-future expiry is still live.
TEST(TransferURL, ReadsFarFutureExpiriesAsLateAsTheyFit) {
  const base::SystemTime latest = base::SystemTime::max();
  const base::SystemTime earliest = base::SystemTime::min();
  struct Case {
    std::string text;
    base::SystemTime want;
  };
  // A signed 64-bit count of nanoseconds ends 9,223,372,036.85 seconds after 1970, so 23:47:16 is
  // still exact. Year 0 lies before the range and clamps to the other end.
  const std::vector<Case> cases = {
      {"3000-01-01T00:00:00Z", latest},
      {"Wed, 01 Jan 3000 00:00:00 GMT", latest},
      {"Fri, 31 Dec 9999 23:59:59 +0000", latest},
      {"Fri, 11 Apr 2262 23:47:16 GMT", base::SystemTime(std::chrono::seconds(9'223'372'036))},
      {"Fri, 11 Apr 2262 23:47:17 GMT", latest},  // one second past the last whole one that fits
      {"Sat, 01 Jan 0000 00:00:00 GMT", earliest},
  };
  for (const auto& c : cases) {
    auto t = parseArtifactTime(base::json::Value(c.text));
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(*t, c.want) << c.text << " read as " << base::formatRFC3339(*t);
  }
  // A value that wrapped round instead of clamping could land in the past and read as expired.
  EXPECT_GT(MUST(parseArtifactTime(base::json::Value("Wed, 01 Jan 3000 00:00:00 GMT"))), base::now());
}

TEST(TransferURL, NamesStorageHeadersCanonically) {
  EXPECT_EQ(canonicalHeaderName("x-ms-blob-type"), "X-Ms-Blob-Type");
  EXPECT_EQ(canonicalHeaderName("CONTENT-type"), "Content-Type");
  EXPECT_TRUE(hasArtifactUploadHeaderPrefix("X-Goog-Meta-A"));
  EXPECT_TRUE(hasArtifactUploadHeaderPrefix("x-amz-acl"));
  // "x-msx" starts with "x-ms" but lacks the dash that ends the prefix.
  EXPECT_FALSE(hasArtifactUploadHeaderPrefix("x-msx"));
  EXPECT_FALSE(hasArtifactUploadHeaderPrefix("Authorization"));
}

}  // namespace
}  // namespace runner::artifacts
