#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "base/oserror.h"
#include "fakes/http_server.h"
#include "fakes/one_connection_server.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using base::Context;
using base::http::Client;
using base::http::Options;
using base::http::Request;
using fakes::Reply;
using fakes::Stall;

// Every text along err's chain, outermost first.
std::vector<std::string> chainTexts(const base::Error& err) {
  std::vector<std::string> out{err.text()};
  for (const auto& cause : err.causes()) {
    auto inner = chainTexts(cause);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

// A loopback port nobody listens on (bound, then released).
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Serves one connection on a raw loopback socket, answering 204, and returns
// the request head exactly as it arrived.
class RawServer {
 public:
  int port() const { return server_.port(); }
  std::string head() {
    server_.wait();
    return head_;
  }

 private:
  std::string head_;
  fakes::OneConnectionServer server_{[this](int client) {
    head_ = fakes::readRequestHead(client);
    static constexpr std::string_view kReply = "HTTP/1.1 204 No Content\r\n\r\n";
    (void)!::write(client, kReply.data(), kReply.size());
  }};
};

Options withLimits(std::size_t request, std::size_t response) {
  Options o;
  o.maxRequestBody = request;
  o.maxResponseBody = response;
  return o;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  fakes::HttpServer server;
  Reply reply = Reply::json(201, R"({"ok":true})");
  reply.headers = {{"X-Reply", "yes"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  server.on("*", "/api/items", reply);
  struct Case {
    const char* method;
    std::string body;
    base::http::Headers headers;
    const char* wantContentLength;  // nullptr: header absent
  };
  const Case cases[] = {
      {"GET", "", {{"X-Trace", "t1"}}, nullptr},
      {"POST", R"({"name":"a b"})", {{"Content-Type", "application/json"}}, "14"},
      {"POST", "", {}, "0"},
      {"PUT", "raw bytes", {}, "9"},
      {"PATCH", "p", {}, "1"},
      {"DELETE", "", {}, nullptr},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::size_t before = server.requestCount();
    auto resp = client.send(Context::background(), {.method = c.method,
                                                    .url = server.url("/api/items?a=1&b=two"),
                                                    .headers = c.headers,
                                                    .body = c.body});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, R"({"ok":true})");
    EXPECT_EQ(resp->headers.get("x-reply"), "yes");
    EXPECT_EQ(resp->headers.get("content-type"), "application/json");
    EXPECT_EQ(resp->headers.values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));

    ASSERT_EQ(server.requestCount(), before + 1);
    auto got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, "/api/items");
    EXPECT_EQ(got.query, "a=1&b=two");
    EXPECT_EQ(got.body, c.body);
    for (const auto& h : c.headers.all()) {
      EXPECT_TRUE(got.hasHeader(h.name)) << h.name;
      EXPECT_EQ(got.header(h.name), h.value) << h.name;
    }
    EXPECT_EQ(got.hasHeader("Content-Length"), c.wantContentLength != nullptr);
    if (c.wantContentLength) {
      EXPECT_EQ(got.header("Content-Length"), c.wantContentLength);
    }
    // Nothing of the client's own is added to the head.
    EXPECT_FALSE(got.hasHeader("Accept"));
    EXPECT_FALSE(got.hasHeader("Expect"));
    EXPECT_EQ(got.hasHeader("Content-Type"), c.headers.has("Content-Type"));
    EXPECT_FALSE(got.hasHeader("User-Agent"));
  }
}

TEST(HttpClient, RequestHeadCarriesOnlyWhatWasAsked) {
  RawServer raw;
  std::string url = "http://127.0.0.1:" + std::to_string(raw.port()) + "/a/../b?q=1";
  auto resp = Client().send(Context::background(), {.method = "DELETE",
                                                    .url = url,
                                                    .headers = {{"X-Empty", ""}, {"X-Two", "2"}},
                                                    .bearerToken = "t0k"});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 204);
  EXPECT_EQ(raw.head(),
            "DELETE /a/../b?q=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(raw.port()) +
                "\r\n"
                "X-Empty:\r\n"
                "X-Two: 2\r\n"
                "Authorization: Bearer t0k\r\n"
                "\r\n");
}

TEST(HttpClient, ErrorStatusesAreResponses) {
  fakes::HttpServer server;
  server.on("GET", "/gone", Reply::json(503, R"({"error":"down"})"));
  auto resp = Client().send(Context::background(), {.url = server.url("/gone")});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, R"({"error":"down"})");
  auto missing = Client().send(Context::background(), {.url = server.url("/nothing")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, ABodySinkTakesTheAnswerAndCanStopIt) {
  fakes::HttpServer server;
  const std::string big(300000, 'z');
  server.on("GET", "/big", Reply::json(200, big));
  std::string streamed;
  Request req{.url = server.url("/big")};
  req.bodySink = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto resp = Client().send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(streamed, big);

  req.bodySink = [](std::string_view) { return false; };
  auto refused = Client().send(Context::background(), req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), base::http::responseBodyRefused())) << refused.error().text();

  Options small;
  small.maxResponseBody = 1000;
  req.bodySink = [](std::string_view) { return true; };
  auto bounded = Client(small).send(Context::background(), req);
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(base::is(bounded.error(), base::http::responseTooLarge())) << bounded.error().text();
}

TEST(HttpClient, ABodySourceFeedsTheRequest) {
  fakes::HttpServer server;
  server.on("PUT", "/object", Reply::json(201, ""));
  const std::string content(200000, 'q');
  size_t offset = 0;
  Request req{.method = "PUT", .url = server.url("/object")};
  req.headers.set("Content-Type", "application/octet-stream");
  req.bodySourceSize = static_cast<int64_t>(content.size());
  req.bodySource = [&](char* out, size_t room) -> std::ptrdiff_t {
    size_t n = std::min(room, content.size() - offset);
    content.copy(out, n, offset);
    offset += n;
    return static_cast<std::ptrdiff_t>(n);
  };
  auto resp = Client().send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  auto got = server.requests().back();
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.header("Content-Length"), "200000");
  EXPECT_EQ(got.body, content);

  req.bodySource = [](char*, size_t) -> std::ptrdiff_t { return -1; };
  EXPECT_FALSE(Client().send(Context::background(), req));
  Options small;
  small.maxRequestBody = 1000;
  auto refused = Client(small).send(Context::background(), req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), base::http::requestTooLarge()));
}

TEST(HttpClient, UserAgentComesFromOptions) {
  fakes::HttpServer server;
  Options opts;
  opts.userAgent = "quarnel-sabrel/1.2.3";
  ASSERT_TRUE(Client(opts).send(Context::background(), {.url = server.url("/")}));
  EXPECT_EQ(server.requests().back().header("User-Agent"), "quarnel-sabrel/1.2.3");
}

TEST(HttpClient, BearerTokenIsSent) {
  fakes::HttpServer server;
  Request req{.method = "POST",
              .url = "http://robot:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/v1/run",
              .headers = {{"X-Trace", "t1"}, {"Proxy-Authorization", "Basic c2VjcmV0"}},
              .body = "{}",
              .bearerToken = "tok-5e3c7"};
  ASSERT_TRUE(Client().send(Context::background(), req));
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-5e3c7");
}

TEST(HttpClient, ResponseBodyIsBounded) {
  fakes::HttpServer server;
  constexpr std::size_t kLimit = 64;
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;  // without a Content-Length the bound is met while reading
    bool wantOk;
  };
  const Case cases[] = {
      {"exactly the limit", kLimit, false, true},
      {"one byte over", kLimit + 1, false, false},
      {"chunked, exactly the limit", kLimit, true, true},
      {"chunked, one byte over", kLimit + 1, true, false},
      {"chunked, far over", 1 << 20, true, false},
  };
  Client client(withLimits(1024, kLimit));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.body = std::string(c.size, 'x');
    reply.chunked = c.chunked;
    server.on("GET", "/blob", reply);
    auto resp = client.send(Context::background(), {.url = server.url("/blob")});
    if (c.wantOk) {
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->body.size(), c.size);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(),
              "Get \"" + server.url("/blob") + "\": response body too large (limit 64 bytes)");
    EXPECT_TRUE(base::is(resp.error(), base::http::responseTooLarge()));
  }
}

TEST(HttpClient, OversizedRequestBodyNeverReachesTheServer) {
  fakes::HttpServer server;
  Client client(withLimits(8, 1024));
  auto refused = client.send(Context::background(),
                             {.method = "POST", .url = server.url("/upload"), .body = "123456789"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Post \"" + server.url("/upload") + "\": request body too large (limit 8 bytes)");
  EXPECT_TRUE(base::is(refused.error(), base::http::requestTooLarge()));
  EXPECT_EQ(server.requestCount(), 0u);

  auto fits = client.send(Context::background(),
                          {.method = "POST", .url = server.url("/upload"), .body = "12345678"});
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(server.requests().back().body, "12345678");
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  fakes::HttpServer server;
  Reply moved = Reply::redirect(302, "/new");
  moved.body = "moved";
  server.on("GET", "/old", moved);
  server.on("GET", "/new", Reply{.body = "landed"});
  struct Case {
    base::http::Redirects policy;
    int wantStatus;
    const char* wantBody;
    std::size_t wantRequests;
  };
  const Case cases[] = {
      {base::http::Redirects::Return, 302, "moved", 1},
      {base::http::Redirects::Follow, 200, "landed", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantStatus);
    std::size_t before = server.requestCount();
    Options opts;
    opts.redirects = c.policy;
    auto resp = Client(opts).send(Context::background(), {.url = server.url("/old")});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, c.wantStatus);
    EXPECT_EQ(resp->body, c.wantBody);
    EXPECT_EQ(server.requestCount() - before, c.wantRequests);
    if (c.wantStatus == 302) {
      EXPECT_EQ(resp->headers.get("Location"), "/new");
    }
  }
}

TEST(HttpClient, RedirectLoopStopsAtTheLimit) {
  fakes::HttpServer server;
  server.on("GET", "/loop", Reply::redirect(302, "/loop"));
  Options opts;
  opts.redirects = base::http::Redirects::Follow;
  opts.maxRedirects = 3;
  auto resp = Client(opts).send(Context::background(), {.url = server.url("/loop")});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "Get \"" + server.url("/loop") + "\": stopped after 3 redirects");
}

TEST(HttpClient, CancelEndsAHangingExchangePromptly) {
  fakes::HttpServer server;
  server.on("GET", "/ok", Reply{.body = "fine"});
  Client client;
  for (Stall stall : {Stall::BeforeHeaders, Stall::InBody}) {
    SCOPED_TRACE(static_cast<int>(stall));
    server.on("POST", "/wait", Reply{.body = "partial", .stall = stall});
    std::size_t before = server.requestCount();
    auto ctx = Context::withCancel(Context::background());
    // The request has arrived, so the client waits for an answer that only
    // the server's end releases: returning at all shows the cancel ended it.
    std::thread canceler([&] {
      ASSERT_TRUE(server.waitForRequests(before + 1, 60s));
      ctx.cancel();
    });
    auto resp = client.send(ctx, {.method = "POST", .url = server.url("/wait"), .body = "x"});
    canceler.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), "Post \"" + server.url("/wait") + "\": context canceled");
    EXPECT_TRUE(base::is(resp.error(), base::canceled()));
    // The abandoned exchange leaves the client usable.
    auto after = client.send(Context::background(), {.url = server.url("/ok")});
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->body, "fine");
  }
}

TEST(HttpClient, CanceledContextSendsNothing) {
  fakes::HttpServer server;
  auto ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto resp = Client().send(ctx, {.url = server.url("/x")});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "Get \"" + server.url("/x") + "\": context canceled");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClient, ContextDeadlineBoundsTheExchange) {
  fakes::HttpServer server;
  server.on("GET", "/slow", Reply{.stall = Stall::BeforeHeaders});
  auto ctx = Context::withTimeout(Context::background(), 100ms);
  auto resp = Client().send(ctx, {.url = server.url("/slow")});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "Get \"" + server.url("/slow") + "\": context deadline exceeded");
  EXPECT_TRUE(base::is(resp.error(), base::deadlineExceeded()));
  EXPECT_TRUE(base::http::isTimeout(resp.error()));
  // The server never answers: only the deadline can have ended the wait.
  EXPECT_TRUE(ctx.done());
}

// Sends to a reply that stalls in its body under a client timeout long
// enough for the headers and the body's first `bodyBytes` to arrive: short
// first, longer each time a loaded machine delivered them too late.
base::Result<base::http::Response> sendUntilHeadersArrive(Options opts, const std::string& url, size_t bodyBytes = 0) {
  for (auto timeout : {100ms, 1000ms, 10000ms}) {
    opts.timeout = timeout;
    auto resp = Client(opts).send(Context::background(), {.url = url});
    const bool late =
        resp ? resp->body.size() < bodyBytes : resp.error().text().find("while awaiting headers") != std::string::npos;
    if (!late) return resp;
  }
  opts.timeout = 60s;
  return Client(opts).send(Context::background(), {.url = url});
}

TEST(HttpClient, ClientTimeoutNamesThePhase) {
  struct Case {
    Stall stall;
    const char* wantSuffix;
  };
  const Case cases[] = {
      {Stall::BeforeHeaders,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {Stall::InBody,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantSuffix);
    fakes::HttpServer server;
    server.on("GET", "/slow", Reply{.body = "part", .stall = c.stall});
    Options opts;
    opts.timeout = 100ms;
    auto resp = c.stall == Stall::InBody ? sendUntilHeadersArrive(opts, server.url("/slow"))
                                         : Client(opts).send(Context::background(), {.url = server.url("/slow")});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), "Get \"" + server.url("/slow") + "\": " + c.wantSuffix);
    EXPECT_TRUE(base::http::isTimeout(resp.error()));
    // The caller's context did not end: that is a different failure.
    EXPECT_FALSE(base::is(resp.error(), base::deadlineExceeded()));
  }
}

// Opted in, a body that stalls after the headers is the answer so far; a
// stall before the headers stays an error.
TEST(HttpClient, KeepPartialBodyReturnsWhatArrived) {
  fakes::HttpServer server;
  server.on("GET", "/body", Reply{.status = 202, .body = "part", .stall = Stall::InBody});
  server.on("GET", "/head", Reply{.body = "part", .stall = Stall::BeforeHeaders});
  Options opts;
  opts.timeout = 100ms;
  opts.keepPartialBody = true;
  auto resp = sendUntilHeadersArrive(opts, server.url("/body"), 4);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(resp->body, "part");
  EXPECT_EQ(resp->bodyError, "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  auto none = Client(opts).send(Context::background(), {.url = server.url("/head")});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::http::isTimeout(none.error()));
}

TEST(HttpClient, DialFailuresNameTheAddress) {
  testkit::TempDir dir;
  int port = closedPort();
  std::string tcpUrl = "http://127.0.0.1:" + std::to_string(port) + "/x";
  std::string socket = dir.join("absent.sock");
  Options viaSocket;
  viaSocket.unixSocket = socket;
  struct Case {
    const char* name;
    Options opts;
    std::string url;
    std::string want;
    int wantErrno;
  };
  const Case cases[] = {
      {"tcp", Options{}, tcpUrl,
       "Get \"" + tcpUrl + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
           ": connect: connection refused",
       ECONNREFUSED},
      {"unix", viaSocket, "http://localhost/x",
       "Get \"http://localhost/x\": dial unix " + socket + ": connect: no such file or directory",
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Client(c.opts).send(Context::background(), {.url = c.url});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), c.want);
    EXPECT_EQ(base::errnoOf(resp.error()), c.wantErrno);
  }
}

TEST(HttpClient, UnsupportedSchemeIsRefused) {
  auto resp = Client().send(Context::background(), {.url = "ftp://127.0.0.1/file"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(),
            "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClient, TalksOverAUnixSocket) {
  testkit::TempDir dir;
  fakes::HttpServer server;
  server.listenUnix(dir.join("api.sock"));
  server.on("POST", "/v1/ping", Reply::json(200, R"({"pong":1})"));
  Options opts;
  opts.unixSocket = dir.join("api.sock");
  Client client(opts);
  for (int i = 0; i < 2; ++i) {
    auto resp = client.send(Context::background(),
                            {.method = "POST", .url = "http://localhost/v1/ping", .body = "ping"});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, R"({"pong":1})");
  }
  auto got = server.requests().back();
  EXPECT_EQ(got.header("Host"), "localhost");
  EXPECT_EQ(got.body, "ping");
}

TEST(HttpClient, TokenNeverAppearsInErrorTexts) {
  const std::string token = "tok-never-print-me";
  fakes::HttpServer server;
  Reply big;
  big.body = std::string(100, 'x');
  server.on("GET", "/big", big);
  server.on("GET", "/slow", Reply{.stall = Stall::BeforeHeaders});
  auto canceled = Context::withCancel(Context::background());
  canceled.cancel();
  Options tight = withLimits(4, 10);
  tight.timeout = 50ms;
  struct Case {
    const char* name;
    Context ctx;
    Request req;
  };
  auto get = [&](std::string url) { return Request{.url = std::move(url), .bearerToken = token}; };
  Request oversized = get(server.url("/upload"));
  oversized.method = "PUT";
  oversized.body = "too long";
  Request badHeader = get(server.url("/x"));
  badHeader.headers = {{"Authorization", "Bearer " + token + "\r\nX-Injected: 1"}};
  Request badToken = get(server.url("/x"));
  badToken.bearerToken = token + "\n";
  const Case cases[] = {
      {"refused", Context::background(),
       get("http://127.0.0.1:" + std::to_string(closedPort()) + "/x")},
      {"canceled", canceled, get(server.url("/slow"))},
      {"timeout", Context::background(), get(server.url("/slow"))},
      {"answer too large", Context::background(), get(server.url("/big"))},
      {"request too large", Context::background(), oversized},
      {"bad header value", Context::background(), badHeader},
      {"bad token", Context::background(), badToken},
  };
  Client client(tight);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client.send(c.ctx, c.req);
    ASSERT_FALSE(resp);
    for (const auto& text : chainTexts(resp.error()))
      EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
}

TEST(HttpClient, InvalidHeaderIsRefusedBeforeSending) {
  fakes::HttpServer server;
  struct Case {
    base::http::Header header;
    const char* wantCause;
    std::string method = "GET";
    std::string userAgent;
  };
  const Case cases[] = {
      {{"X-A", "a\r\nX-Injected: 1"}, "net/http: invalid header field value for key X-A"},
      {{"Bad Name", "v"}, "net/http: invalid header field name \"Bad Name\""},
      // A method or user agent must not split the request head either.
      {{"X-A", "a"}, "net/http: invalid method \"GET /a HTTP/1.1\\r\\nX-Injected: 1\\r\\n\\r\\nGET\"",
       "GET /a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET"},
      {{"X-A", "a"}, "net/http: invalid method \"GET /a\"", "GET /a"},
      {{"X-A", "a"}, "net/http: invalid header field value for key User-Agent", "GET", "agent\r\nX-Injected: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantCause);
    Options opts;
    opts.userAgent = c.userAgent;
    auto resp = Client(opts).send(Context::background(),
                                  {.method = c.method, .url = server.url("/x"), .headers = {c.header}});
    ASSERT_FALSE(resp);
    // The operation word of a broken method is its own business.
    EXPECT_TRUE(resp.error().text().ends_with(" \"" + server.url("/x") + "\": " + c.wantCause)) << resp.error().text();
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClient, OneClientServesManyThreadsAndReusesConnections) {
  fakes::HttpServer server;
  server.on("GET", "/n", [](const fakes::RecordedRequest& r) { return Reply{.body = r.query}; });
  Client client;
  // Back-to-back calls ride one kept-alive connection.
  ASSERT_TRUE(client.send(Context::background(), {.url = server.url("/n?a")}));
  ASSERT_TRUE(client.send(Context::background(), {.url = server.url("/n?b")}));
  auto first = server.requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].remotePort, first[1].remotePort);

  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string q = std::to_string(t) + "-" + std::to_string(i);
        auto resp = client.send(Context::background(), {.url = server.url("/n?" + q)});
        if (!resp || resp->body != q) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.requestCount(), 32u);
}

}  // namespace
