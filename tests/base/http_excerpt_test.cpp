// Answers cut at the bound instead of refused, and the reason phrase kept.
#include <gtest/gtest.h>

#include "base/http.h"
#include "fakes/http_server.h"
#include "testkit/testkit.h"

namespace {

TEST(HttpExcerpt, TruncateKeepsTheFirstBytesAndTheStatus) {
  fakes::HttpServer server;
  server.on("GET", "/sized", fakes::Reply{.status = 503, .body = std::string(5000, 's')});
  server.on("GET", "/chunked", fakes::Reply{.status = 200, .body = std::string(5000, 'c'), .chunked = true});
  server.on("GET", "/small", fakes::Reply{.status = 200, .body = "tiny"});
  const base::http::Client client(
      base::http::Options{.maxResponseBody = 4096, .overflow = base::http::Overflow::Truncate});
  for (const auto& [path, status, body] :
       std::vector<std::tuple<std::string, int, std::string>>{{"/sized", 503, std::string(4096, 's')},
                                                              {"/chunked", 200, std::string(4096, 'c')},
                                                              {"/small", 200, "tiny"}}) {
    auto response = client.send(testkit::ctx(), {.url = server.url(path)});
    ASSERT_TRUE(response) << path << ": " << response.error().text();
    EXPECT_EQ(response->status, status) << path;
    EXPECT_EQ(response->body, body) << path;
  }
  const base::http::Client failing(base::http::Options{.maxResponseBody = 4096});
  auto refused = failing.send(testkit::ctx(), {.url = server.url("/chunked")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), base::http::responseTooLarge()));
}

TEST(HttpExcerpt, ReasonPhraseAsSent) {
  fakes::HttpServer server;
  server.on("GET", "/teapot", fakes::Reply{.status = 418});
  server.on("GET", "/missing", fakes::Reply{.status = 404});
  const base::http::Client client;
  EXPECT_EQ(client.send(testkit::ctx(), {.url = server.url("/missing")})->reason, "Not Found");
  EXPECT_EQ(client.send(testkit::ctx(), {.url = server.url("/teapot")})->reason, "I'm a teapot");
}

}  // namespace
