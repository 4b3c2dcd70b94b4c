// What the client takes a URL's host to be, and what follows from it: which
// address is dialled and checked against the certificate, whether a proxy
// carries the request, and what of the URL an error shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http.h"
#include "base/http_proxy.h"
#include "base/http_url.h"
#include "base/url.h"
#include "fakes/connect_proxy.h"
#include "fakes/http_server.h"
#include "fakes/one_connection_server.h"
#include "fakes/tls_server.h"
#include "testkit/scoped_env.h"
#include "testkit/test_authority.h"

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
  testkit::TestAuthority authority({"177.0.0.1"});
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
  testkit::TestAuthority authority;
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
  // The fakes listen on 127.0.0.1 alone: another address of this host
  // refuses, and says so from a direct dial.
  const auto refused = [](const std::string& address) {
    return "dial tcp " + address + ": connect: connection refused";
  };
  struct Case {
    std::string url;
    std::string noProxy;
    std::string want;  // the body, or the end of the error
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/x", "", "direct"},
      {"http://localhost:" + port + "/x", "", "direct"},
      {"http://LOCALHOST:" + port + "/x", "example.com", "direct"},
      {"http://localhost.:" + port + "/x", "", "direct"},
      {"http://LocalHost.:" + port + "/x", "", "direct"},
      {"http://0.0.0.0:" + port + "/x", "", "direct"},
      {"http://[::ffff:127.0.0.1]:" + port + "/x", "", "direct"},
      {"http://[::ffff:0.0.0.0]:" + port + "/x", "", "direct"},
      {"http://127.0.0.2:" + port + "/x", "", refused("127.0.0.2:" + port)},
      {"http://[::]:" + port + "/x", "", refused("[::]:" + port)},
      {"http://[::1]:" + port + "/x", "", refused("[::1]:" + port)},
      {"https://127.0.0.1:" + tlsPort + "/x", "10.0.0.0/8", "direct"},
      {"https://[::1]:" + tlsPort + "/x", "", refused("[::1]:" + tlsPort)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto env = testkit::proxyEnvironment(
        {{"http_proxy", proxies.plain.url()}, {"https_proxy", proxies.tunnel.url()}, {"NO_PROXY", c.noProxy}});
    Options opts;
    opts.caFile = proxies.authority.caPath();
    auto resp = Client(opts).send(Context::background(), {.url = c.url});
    if (resp) {
      EXPECT_EQ(resp->body, c.want);
    } else {
      EXPECT_TRUE(resp.error().text().ends_with(c.want)) << resp.error().text();
    }
  }
  EXPECT_EQ(proxies.plain.requestCount(), 0u);
  EXPECT_TRUE(proxies.tunnel.targets().empty());
}

TEST(HttpTls, OnlyTheSubjectAltNameCertifiesAName) {
  // Reached by name through a tunnel that lands on the loopback fake; the
  // tunnel is asked for the host as written, trailing dot kept.
  struct Case {
    const char* name;
    testkit::Naming naming;
    std::string host;
    std::string wantError;  // empty: answered
  };
  const std::string mismatch = "tls: failed to verify certificate: hostname mismatch";
  const Case cases[] = {
      {"named in subjectAltName", testkit::Naming::SubjectAltName, "host.test", ""},
      {"with the trailing dot of a full name", testkit::Naming::SubjectAltName, "host.test.", ""},
      {"named by the subject alone", testkit::Naming::CommonNameOnly, "host.test", mismatch},
      {"by the subject alone, with the trailing dot", testkit::Naming::CommonNameOnly, "host.test.", mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TestAuthority authority({"host.test"}, c.naming);
    fakes::TlsServer server(authority, [](const fakes::RecordedRequest&) { return Reply{.body = "certified"}; });
    fakes::ConnectProxy proxy(server.port());
    auto env = testkit::proxyEnvironment({{"HTTPS_PROXY", proxy.url()}});
    Options opts;
    opts.caFile = authority.caPath();
    const std::string url = "https://" + c.host + "/x";
    auto resp = Client(opts).send(Context::background(), {.url = url});
    if (c.wantError.empty()) {
      EXPECT_EQ(resp ? resp->body : resp.error().text(), "certified");
    } else {
      EXPECT_EQ(resp ? "answered: " + resp->body : resp.error().text(), "Get \"" + url + "\": " + c.wantError);
    }
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{c.host + ":443"});
  }
}

TEST(HttpHost, ARequestGoesOutInASCII) {
  auto env = testkit::proxyEnvironment({});
  std::string head;
  fakes::OneConnectionServer server([&](int client) {
    head = fakes::readRequestHead(client);
    fakes::sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string port = std::to_string(server.port());
  // UTF-8 in the path and query goes percent-encoded.
  auto resp = Client().send(Context::background(), {.url = server.url() + "/caf\xc3\xa9/x?q=\xc3\xa9&r=%20"});
  ASSERT_TRUE(resp) << resp.error().text();
  server.wait();
  EXPECT_EQ(head, "GET /caf%C3%A9/x?q=%C3%A9&r=%20 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
  // A host in UTF-8 is refused before anything is looked up or dialled.
  const std::string host = "b\u00fccher.test";
  const std::string url = "http://" + host + ":" + port + "/";
  auto refused = Client().send(Context::background(), {.url = url});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Get \"" + url + "\": invalid URL: bad host \"" + host +
                                        "\": " + "non-ASCII host name: write it in its punycode form (xn--)");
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
    std::string cause;
  };
  // Port 1 on the loopback refuses connections.
  const std::string refused = "dial tcp 127.0.0.1:1: connect: connection refused";
  const std::string cutShort = "invalid URL: " + std::string(base::url::kCutShortReason);
  const Case cases[] = {
      {"http://TOKEN-abc-123@127.0.0.1:1/x?q=1", "http://127.0.0.1:1/x?q=1", refused},
      {"http://user:p%40ss@127.0.0.1:1/", "http://127.0.0.1:1/", refused},
      {"http://a@b:c@127.0.0.1:1/", "http://127.0.0.1:1/", refused},
      // A raw '/', '?' or '#' in a password ends the authority early: what
      // is left of it is no host and port, nothing is dialled, and the
      // reason quotes none of it.
      {"http://u:se/cret@127.0.0.1:1/", "http://127.0.0.1:1/", cutShort},
      {"http://u:se?cret@127.0.0.1:1/", "http://127.0.0.1:1/", cutShort},
      {"http://u:se#cret@127.0.0.1:1/", "http://127.0.0.1:1/", cutShort},
      {"http://0x7f.1/cret@127.0.0.1:1/", "http://127.0.0.1:1/", cutShort},
      {"http://s3^cr3t/x@127.0.0.1:1/", "http://127.0.0.1:1/", cutShort},
      // Mistyped without "://".
      {"http:/u:s3cr3t@127.0.0.1:1/", "http:/127.0.0.1:1/", "invalid URL: no scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = Client().send(Context::background(), {.method = "POST", .url = c.url});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), "Post \"" + c.shown + "\": " + c.cause);
  }
}

// A client of a configured base refuses any '@' after the authority: the
// user name and the start of a token never reach the resolver, and the error
// shows none of it. Another client keeps an '@' a peer wrote in a path.
TEST(HttpRedact, AConfiguredBaseDialsNothingBeforeALaterAt) {
  auto env = testkit::proxyEnvironment({});
  fakes::HttpServer server;
  server.on("*", "*", Reply{.body = "reached"});
  const std::string port = std::to_string(server.port());
  const std::string beyond = "invalid URL: " + std::string(base::url::kBeyondAuthorityReason);
  const std::string cutShort = "invalid URL: " + std::string(base::url::kCutShortReason);
  struct Case {
    std::string url;
    std::string strict;    // the error of AtSign::UserinfoOnly; empty: answered
    std::string anywhere;  // the error of AtSign::Anywhere; empty: answered
  };
  const Case cases[] = {
      {"http://deploy:/S3cretPass@127.0.0.1:" + port + "/", cutShort, cutShort},
      // Port 1 on the loopback refuses connections.
      {"http://127.0.0.1:1/678S3cret@127.0.0.1:" + port + "/", beyond,
       "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"http://127.0.0.1:" + port + "/users/a@b.test", beyond, ""},
      {"http://user:pw@127.0.0.1:" + port + "/", "", ""},
      {"http://127.0.0.1:/x", "invalid URL: empty port", "invalid URL: empty port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    for (const auto atSign : {base::http::AtSign::UserinfoOnly, base::http::AtSign::Anywhere}) {
      const std::string& want = atSign == base::http::AtSign::UserinfoOnly ? c.strict : c.anywhere;
      auto resp = Client(Options{.atSign = atSign}).send(Context::background(), {.url = c.url});
      if (want.empty()) {
        EXPECT_EQ(resp ? resp->body : resp.error().text(), "reached");
      } else {
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().text(), "Get \"" + base::url::redact(c.url) + "\": " + want);
        EXPECT_EQ(resp.error().text().find("S3cret"), std::string::npos);
      }
    }
  }
  // Only the configured base is held to it: an '@' in what the program
  // added after the base is sent as it is, and the base's own is refused.
  const Client strict(Options{.atSign = base::http::AtSign::UserinfoOnly});
  const std::string configured = "http://127.0.0.1:" + port;
  auto added = strict.send(Context::background(), {.url = configured + "/events/e@1", .baseLength = configured.size()});
  EXPECT_EQ(added ? added->body : added.error().text(), "reached");
  const std::string hiding = "http://127.0.0.1:1/678S3cret@127.0.0.1:" + port;
  auto refused = strict.send(Context::background(), {.url = hiding + "/x", .baseLength = hiding.size()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Get \"" + base::url::redact(hiding + "/x") + "\": " + beyond);
}

}  // namespace
