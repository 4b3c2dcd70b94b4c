// Target URLs parsed and written back as the relay's peers do it.
#include "forwarder/target_url.h"

#include <gtest/gtest.h>

#include "testkit/table.h"

namespace {

TEST(TargetURL, ParseErrorsNameTheURLAndTheReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"127.0.0.1:3000", R"(parse "127.0.0.1:3000": first path segment in URL cannot contain colon)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a%2", R"(parse "http://h/a%2": invalid URL escape "%2")"},
      {"http://h:8080/x?q=1#frag", ""},
      {"http://[::1]:80/", ""},
      {"localhost:3000", ""},  // scheme "localhost": refused later as a scheme
      // Nothing of what may be user information is shown, whatever the
      // URL's shape.
      {"http://u:p@h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://user:pa/ss@host/",
       R"(parse "http://host/": no host and port before a later '@': percent-encode '/', '?' and '#' in user )"
       R"(information)"},
      {"http://user:pa#ss@host/",
       R"(parse "http://host/": no host and port before a later '@': percent-encode '/', '?' and '#' in user )"
       R"(information)"},
      {"https:/u:pa%zz@h/", R"(parse "https:/h/": invalid URL escape)"},
      {"//u:p@h/%zz", R"(parse "//h/%zz": invalid URL escape "%zz")"},
      {"//u:p@h:x/", R"(parse "//h:x/": invalid port ":x" after host)"},
      {"//u:p@h^/", R"(parse "//h^/": invalid character "^" in host name)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(testkit::errorText(forwarder::parseTargetURL(text)), want) << text;
}

TEST(TargetURL, WritesBackWhatItRead) {
  auto url = forwarder::parseTargetURL("HTTP://u:p@h:1/a%2Fb/c d?x=1&y#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "h");
  EXPECT_EQ(url->path, "/a/b/c d");
  EXPECT_EQ(url->rawQuery, "x=1&y");
  EXPECT_EQ(url->text(), "http://u:p@h:1/a/b/c%20d?x=1&y");
  auto kept = forwarder::parseTargetURL("http://h/a%2Fb/");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text(), "http://h/a%2Fb/");
}

TEST(TargetURL, MergeQueryDropsPairsThatDoNotParse) {
  EXPECT_EQ(forwarder::mergeQuery("a=1&bad=%zz&c;d=2&&e", {{"f", "x y"}}), "a=1&e=&f=x+y");
  EXPECT_EQ(forwarder::mergeQuery("a=1&a=2", {{"a", "3"}}), "a=3");
}

}  // namespace
