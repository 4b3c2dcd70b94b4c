// What the client refuses to put into a header, and the credentials it
// remembers once a request passed.
#include <gtest/gtest.h>

#include "base/http.h"
#include "base/secrets.h"
#include "fakes/http_server.h"

namespace {

using base::Context;
using base::http::Client;

TEST(HttpHeaderValues, ControlBytesAreRefusedBeforeSending) {
  fakes::HttpServer server;
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"escape", "key\x1b[2J"},
      {"nul", std::string("key\0rest", 8)},
      {"carriage return", "key\rX-Injected: 1"},
      {"line feed", "key\nX-Injected: 1"},
      {"start of heading", "\x01key"},
      {"bell", "key\x07"},
      {"unit separator", "key\x1f"},
      {"delete", "key\x7f"},
  };
  const std::string url = server.url("/x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = Client().send(Context::background(), {.url = url, .headers = {{"X-Api-Key", c.value}}});
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().text(), "Get \"" + url + "\": net/http: invalid header field value for key X-Api-Key");
    auto bearer = Client().send(Context::background(), {.url = url, .bearerToken = c.value});
    ASSERT_FALSE(bearer);
    EXPECT_EQ(bearer.error().text(), "Get \"" + url + "\": net/http: invalid header field value for key Authorization");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpHeaderValues, TabsAndTextAreSent) {
  fakes::HttpServer server;
  server.on("GET", "/x", fakes::Reply{.status = 204});
  auto resp =
      Client().send(Context::background(), {.url = server.url("/x"), .headers = {{"X-Note", "a\tb ~ \xc3\xa9"}}});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 204);
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-Note"), "a\tb ~ \xc3\xa9");
}

TEST(HttpHeaderValues, SentCredentialsAreRemembered) {
  fakes::HttpServer server;
  server.on("GET", "/x", fakes::Reply{.status = 204});
  const auto send = [&](base::http::Request req) {
    req.url = server.url("/x");
    ASSERT_TRUE(Client().send(Context::background(), req));
  };
  send({.headers = {{"X-Api-Key", "solvy-key-31337"}, {"X-Note", "not-a-credential"}},
        .bearerToken = "bearer-token-31337"});
  send({.headers = {{"authorization", "Basic basic-credential-31337"}}});
  EXPECT_EQ(base::secrets::mask("solvy-key-31337 bearer-token-31337 basic-credential-31337 not-a-credential"),
            "[redacted] [redacted] [redacted] not-a-credential");
  EXPECT_EQ(base::secrets::mask("Basic basic-credential-31337"), "[redacted]");

  // A refused value was never sent, so it is nothing to mask.
  EXPECT_FALSE(Client().send(Context::background(), {.url = server.url("/x"), .bearerToken = "refused-31337\x1b"}));
  EXPECT_EQ(base::secrets::mask("refused-31337\x1b"), "refused-31337\x1b");
}

}  // namespace
