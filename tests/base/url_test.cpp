#include "base/url.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace {

TEST(Url, EscapesMatchReferenceVectors) {
  for (const auto& v : testkit::vectors()["url_escape_path_tab_query"]) {
    std::string in = testkit::base64Decode(v["in_b64"].get<std::string>());
    SCOPED_TRACE(in);
    EXPECT_EQ(base::url::pathEscape(in) + "\t" + base::url::queryEscape(in),
              v["out"].get<std::string>());
  }
}

TEST(Url, EscapesControlAndHighBytesAsUpperHex) {
  EXPECT_EQ(base::url::pathEscape(std::string("\x00\x1f\x7f\xff", 4)), "%00%1F%7F%FF");
  EXPECT_EQ(base::url::queryEscape("a\nb"), "a%0Ab");
}

TEST(UrlValues, EncodeSortsKeysAndKeepsValueOrder) {
  base::url::Values v;
  v.add("limit", "10");
  v.add("offset", "5");
  v.add("include_state_data", "true");
  EXPECT_EQ(v.encode(), testkit::vectors()["url_query_encode"].get<std::string>());

  base::url::Values multi;
  multi.add("b", "2");
  multi.add("a b", "x&y");
  multi.add("b", "1");
  EXPECT_EQ(multi.encode(), "a+b=x%26y&b=2&b=1");
  multi.set("b", "3");
  EXPECT_EQ(multi.get("b"), "3");
  EXPECT_EQ(multi.get("missing"), "");
  EXPECT_EQ(base::url::Values().encode(), "");
}

TEST(IsIPLiteral, TellsAddressesFromNames) {
  for (const char* yes : {"127.0.0.1", "10.1.2.3", "::1", "fd00::17"}) EXPECT_TRUE(base::url::isIPLiteral(yes)) << yes;
  for (const char* no : {"", "localhost", "example.com", "[::1]", "1.2.3", "127.0.0.1 ", "10.0.0.0/8"}) {
    EXPECT_FALSE(base::url::isIPLiteral(no)) << no;
  }
}

}  // namespace
