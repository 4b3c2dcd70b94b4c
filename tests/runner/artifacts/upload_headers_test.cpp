/*
 * Checks what the runner accepts from outside before a transfer: the storage URL, the headers to
 * send along, and timestamps in several notations. In these tests the URL and header checks answer
 * each refusal with one fixed text, whereas the time parser says what was wrong with the value.
 * Everything here is a plain function call on literal input, so no server or fixture is needed.
 */
#include "runner/artifacts/upload_headers.h"

#include <gtest/gtest.h>

#include "runner/transfer_url.h"

namespace runner::artifacts {
namespace {

// The scheme may be in any letter case, and a port or an IP address is fine. User info, a fragment
// or an empty host is refused, as is a line break, which could otherwise end up as an extra header
// line in the request.
TEST(ValidateTransferURL, OnlyPlainHttpsURLsPass) {
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://storage.example/b/o?sig=a%2Fb&se=1", true},
      {"HTTPS://storage.example/b/o?x=1", true},
      {"https://127.0.0.1:8443/b", true},
      {"http://storage.example/b/o", false},
      {"https://user:pw@storage.example/b", false},
      {"https://storage.example/b#frag", false},
      {"https:///b", false},
      {"https://:443/b", false},
      {"storage.example/b", false},
      {"https://storage.example/b\r\nX-Injected: 1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = validateTransferURL(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().text(), "coding artifact transfer URL is invalid") << c.url;
    }
  }
}

TEST(ValidateArtifactUploadHeaders, KeepsContentTypeAndStorageHeadersOnly) {
  auto sent = validateArtifactUploadHeaders(
      {{"content-type", "application/x-git-bundle"}, {"x-ms-blob-type", "BlockBlob"}}, "application/x-git-bundle");
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(sent->all().size(), 2u);
  // The input names are in lower case; the result holds them in canonical spelling.
  EXPECT_EQ(sent->all()[0].name, "Content-Type");
  EXPECT_EQ(sent->all()[1].name, "X-Ms-Blob-Type");
  EXPECT_EQ(sent->all()[1].value, "BlockBlob");

  using Map = std::map<std::string, std::string>;
  const std::string ct = "application/octet-stream";
  // One Content-Type and eight x-amz-meta entries make nine. None of them is objectionable by
  // itself, so their number is what gets the map refused.
  Map nine{{"Content-Type", ct}};
  for (int i = 0; i < 8; ++i) nine["x-amz-meta-" + std::to_string(i)] = "v";
  const struct {
    std::string name;
    Map headers;
  } refused[] = {
      {"empty amz value", {{"Content-Type", ct}, {"x-amz-acl", ""}}},
      {"cache control", {{"Content-Type", ct}, {"Cache-Control", "no-cache"}}},
      {"nine entries", nine},
      {"no content type", {{"x-goog-meta-a", "b"}}},
      {"content type with parameters", {{"Content-Type", ct + "; charset=x"}}},
      {"line break in value", {{"Content-Type", ct}, {"x-ms-meta-a", "b\r\nHost: evil"}}},
      {"name not a token", {{"Content-Type", ct}, {"x-ms-meta a", "b"}}},
      {"empty", {}},
  };
  for (const auto& c : refused) {
    auto r = validateArtifactUploadHeaders(c.headers, ct);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "coding artifact upload headers are invalid") << c.name;
  }
  EXPECT_TRUE(hasArtifactUploadHeaderPrefix("X-Goog-Meta-Owner"));
  // This name starts with "x-ms" but not with "x-ms-"; the dash is part of the prefix.
  EXPECT_FALSE(hasArtifactUploadHeaderPrefix("x-msft-a"));
}

// Each accepted value names an instant that is written back in UTC: 12:00 at +02:00 and 11:30 at
// +0130 both become 10:00Z. Nanoseconds survive in full, while trailing zeros of a fraction are
// dropped, so .500 turns into .5.
TEST(ArtifactTime, ReadsItsFiveLayoutsAndWritesUTC) {
  const struct {
    std::string json;
    std::string written;
  } cases[] = {
      {R"("2026-12-14T10:00:00.123456789Z")", R"("2026-12-14T10:00:00.123456789Z")"},
      {R"("2026-12-14T12:00:00+02:00")", R"("2026-12-14T10:00:00Z")"},
      {R"("Mon, 14 Dec 2026 10:00:00 GMT")", R"("2026-12-14T10:00:00Z")"},
      {R"("Mon, 14 Dec 2026 11:30:00 +0130")", R"("2026-12-14T10:00:00Z")"},
      {R"("Mon, 14 Dec 2026 10:00:00 UTC")", R"("2026-12-14T10:00:00Z")"},
      {R"("2026-12-14T10:00:00.500Z")", R"("2026-12-14T10:00:00.5Z")"},
  };
  for (const auto& c : cases) {
    auto t = parseArtifactTime(base::json::Value::parse(c.json));
    ASSERT_TRUE(t) << c.json << ": " << t.error().text();
    EXPECT_EQ("\"" + base::formatRFC3339Nano(*t) + "\"", c.written) << c.json;
  }
  // A JSON null is no error but gives the zero time, so a caller that needs a real timestamp has
  // to ask isZeroArtifactTime.
  auto null = parseArtifactTime(nullptr);
  ASSERT_TRUE(null);
  EXPECT_TRUE(isZeroArtifactTime(*null));

  // A number is refused outright and not read as seconds since some epoch.
  auto number = parseArtifactTime(base::json::Value(12));
  ASSERT_FALSE(number);
  EXPECT_TRUE(number.error().text().starts_with("timestamp is not a JSON string: ")) << number.error().text();
  auto other = parseArtifactTime(base::json::Value("14/12/2026"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), R"(timestamp "14/12/2026" matches no accepted layout)");
}

}  // namespace
}  // namespace runner::artifacts
