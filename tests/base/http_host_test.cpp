// What the client takes a URL's host to be, and what follows from it: which
// address is dialled and checked against the certificate, whether a proxy
// carries the request, and what of the URL an error shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http.h"
#include "base/http_proxy.h"
#include "base/http_url.h"
#include "fakes/connect_proxy.h"
#include "fakes/http_server.h"
#include "fakes/test_authority.h"
#include "fakes/tls_server.h"
#include "testkit/scoped_env.h"

namespace {

using base::Context;
using base::http::Client;
using base::http::Options;
using fakes::Reply;

TEST(HttpHost, AHostWrittenAsNoCertificateReadsItIsNeverDialled) {
  auto env = testkit::proxyEnvironment({});
  fakes::HttpServer server;
  server.on("*", "*", Reply{.body = "reached"});
  // A certificate for 177.0.0.1, served on 127.0.0.1: "0177.0.0.1" is both
  // to a reader of octal and of decimal.
  fakes::TestAuthority authority({"177.0.0.1"});
  fakes::TlsServer tls(authority, [](const fakes::RecordedRequest&) { return Reply{.body = "reached"}; });
  const std::string port = std::to_string(server.port());
  const std::string tlsPort = std::to_string(tls.port());
  struct Case {
    std::string url;
    std::string wantError;  // empty: answered
  };
  const std::string refused = "IPv4 address not in canonical dotted-decimal form";
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/", ""},
      {"http://[::ffff:127.0.0.1]:" + port + "/", ""},
      {"http://0177.0.0.1:" + port + "/", "invalid URL: bad host \"0177.0.0.1\": " + refused},
      {"http://0x7f.1:" + port + "/", "invalid URL: bad host \"0x7f.1\": " + refused},
      {"http://127.1:" + port + "/", "invalid URL: bad host \"127.1\": " + refused},
      {"http://2130706433:" + port + "/", "invalid URL: bad host \"2130706433\": " + refused},
      {"http://127.000.000.001:" + port + "/", "invalid URL: bad host \"127.000.000.001\": " + refused},
      {"https://0177.0.0.1:" + tlsPort + "/", "invalid URL: bad host \"0177.0.0.1\": " + refused},
      {"https://127.0.0.1:" + tlsPort + "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Options opts;
    opts.caFile = authority.caPath();
    auto resp = Client(opts).send(Context::background(), {.url = c.url});
    if (c.wantError.empty()) {
      EXPECT_EQ(resp ? resp->body : resp.error().text(), "reached");
    } else {
      EXPECT_EQ(resp ? "answered: " + resp->body : resp.error().text(), "Get \"" + c.url + "\": " + c.wantError);
    }
  }
  EXPECT_EQ(server.requestCount(), 2u);
}

// A plain-http proxy that answers everything itself, and a CONNECT proxy
// that tunnels to the TLS fake: a request either of them sees was proxied.
struct Proxies {
  fakes::HttpServer plain;
  fakes::TestAuthority authority;
  fakes::TlsServer tls{authority, [](const fakes::RecordedRequest&) { return Reply{.body = "direct"}; }};
  fakes::ConnectProxy tunnel{tls.port()};
  Proxies() { plain.on("*", "*", Reply{.body = "proxied"}); }
};

TEST(HttpProxy, LoopbackIsNeverProxied) {
  Proxies proxies;
  fakes::HttpServer local;
  local.on("*", "*", Reply{.body = "direct"});
  const std::string port = std::to_string(local.port());
  const std::string tlsPort = std::to_string(proxies.tls.port());
  struct Case {
    std::string url;
    std::string noProxy;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/x", ""},
      {"http://localhost:" + port + "/x", ""},
      {"http://LOCALHOST:" + port + "/x", "example.com"},
      {"http://[::ffff:127.0.0.1]:" + port + "/x", ""},
      {"https://127.0.0.1:" + tlsPort + "/x", "10.0.0.0/8"},
      {"https://[::1]:" + tlsPort + "/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto env = testkit::proxyEnvironment(
        {{"http_proxy", proxies.plain.url()}, {"https_proxy", proxies.tunnel.url()}, {"NO_PROXY", c.noProxy}});
    Options opts;
    opts.caFile = proxies.authority.caPath();
    auto resp = Client(opts).send(Context::background(), {.url = c.url});
    // The TLS fake may not listen on ::1; then it is refused, still direct.
    if (!resp) {
      EXPECT_NE(resp.error().text().find("dial tcp [::1]:" + tlsPort + ": connect: connection refused"),
                std::string::npos)
          << resp.error().text();
      continue;
    }
    EXPECT_EQ(resp->body, "direct");
  }
  EXPECT_EQ(proxies.plain.requestCount(), 0u);
  EXPECT_TRUE(proxies.tunnel.targets().empty());
}

TEST(HttpProxy, NoProxyIsMatchedAsCurlMatchesIt) {
  Proxies proxies;
  // 198.51.100.0/24 is for documentation and .test names are reserved. A
  // request that goes direct is never sent (the network is not ours to
  // reach): the choice is read from the proxy selection itself; a proxied
  // one goes to the loopback proxy, which answers "proxied".
  struct Case {
    const char* name;
    std::string noProxy;
    std::string url;
    bool proxied;
  };
  const Case cases[] = {
      {"a name suffix covers names", "example.test", "http://api.example.test:8080/", false},
      {"a name suffix never covers an address", "1", "http://198.51.100.1:8080/", true},
      {"nor a dotted tail of one", ".100.1", "http://198.51.100.1:8080/", true},
      {"\"*\" among others is no wildcard", "example.com,*", "http://api.example.test:8080/", true},
      {"\"*\" alone is", " * ", "http://api.example.test:8080/", false},
      {"a range covers its addresses", "198.51.100.0/24", "http://198.51.100.1:8080/", false},
      {"an IPv4 range covers their mapped form", "198.51.100.0/24", "http://[::ffff:198.51.100.1]:8080/", false},
      {"an address with its port", "198.51.100.1:8080", "http://198.51.100.1:8080/", false},
      {"an address with another port", "198.51.100.1:9090", "http://198.51.100.1:8080/", true},
      {"a name with its port", "api.example.test:8080", "http://api.example.test:8080/", false},
      {"a name with another port", "api.example.test:9090", "http://api.example.test:8080/", true},
      {"an IPv6 address in brackets with its port", "[2001:db8::1]:8080", "http://[2001:db8::1]:8080/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = testkit::proxyEnvironment({{"http_proxy", proxies.plain.url()}, {"no_proxy", c.noProxy}});
    auto target = base::http::internal::parseUrl(c.url);
    ASSERT_TRUE(target) << target.error().text();
    auto proxy = base::http::internal::proxyFromEnvironment(*target);
    ASSERT_TRUE(proxy) << proxy.error().text();
    EXPECT_EQ(proxy->has_value(), c.proxied);
    if (!c.proxied) continue;
    const size_t before = proxies.plain.requestCount();
    auto resp = Client().send(Context::background(), {.url = c.url});
    EXPECT_EQ(proxies.plain.requestCount() - before, 1u);
    EXPECT_EQ(resp ? resp->body : resp.error().text(), "proxied");
  }
}

TEST(HttpRedact, UserInformationIsNeverShown) {
  auto env = testkit::proxyEnvironment({});
  struct Case {
    std::string url;
    std::string shown;
  };
  // Port 1 on the loopback refuses connections.
  const Case cases[] = {
      {"http://TOKEN-abc-123@127.0.0.1:1/x?q=1", "http://127.0.0.1:1/x?q=1"},
      {"http://user:p%40ss@127.0.0.1:1/", "http://127.0.0.1:1/"},
      {"http://a@b:c@127.0.0.1:1/", "http://127.0.0.1:1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = Client().send(Context::background(), {.method = "POST", .url = c.url});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), "Post \"" + c.shown + "\": dial tcp 127.0.0.1:1: connect: connection refused");
    EXPECT_EQ(base::http::Request{.url = c.url}.describe(), "GET " + c.shown);
  }
}

}  // namespace
