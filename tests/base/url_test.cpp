#include "base/url.h"

#include <gtest/gtest.h>

#include <random>

#include "base/http_url.h"
#include "testkit/testkit.h"

namespace {

TEST(Url, EscapesMatchReferenceVectors) {
  for (const auto& v : testkit::vectors()["url_escape_path_tab_query"]) {
    std::string in = testkit::base64Decode(v["in_b64"].get<std::string>());
    SCOPED_TRACE(in);
    EXPECT_EQ(base::url::pathEscape(in) + "\t" + base::url::queryEscape(in), v["out"].get<std::string>());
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
  EXPECT_EQ(multi.encode(), "a+b=x%26y&b=3");
  EXPECT_EQ(base::url::Values().encode(), "");
}

TEST(IsIPLiteral, TellsAddressesFromNames) {
  for (const char* yes : {"127.0.0.1", "10.1.2.3", "::1", "fd00::17"}) EXPECT_TRUE(base::url::isIPLiteral(yes)) << yes;
  for (const char* no : {"", "localhost", "example.com", "[::1]", "1.2.3", "127.0.0.1 ", "10.0.0.0/8"}) {
    EXPECT_FALSE(base::url::isIPLiteral(no)) << no;
  }
}

TEST(UrlHost, OneReadingForEveryUser) {
  struct Case {
    const char* text;
    std::string want;  // "<kind> <text>", or the error
    bool loopback = false;
  };
  const Case cases[] = {
      {"Example.COM", "name example.com"},
      {"localhost", "name localhost", true},
      {"my-host_1.internal.", "name my-host_1.internal."},
      {"1.example", "name 1.example"},
      {"0x7f.example", "name 0x7f.example"},
      {"127.0.0.1", "ipv4 127.0.0.1", true},
      {"127.255.0.9", "ipv4 127.255.0.9", true},
      {"10.0.0.1", "ipv4 10.0.0.1"},
      {"::1", "ipv6 ::1", true},
      {"0:0:0:0:0:0:0:1", "ipv6 ::1", true},
      {"::FFFF:127.0.0.2", "ipv6 ::ffff:127.0.0.2", true},
      {"::ffff:10.0.0.1", "ipv6 ::ffff:10.0.0.1"},
      // Every other spelling that dials this host.
      {"localhost.", "name localhost.", true},
      {"LocalHost.", "name localhost.", true},
      {"0.0.0.0", "ipv4 0.0.0.0", true},
      {"::", "ipv6 ::", true},
      {"::ffff:0.0.0.0", "ipv6 ::ffff:0.0.0.0", true},
      {"::ffff:7f00:1", "ipv6 ::ffff:127.0.0.1", true},
      // And names and addresses that do not.
      {"localhost..", "name localhost.."},
      {"localhost.example", "name localhost.example"},
      {"0.0.0.1", "ipv4 0.0.0.1"},
      {"128.0.0.1", "ipv4 128.0.0.1"},
      {"::2", "ipv6 ::2"},
      {"::127.0.0.1", "ipv6 ::127.0.0.1"},
      {"::ffff:0.0.0.1", "ipv6 ::ffff:0.0.0.1"},
      {"FD00::A", "ipv6 fd00::a"},
      // What the resolver reads as 127.0.0.1 and a certificate check as
      // something else, or not at all.
      {"0177.0.0.1", "IPv4 address not in canonical dotted-decimal form"},
      {"0x7f.1", "IPv4 address not in canonical dotted-decimal form"},
      {"0x7f000001", "IPv4 address not in canonical dotted-decimal form"},
      {"127.1", "IPv4 address not in canonical dotted-decimal form"},
      {"2130706433", "IPv4 address not in canonical dotted-decimal form"},
      {"127.000.0.1", "IPv4 address not in canonical dotted-decimal form"},
      {"127.0.0.1.", "IPv4 address not in canonical dotted-decimal form"},
      {"256.0.0.1", "IPv4 address not in canonical dotted-decimal form"},
      {"1.2.3.4.5", "IPv4 address not in canonical dotted-decimal form"},
      {"example.0x10", "IPv4 address not in canonical dotted-decimal form"},
      {"::ffff:0177.0.0.1", "invalid IPv6 address"},
      {"fe80::1%eth0", "invalid IPv6 address"},
      {"", "empty host"},
      {"exa mple.com", "invalid character in host name"},
      {"ex%61mple.com", "invalid character in host name"},
      {"b\u00fccher.example", "non-ASCII host name: write it in its punycode form (xn--)"},
      {"xn--bcher-kva.example", "name xn--bcher-kva.example"},
  };
  for (const Case& c : cases) {
    auto host = base::url::parseHost(c.text);
    std::string got;
    if (host) {
      got = std::string(host->kind == base::url::Host::Kind::Name   ? "name "
                        : host->kind == base::url::Host::Kind::IPv4 ? "ipv4 "
                                                                    : "ipv6 ") +
            host->text;
      EXPECT_EQ(host->loopback(), c.loopback) << c.text;
    } else {
      got = host.error().text();
    }
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(base::url::isIPLiteral(c.text), host && host->isAddress()) << c.text;
  }
}

TEST(UrlHost, AnAuthorityHoldsAnIPv6AddressInBracketsOnly) {
  struct Case {
    const char* authority;
    std::string want;  // "userinfo|host|port", or the error
  };
  const Case cases[] = {
      {"user:pw@Host.example:8080", "user:pw|host.example|8080"},
      {"TOKEN@127.0.0.1", "TOKEN|127.0.0.1|"},
      {"a@b@[::1]:9", "a@b|::1|9"},
      {"[::1]", "|::1|"},
      {"host:", "empty port"},
      {"[::1]:", "empty port"},
      {"::1", "bad host \":\": invalid IPv6 address"},
      {"[127.0.0.1]", "bad host \"127.0.0.1\""},
      {"[::1", "unclosed IPv6 address"},
      {"[::1]x", "bad port"},
      {"host:8o", "bad port"},
      {"host:99999", "bad port"},
      {"host:65536", "bad port"},
      {"host:0", "bad port"},
      {"host:65535", "|host|65535"},
      {"host:000000443x", "bad port"},
      {"user@:80", "no host"},
      {"0177.0.0.1:443", "bad host \"0177.0.0.1\": IPv4 address not in canonical dotted-decimal form"},
  };
  for (const Case& c : cases) {
    auto authority = base::url::parseAuthority(c.authority);
    const std::string got =
        authority ? std::string(authority->userinfo) + "|" + authority->host.text + "|" + std::string(authority->port)
                  : authority.error().text();
    EXPECT_EQ(got, c.want) << c.authority;
  }
}

TEST(UrlRedact, DropsTheUserInformationWhole) {
  const struct {
    const char* url;
    const char* want;
    bool cutShort = false;
    bool beyondAuthority = false;
  } cases[] = {
      {"http://TOKEN@127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"http://a@b:c@host", "http://host"},
      {"http://host/x", "http://host/x"},
      {"not a url", "not a url"},
      // A raw '/', '?' or '#' in the user information ends the authority
      // where it is no plain host and port: the client refuses it.
      {"http://u:se/cret@host/x", "http://host/x", true, true},
      {"http://u:se?cret@host/x", "http://host/x", true, true},
      {"http://u:se#cret@host/x", "http://host/x", true, true},
      {"http://u:se/c@ret@host:8080/x", "http://host:8080/x", true, true},
      {"http://user:pa/ss@host/", "http://host/", true, true},
      {"http://0177.0.0.1/cret@host/", "http://host/", true, true},
      {"http://to^ken/x@host/", "http://host/", true, true},
      {"http:///u:pw@host/", "http://host/", true, true},
      {"http://u@mail.test:pa/ss@host/", "http://host/", true, true},
      {"http://deploy:/S3cretPass@127.0.0.1:9/", "http://127.0.0.1:9/", true, true},
      {"http://deploy:?S3cret@127.0.0.1:9/", "http://127.0.0.1:9/", true, true},
      // Whatever the host looks like, an '@' after the authority hides
      // everything before it: for display, hiding too much is safe.
      {"http://deploy:12345/678S3cret@127.0.0.1:9/", "http://127.0.0.1:9/", false, true},
      {"http://ghpAbCdEf/gh+ij0S3cret@127.0.0.1:9/", "http://127.0.0.1:9/", false, true},
      {"http://u:12/x@host/", "http://host/", false, true},
      {"https://user:pw@host/p@th?u=a@b#f@g", "https://g", false, true},
      {"http://host:8080/users/a@b.test?to=c@d#e@f", "http://f", false, true},
      {"https://[::1]/@scope/pkg", "https://scope/pkg", false, true},
      // Mistyped, without "://": everything that may be user information.
      {"https:/u:s3cr3t@h/", "https:/h/"},
      {"https:\\\\u:s3cr3t@h/", "https:\\\\h/"},
      {"https:u:s3cr3t@h/x@y", "https:y"},
      // A password holding a raw '/' hides through the last '@' as in a
      // well-formed URL, and a bare "user:" goes with it.
      {"https:/deploy:s3@cr/etQWZ@127.0.0.1:9/", "https:/127.0.0.1:9/"},
      {"https:\\\\deploy:s3@cr/etQWZ@127.0.0.1:9/", "https:\\\\127.0.0.1:9/"},
      {"deploy:s3@cr/etQWZ@127.0.0.1:9/", "127.0.0.1:9/"},
      {"HTTPS:deploy:s3@cr/et@h", "HTTPS:h"},
      {"https:/u:se/cret@h/", "https:/h/"},
      {"http//u:pw@h/", "h/"},
      {"//u:pw@h/", "//h/"},
      {"TOKEN@h", "h"},
      {"not a url@host", "host"},
      {"https:/h/p?q=x@y", "https:/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::url::redact(c.url), c.want) << c.url;
    const auto found = base::url::findUserinfo(c.url);
    EXPECT_EQ(found.cutShort, c.cutShort) << c.url;
    EXPECT_EQ(found.beyondAuthority, c.beyondAuthority) << c.url;
  }
}

// Credentials written raw, any byte a user may paste ('/', '?', '#', ':',
// '@' among them): none is ever shown, and the URL the client accepts dials
// the host after the last '@' or, when an '@' follows the authority, is
// refused by a client of a configured base (AtSign::UserinfoOnly).
TEST(UrlRedact, GeneratedCredentialsAreNeverShown) {
  static constexpr std::string_view kBytes =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:/?#@";
  std::mt19937 random(66);
  const struct {
    std::string before, after, host;
  } shapes[] = {
      {"http://", "@127.0.0.1:9/api", "127.0.0.1"},
      {"https://deploy:", "@host.test/x?q=1", "host.test"},
      {"http://", "@[::1]:8", "::1"},
  };
  for (int i = 0; i < 5000; ++i) {
    std::string credential(1 + random() % 24, ' ');
    for (char& c : credential) c = kBytes[random() % kBytes.size()];
    for (const auto& shape : shapes) {
      const std::string url = shape.before + credential + shape.after;
      SCOPED_TRACE(url);
      // From the authority's start (after "scheme://") to the last '@'.
      const std::string scheme = shape.before.substr(0, shape.before.find("://") + 3);
      ASSERT_EQ(base::url::redact(url), scheme + shape.after.substr(1));
      auto parsed = base::http::internal::parseUrl(url);
      if (parsed && !base::url::findUserinfo(url).beyondAuthority) EXPECT_EQ(parsed->host, shape.host);
    }
  }
}

}  // namespace
