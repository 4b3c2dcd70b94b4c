// The relay client against the loopback fake: the exact requests, the
// decoding of answers and the error texts.
#include "api/client.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "fakes/relay_service.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using testkit::errorText;

TEST(RelayClient, ListsRedirectsWithTheJSONHeaders) {
  fakes::FakeRelayService relay;
  relay.setRedirects(fakes::Reply::json(
      200, R"([{"uuid": "r1", "name": "Shop", "target_url": "https://t/1", "created_at": "x", "enabled": true},
               {"uuid": "r2", "name": "", "target_url": "https://t/2"}] trailing words)"));
  const api::Client client(relay.url(), "tok-1");
  auto redirects = client.ListRedirects(testkit::ctx());
  ASSERT_TRUE(redirects) << redirects.error().text();
  ASSERT_EQ(redirects->size(), 2u);
  EXPECT_EQ((*redirects)[0].uuid, "r1");
  EXPECT_EQ((*redirects)[0].name, "Shop");
  EXPECT_EQ((*redirects)[1].target_url, "https://t/2");

  const auto requests = relay.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/app/hook/redirects");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

TEST(RelayClient, ListErrors) {
  const std::vector<std::pair<fakes::Reply, std::string>> cases = {
      {fakes::Reply::json(500, "boom"), "api GET /api/app/hook/redirects: 500 Internal Server Error (boom)"},
      {fakes::Reply::json(401, ""), "api GET /api/app/hook/redirects: 401 Unauthorized ()"},
      {fakes::Reply::json(200, ""), "EOF"},
      {fakes::Reply::json(200, R"({"uuid": "r1"})"),
       "json: cannot unmarshal object into Go value of type []api.Redirect"},
  };
  for (const auto& [reply, want] : cases) {
    fakes::FakeRelayService relay;
    relay.setRedirects(reply);
    EXPECT_EQ(errorText(api::Client(relay.url(), "t").ListRedirects(testkit::ctx())), want) << reply.body;
  }
}

TEST(RelayClient, PollClampsTheLimitAndSendsOnlyAccept) {
  fakes::FakeRelayService relay;
  const api::Client client(relay.url(), "tok-1");
  const std::vector<std::pair<int64_t, std::string>> limits = {
      {0, "limit=10&offset=0"}, {-5, "limit=10&offset=0"},   {101, "limit=100&offset=0"},
      {1, "limit=1&offset=0"},  {100, "limit=100&offset=0"},
  };
  for (const auto& [limit, want] : limits) {
    ASSERT_TRUE(client.PollEvents(testkit::ctx(), "r1", limit, 0));
    const auto polled = relay.polls().back();
    EXPECT_EQ(polled.query, want) << limit;
    EXPECT_EQ(polled.path, "/api/app/hook/redirects/r1/events");
    EXPECT_EQ(polled.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(polled.header("Accept"), "application/json");
    EXPECT_FALSE(polled.hasHeader("Content-Type"));
  }
}

TEST(RelayClient, PollEscapesTheRedirectAsOneSegmentAndDecodesTheBatch) {
  fakes::FakeRelayService relay;
  relay.queuePollBody(
      R"({"events": [{"uuid": "e1", "body": "aGk=", "body_base64": true}], "forward_url": "http://f/x"})");
  auto batch = api::Client(relay.url(), "t").PollEvents(testkit::ctx(), "a/b c", 10, 0);
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(relay.polls().back().path, "/api/app/hook/redirects/a%2Fb%20c/events");
  ASSERT_EQ(batch->Events.size(), 1u);
  EXPECT_EQ(batch->Events[0].Body, "hi");
  EXPECT_EQ(batch->ForwardURL, "http://f/x");
}

TEST(RelayClient, PollErrors) {
  const std::vector<std::pair<fakes::Reply, std::string>> cases = {
      {fakes::Reply::json(404, "no such redirect"),
       "api GET /api/app/hook/redirects/r1/events?limit=10&offset=0: 404 Not Found (no such redirect)"},
      {fakes::Reply::json(200, ""), "decode poll events object: unexpected end of JSON input"},
      {fakes::Reply::json(200, R"([{"body": 1}])"),
       "decode poll events array: decode event body: unsupported JSON type"},
  };
  for (const auto& [reply, want] : cases) {
    fakes::FakeRelayService relay;
    relay.queuePoll(reply);
    EXPECT_EQ(errorText(api::Client(relay.url(), "t").PollEvents(testkit::ctx(), "r1", 10, 0)), want) << reply.body;
  }
}

// An answer past the bound (here one that names no length) fails the poll
// instead of being read whole into memory.
TEST(RelayClient, PollReadsNoMoreThanTheAnswerBound) {
  fakes::FakeRelayService relay;
  // A MiB past the bound, sent a MiB at a time.
  constexpr size_t kMiB = size_t{1} << 20;
  static_assert(api::kMaxAnswerBytes % kMiB == 0);
  fakes::Reply huge = fakes::Reply::json(200, std::string(kMiB, ' '));
  huge.chunked = true;
  huge.repeat = api::kMaxAnswerBytes / kMiB + 1;
  relay.queuePoll(huge);
  auto polled = api::Client(relay.url(), "t").PollEvents(testkit::ctx(), "r1", 10, 0);
  ASSERT_FALSE(polled);
  EXPECT_TRUE(base::is(polled.error(), base::http::responseTooLarge())) << polled.error().text();
}

TEST(RelayClient, AcknowledgesWithTheOutcome) {
  fakes::FakeRelayService relay;
  const api::Client client(relay.url(), "tok-1");
  ASSERT_TRUE(client.AcknowledgeEvent(testkit::ctx(), "r/1", "e/1", 200, "ok", "2026-01-02T03:04:05Z", ""));
  ASSERT_TRUE(client.AcknowledgeEvent(testkit::ctx(), "r1", "e2", 0, "", "", ""));
  const auto requests = relay.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/app/hook/redirects/r%2F1/events/e%2F1/acknowledge");
  EXPECT_EQ(requests[0].body,
            R"({"local_status_code":200,"local_response_body":"ok","forwarded_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"local_status_code":0})");

  relay.queueAckStatuses({409});
  EXPECT_EQ(errorText(client.AcknowledgeEvent(testkit::ctx(), "r1", "e1", 200, "", "", "")),
            R"(api POST /api/app/hook/redirects/r1/events/e1/acknowledge: 409 Conflict ({"error":"refused"}))");
}

// An identifier holding an '@' is sent escaped, each request once: an '@'
// after the host would read as the end of user information, and an event
// never acknowledged is replayed at every poll.
TEST(RelayClient, IdentifiersWithAnAtSignAreEscapedAndSentOnce) {
  fakes::FakeRelayService relay;
  const api::Client client(relay.url(), "tok-1");
  relay.queuePollBody(R"({"events": [{"uuid": "e@1", "body": ""}]})");
  auto batch = client.PollEvents(testkit::ctx(), "r@1", 10, 0);
  ASSERT_TRUE(batch) << batch.error().text();
  ASSERT_EQ(batch->Events.size(), 1u);
  EXPECT_EQ(errorText(client.AcknowledgeEvent(testkit::ctx(), "r@1", batch->Events[0].UUID, 200, "", "", "")), "");
  EXPECT_EQ(relay.polls().back().path, "/api/app/hook/redirects/r%401/events");
  const auto requests = relay.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/api/app/hook/redirects/r%401/events/e%401/acknowledge");
}

TEST(RelayClient, TransportFailuresAndCancellationComeBackAsTheyAre) {
  auto cancelled = base::Context::withCancel(testkit::ctx());
  cancelled.cancel();
  fakes::FakeRelayService relay;
  const api::Client client(relay.url(), "t");
  auto polled = client.PollEvents(cancelled, "r1", 10, 0);
  ASSERT_FALSE(polled);
  EXPECT_TRUE(base::is(polled.error(), base::canceled()));
  EXPECT_EQ(relay.server().requestCount(), 0u);
}

TEST(RelayClient, BaseURLFromTheConfiguration) {
  config::Config cfg;
  EXPECT_EQ(api::coreAPIBaseURL(cfg), config::kDefaultCoreAPIURL);
  cfg.api_base_url = "http://h:1/api//";
  EXPECT_EQ(api::coreAPIBaseURL(cfg), "http://h:1/api/");
}

// Nothing that may carry a secret reaches a log line: user information, a
// query or fragment (also one holding an '@'), a path's parameters, and any
// part of an authority no client would dial.
TEST(LogSafeURL, DropsUserInformationQueryFragmentAndParameters) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:p@h:1/x/y?token=s#f", "http://h:1/x/y"},
      {"https://h?q=1", "https://h"},
      {"", ""},
      // An '@' after the host may end a password holding a raw '/': all
      // before it goes, even when it was a path.
      {"http://h/a@b", "http://b"},
      // An '@' after a '?' or '#' may end user information (a password
      // holding a raw '@', '#' or '?') or sit in the query: nothing before
      // it is shown, no host, path or piece of a password.
      {"http://127.0.0.1:8080/hooks/?notify=ops@example.com&key=K3y", "http://"},
      {"http://u:pw@h/x?to=a@b&key=K3y", "http://"},
      {"http://h/x#u@evil.test&key=K3y", "http://"},
      {"http://deploy:QL@QbLQ#@10.1.2.3/", "http://"},
      {"https://tok#en@host/", "https://"},
      {"https://tok?en@host/x", "https://"},
      {"http://u:p@w@rd?x@h.test:8080/x", "http://"},
      {"http://deploy:12/S3cret?x@h.test/", "http://"},
      {"http://deploy:12#S3cret@127.0.0.1:9/x", "http://"},
      {"https://deploy:2024?S3cret@127.0.0.1:9/x", "https://"},
      // A '?' or '#' inside a password leaves an authority that is never
      // dialled (a bad or an empty port): none of it is shown.
      {"http://u:se?cret@h/x?q", "http://"},
      {"http://u:se#cret@h/x", "http://"},
      {"http://deploy:?S3cret@127.0.0.1:9/x", "http://"},
      {"http://deploy:#S3cret@127.0.0.1:9/x", "http://"},
      // Parameters in the path, raw or percent-encoded.
      {"http://h/hook;key=K3y", "http://h/hook"},
      {"http://h/hook&key=K3y", "http://h/hook"},
      {"http://h/hook/key=K3y", "http://h/hook/key"},
      {"http://h/hook%26key=K3y", "http://h/hook"},
      {"http://h/hook%3fkey=K3y", "http://h/hook"},
      {"http://h/hook%3Bkey%3DK3y", "http://h/hook"},
      {"http://h/a%20b/c", "http://h/a%20b/c"},
      // Mistyped: what may be user information goes through the last '@'.
      {"https:/deploy:s3@cr/etQWZ@127.0.0.1:9/x?k=K3y", "https:/127.0.0.1:9/x"},
      {"https:/deploy:s3?cr#et@127.0.0.1:9/x?k=K3y", "https:/127.0.0.1:9/x"},
      {"deploy:s3?cr@h.test/x;k=K3y", "h.test/x"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(api::logSafeURL(url), want) << url;
}

TEST(LogSafeText, CleansEveryQuotedURL) {
  EXPECT_EQ(api::logSafeText(R"(Post "http://u:***@h/x?t=1": EOF; Get "https://h2?q": x "http" end)"),
            R"(Post "http://h/x": EOF; Get "https://h2": x "http" end)");
  EXPECT_EQ(api::logSafeText(R"(unterminated "http://u@h?q)"), R"(unterminated "http://u@h?q)");
  EXPECT_EQ(api::logSafeText("plain"), "plain");
}

}  // namespace
