// Replays against a real local HTTP server: what reaches it (method, path,
// query, headers, body), what the outcome says, and what never reaches it.
#include "forwarder/forwarder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "fakes/http_server.h"
#include "fakes/one_connection_server.h"
#include "testkit/scoped_env.h"

namespace {

using namespace std::chrono_literals;

// Every event gets the UUID "e1", which the DescribeEvent test expects in its output. Fields not
// set here keep their defaults, so a test adds just the ones it is about.
api::Event event(std::string method, std::string path) {
  api::Event e;
  e.UUID = "e1";
  e.Method = std::move(method);
  e.Path = std::move(path);
  return e;
}

// wantPath and wantQuery are compared with what the server recorded, so they are written in
// escaped form, e.g. "/base/a%20b/%25/%3F" for the event path "/a b/%/?".
struct UrlCase {
  std::string name;
  std::string targetSuffix;  // after http://127.0.0.1:<port>
  api::Event event;
  std::string wantMethod;
  std::string wantPath;
  std::string wantQuery;
};

// The path comes from the first of Path, RequestPath and URI that is not blank, and joins the
// target path with exactly one slash: "/hooks/" and "events/github" give "/hooks/events/github".
// When the three are blank, the target path stays as it is, trailing slash included.
TEST(Forward, BuildsTheRequestFromTargetAndEvent) {
  // Sets the three path sources together, so a row can blank the earlier ones and show which is
  // used next. Blanks alone count as empty, and a chosen value is trimmed: " /u " becomes "/u".
  auto withFields = [](std::string path, std::string requestPath, std::string uri) {
    api::Event e = event("POST", std::move(path));
    e.RequestPath = std::move(requestPath);
    e.URI = std::move(uri);
    return e;
  };
  // An event parameter replaces the target's value of the same name and the others stay: "a=1&b=3"
  // with a=2 gives "a=2&b=3". A merged query comes out escaped and sorted by key, while without
  // event parameters the target's text passes unchanged, so "c=1&a=2" keeps its order.
  auto withQuery = [](std::map<std::string, std::string> query) {
    api::Event e = event("GET", "/q");
    e.QueryParams = std::move(query);
    return e;
  };
  // The last row treats the event path as plain text: "%" becomes %25 and "?" becomes %3F, so an
  // event path can neither smuggle in an escape nor start a query.
  const std::vector<UrlCase> cases = {
      {"event path appended without the slash", "/hooks/", event("POST", "events/github"), "POST",
       "/hooks/events/github", ""},
      {"request_path when path is blank", "/hooks/", withFields("  ", "/a", "/u"), "POST", "/hooks/a", ""},
      {"uri when the others are blank", "/hooks", withFields("", " ", " /u "), "POST", "/hooks/u", ""},
      {"all blank keeps the target path", "/hooks/", withFields("", "", ""), "POST", "/hooks/", ""},
      {"target without a path", "", event("POST", "/x"), "POST", "/x", ""},
      {"event query replaces and keeps the rest", "/?a=1&b=3", withQuery({{"a", "2"}}), "GET", "/q", "a=2&b=3"},
      {"target query untouched without event parameters", "/?c=1&a=2", withQuery({}), "GET", "/q", "c=1&a=2"},
      {"merged query escaped", "/?z=1", withQuery({{"k y", "a&b"}}), "GET", "/q", "k+y=a%26b&z=1"},
      {"method upper-cased", "/", event("post", "/m"), "POST", "/m", ""},
      {"empty method is GET", "/", event("", "/m"), "GET", "/m", ""},
      {"path bytes escaped", "/base", event("PUT", "/a b/%/?"), "PUT", "/base/a%20b/%25/%3F", ""},
  };
  for (const auto& c : cases) {
    // A new server for each row keeps the request count at one and makes requests()[0] the row's
    // own request.
    fakes::HttpServer local;
    local.on("*", "*", fakes::Reply{.status = 204});
    auto outcome = forwarder::Forward(local.url(c.targetSuffix), 5s, c.event);
    // These two checks must be ASSERTs: without a recorded request, the index below would read
    // past the end of the list.
    ASSERT_TRUE(outcome.Delivered) << c.name << ": " << outcome.Error;
    ASSERT_EQ(local.requestCount(), 1u) << c.name;
    const auto got = local.requests()[0];
    EXPECT_EQ(got.method, c.wantMethod) << c.name;
    EXPECT_EQ(got.path, c.wantPath) << c.name;
    EXPECT_EQ(got.query, c.wantQuery) << c.name;
  }
}

// The event's body and ordinary headers pass through, but Host and the headers that frame the
// message belong to the new connection and must come from the client. Connection also lists
// X-Hub-Signature here, and the signature must still arrive, since the receiver needs it to verify
// the body.
TEST(Forward, ReplaysHeadersAndBodyByteForByte) {
  fakes::HttpServer local;
  local.on("*", "*", fakes::Reply{.status = 202, .body = "accepted"});
  api::Event e = event("POST", "/hook");
  // The length is given because a string built from the literal alone would end at the leading NUL
  // and be empty. The count is three raw bytes plus the seven of {"a":1}.
  e.Body = std::string("\x00\x01\xff{\"a\":1}", 10);
  e.Headers = {{"x-hub-signature", "sha256=abc"},
               {"content-type", "text/plain"},
               {"Host", "evil.example"},
               {"Content-Length", "99999"},
               {"Transfer-Encoding", "chunked"},
               {"Connection", "close, X-Hub-Signature"},
               {"Trailer", "X-T"}};
  // The event's own ContentType wins over the "content-type" entry among its headers, so the
  // server must see application/json and not text/plain.
  e.ContentType = "application/json";
  auto outcome = forwarder::Forward(local.url(), 5s, e);
  ASSERT_TRUE(outcome.Delivered) << outcome.Error;
  EXPECT_EQ(outcome.StatusCode, 202);
  EXPECT_EQ(outcome.Body, "accepted");
  EXPECT_EQ(outcome.Error, "");
  EXPECT_TRUE(std::regex_match(outcome.ForwardedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << outcome.ForwardedAt;

  const auto got = local.requests().at(0);
  EXPECT_EQ(got.body, e.Body);
  EXPECT_EQ(got.header("X-Hub-Signature"), "sha256=abc");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(local.port()));
  // This is the size of the body really sent, not the event's 99999, which would leave a receiver
  // waiting for bytes that never come.
  EXPECT_EQ(got.header("Content-Length"), "10");
  EXPECT_FALSE(got.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(got.hasHeader("Trailer"));
  // The client may send a Connection header of its own, so the test rules out just the event's
  // value.
  EXPECT_NE(got.header("Connection"), "close, X-Hub-Signature");
}

// Delivered means that the target answered, not that it was pleased: a 500 counts, with its status
// and body kept for the caller.
TEST(Forward, EveryAnswerIsDeliveredAndTheExcerptIsBounded) {
  fakes::HttpServer local;
  local.once("*", "/error", fakes::Reply{.status = 500, .body = "broken"});
  local.once("*", "/big", fakes::Reply{.status = 200, .body = std::string(5000, 'x')});
  // A chunked answer announces no length, so the 4096-byte bound has to hold on the bytes as they
  // are read, not on a Content-Length.
  local.once("*", "/big-chunked", fakes::Reply{.status = 200, .body = std::string(5000, 'y'), .chunked = true});

  auto failed = forwarder::Forward(local.url(), 5s, event("POST", "/error"));
  EXPECT_TRUE(failed.Delivered);
  EXPECT_EQ(failed.StatusCode, 500);
  EXPECT_EQ(failed.Body, "broken");

  for (const char* path : {"/big", "/big-chunked"}) {
    auto big = forwarder::Forward(local.url(), 5s, event("GET", path));
    ASSERT_TRUE(big.Delivered) << path << ": " << big.Error;
    EXPECT_EQ(big.StatusCode, 200) << path;
    EXPECT_EQ(big.Body.size(), 4096u) << path;
    // The total named is the size of the text passed in. Forward has already cut the 5000 bytes to
    // 4096, so the second cut reports 4096.
    const std::string acked = forwarder::TruncateBody(big.Body, 1024);
    EXPECT_EQ(acked, big.Body.substr(0, 1024) + "... [truncated, total 4096 bytes]") << path;
  }
}

// The stall comes before any header, so there is no status to report. Once a status has arrived, a
// timeout counts differently: see ABodyThatBreaksOffIsStillDelivered.
TEST(Forward, ATimeOutIsNotDelivered) {
  fakes::HttpServer local;
  local.on("*", "*", fakes::Reply{.stall = fakes::Stall::BeforeHeaders});
  auto outcome = forwarder::Forward(local.url(), 200ms, event("POST", "/slow"));
  EXPECT_FALSE(outcome.Delivered);
  EXPECT_EQ(outcome.StatusCode, 0);
  EXPECT_EQ(outcome.Body, "");
  // The whole message is compared: the method in title case, the full URL in quotes, then the
  // cause. A change of wording in the forwarder breaks this test.
  EXPECT_EQ(outcome.Error, "Post \"" + local.url("/slow") +
                               "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_FALSE(outcome.ForwardedAt.empty());
}

// The replay gets the row's server so that it can aim at a live port. As that port is known only
// at run time, wantError is the beginning of the message, not all of it.
struct RefusalCase {
  std::string name;
  std::function<forwarder::ForwardResult(const fakes::HttpServer&)> replay;
  std::string wantError;
};

// Forward and ForwardToURL refuse differently. A bad scheme or missing host fails in Forward with
// an error that names the method and URL, while ForwardToURL gives one fixed message for a foreign
// scheme, a missing host and a relative URL.
TEST(Forward, RefusalsReachNobody) {
  // The rows below capture this lambda by reference, so it has to outlive the loop that runs them.
  auto withHeader = [](std::string name, std::string value) {
    api::Event e = event("POST", "/x");
    e.Headers = {{std::move(name), std::move(value)}};
    return e;
  };
  // CR, LF and NUL in a header value get a message naming the header, as they could end the line
  // and begin another header. Other control bytes are refused too, but with the general request
  // error that starts with the method and URL.
  const std::vector<RefusalCase> cases = {
      {"no local target", [](auto&) { return forwarder::Forward("", 5s, event("POST", "/x")); },
       "local target URL not configured"},
      {"unparsable local target", [](auto&) { return forwarder::Forward("http://a b/", 5s, event("POST", "/x")); },
       R"(invalid local target: parse "http://a b/": invalid character " " in host name)"},
      {"local target of another scheme",
       [](const auto& s) {
         return forwarder::Forward("ftp://127.0.0.1:" + std::to_string(s.port()), 5s, event("POST", "/x"));
       },
       R"(Post "ftp://127.0.0.1:)" /* port follows */},
      {"local target without a host", [](auto&) { return forwarder::Forward("http:///in", 5s, event("POST", "/x")); },
       R"(Post "http:///in/x": http: no Host in request URL)"},
      {"local target that names no scheme",
       [](auto&) { return forwarder::Forward("localhost:3000", 5s, event("", "/x")); },
       R"(Get "localhost:3000": unsupported protocol scheme "localhost")"},
      {"method that is not a token", [](const auto& s) { return forwarder::Forward(s.url(), 5s, event("GE T", "/x")); },
       R"(build request: net/http: invalid method "GE T")"},
      {"header value with CR LF",
       [&](const auto& s) { return forwarder::Forward(s.url(), 5s, withHeader("X-A", "1\r\nX-Injected: 2")); },
       "invalid value for header X-A: contains CR, LF or NUL"},
      {"header value with NUL",
       [&](const auto& s) { return forwarder::Forward(s.url(), 5s, withHeader("X-A", std::string("a\0b", 3))); },
       "invalid value for header X-A: contains CR, LF or NUL"},
      {"header value with another control byte",
       [&](const auto& s) { return forwarder::Forward(s.url(), 5s, withHeader("X-A", "a\x01b")); },
       R"(Post "http://127.0.0.1:)"},
      {"header name with a blank",
       [&](const auto& s) { return forwarder::Forward(s.url(), 5s, withHeader("X A", "1")); },
       R"(invalid header name "X A")"},
      {"content type with LF",
       [](const auto& s) {
         // ContentType is a field apart from Headers, so this row shows that it goes through the
         // same value check and is reported under the name Content-Type.
         api::Event e = event("POST", "/x");
         e.ContentType = "text/plain\nX-B: 1";
         return forwarder::Forward(s.url(), 5s, e);
       },
       "invalid value for header Content-Type: contains CR, LF or NUL"},
      {"empty forward URL", [](auto&) { return forwarder::ForwardToURL("", 5s, event("POST", "/x")); },
       "forward URL is empty"},
      {"unparsable forward URL",
       [](auto&) { return forwarder::ForwardToURL("http://[::1/x", 5s, event("POST", "/x")); },
       R"(invalid forward URL: parse "http://[::1/x": missing ']' in host)"},
      {"forward URL of another scheme",
       [](const auto& s) {
         return forwarder::ForwardToURL("ftp://127.0.0.1:" + std::to_string(s.port()) + "/x", 5s, event("POST", "/x"));
       },
       "forward URL must be an http or https URL with a host"},
      {"forward URL to a file",
       [](auto&) { return forwarder::ForwardToURL("file:///etc/passwd", 5s, event("POST", "/x")); },
       "forward URL must be an http or https URL with a host"},
      {"forward URL without a host",
       [](auto&) { return forwarder::ForwardToURL("http:///x", 5s, event("POST", "/x")); },
       "forward URL must be an http or https URL with a host"},
      {"relative forward URL", [](auto&) { return forwarder::ForwardToURL("/x", 5s, event("POST", "/x")); },
       "forward URL must be an http or https URL with a host"},
  };
  for (const auto& c : cases) {
    fakes::HttpServer local;
    // The server would accept anything, so a request that slipped through would show up both as
    // Delivered and in the request count.
    local.on("*", "*", fakes::Reply{.status = 200});
    auto outcome = c.replay(local);
    EXPECT_FALSE(outcome.Delivered) << c.name;
    EXPECT_EQ(outcome.StatusCode, 0) << c.name;
    EXPECT_TRUE(outcome.Error.starts_with(c.wantError)) << c.name << ": " << outcome.Error;
    // A refused replay still carries a time, so callers can rely on ForwardedAt whatever the
    // outcome.
    EXPECT_FALSE(outcome.ForwardedAt.empty()) << c.name;
    EXPECT_EQ(local.requestCount(), 0u) << c.name;
  }
}

// Unlike Forward, ForwardToURL ignores the event's path fields and takes the path from the URL as
// written: %2F is not decoded and the trailing slash stays. The method and the query are treated
// as in Forward.
TEST(ForwardToURL, UsesTheSuppliedPathAndMergesTheQuery) {
  fakes::HttpServer local;
  local.on("*", "*", fakes::Reply{.status = 200, .body = "ok"});
  api::Event e = event("patch", "/ignored");
  e.RequestPath = "/ignored-too";
  e.QueryParams = {{"a", "2"}};
  auto outcome = forwarder::ForwardToURL(local.url("/relay/in%2Fbox/?a=1&b=3"), 5s, e);
  ASSERT_TRUE(outcome.Delivered) << outcome.Error;
  const auto got = local.requests().at(0);
  EXPECT_EQ(got.method, "PATCH");
  EXPECT_EQ(got.path, "/relay/in%2Fbox/");
  EXPECT_EQ(got.query, "a=2&b=3");
}

// The limit counts bytes of the text kept; the note about the total is added on top of it. A limit
// of zero or less falls back to 1024.
TEST(TruncateBody, CutsLongTextsAndNamesTheTotal) {
  // The text has 1023 + 2 + 4 = 1029 bytes. A cut at 1024 would keep the first half of the
  // two-byte character, so the cut moves back to 1023.
  const std::string accents = std::string(1023, 'a') + "\xc3\xa9" + "tail";  // é straddles byte 1024
  // Here \xc3 is followed by \xff, which is not valid UTF-8. There is no character to protect, so
  // the cut stays at 1024 and the lone \xc3 is kept.
  const std::string binary = std::string(1023, 'a') + "\xc3\xff" + "tail";
  const std::vector<std::tuple<std::string, std::string, int64_t, std::string>> cases = {
      {"short text unchanged", "hello", 1024, "hello"},
      {"exactly the limit unchanged", std::string(10, 'z'), 10, std::string(10, 'z')},
      {"cut at the limit", "abcdefghij", 4, "abcd... [truncated, total 10 bytes]"},
      {"zero limit means 1024", std::string(1030, 'b'), 0,
       std::string(1024, 'b') + "... [truncated, total 1030 bytes]"},
      {"negative limit means 1024", std::string(1025, 'c'), -3,
       std::string(1024, 'c') + "... [truncated, total 1025 bytes]"},
      {"text cut before a split character", accents, 1024,
       std::string(1023, 'a') + "... [truncated, total 1029 bytes]"},
      {"binary cut at the byte", binary, 1024, std::string(1023, 'a') + "\xc3... [truncated, total 1029 bytes]"},
  };
  for (const auto& [name, text, limit, want] : cases) {
    EXPECT_EQ(forwarder::TruncateBody(text, limit), want) << name;
  }
}

// The line is meant for logs, so it must not leak what the event carries: the query with its token
// is dropped, and body and headers appear only as a size and a count.
TEST(DescribeEvent, NamesTheEventForDebugLines) {
  api::Event e = event(" post ", "");
  // Path is empty, so RequestPath is shown, trimmed and cut at the "?". No leading slash is added;
  // only an event without a path shows "/".
  e.RequestPath = " hooks/x?token=secret ";
  e.Body = "12345";
  e.Headers = {{"A", "1"}, {"B", "2"}};
  EXPECT_EQ(forwarder::describeEvent(e), "event=e1 method=POST path=hooks/x body_bytes=5 header_count=2");
  EXPECT_EQ(forwarder::describeEvent(event("", "")), "event=e1 method=GET path=/ body_bytes=0 header_count=0");
}

}  // namespace

namespace {

// A local target that moved: the replay lands where it was sent, as any
// HTTP client would take it, and the outcome is the final answer's.
TEST(Forward, FollowsTheTargetsRedirect) {
  fakes::HttpServer local;
  // The Location is relative and must be resolved against the target. A 307 keeps the method,
  // which is why the second route is registered for POST.
  local.on("POST", "/old", fakes::Reply::redirect(307, "/new"));
  local.on("POST", "/new", fakes::Reply{.status = 201, .body = "made"});
  api::Event e = event("POST", "/old");
  e.Body = "payload";
  auto outcome = forwarder::Forward(local.url(""), 5s, e);
  ASSERT_TRUE(outcome.Delivered) << outcome.Error;
  EXPECT_EQ(outcome.StatusCode, 201);
  // One call to Forward makes both requests; the second must carry the body again, so the body has
  // to remain available after the first send.
  ASSERT_EQ(local.requestCount(), 2u);
  EXPECT_EQ(local.requests()[1].path, "/new");
  EXPECT_EQ(local.requests()[1].body, "payload");
}

// A proxy named by the environment must never see a replay to the local
// machine: it would get the body and the signature headers.
TEST(Forward, LoopbackTargetsNeverGoThroughAProxy) {
  fakes::HttpServer local, proxy;
  local.on("POST", "/hook", fakes::Reply{.status = 204});
  // Should a replay go through the proxy, its 502 would replace the expected 204, so the status
  // check catches it as well as the count.
  proxy.on("*", "*", fakes::Reply{.status = 502});
  // Both spellings of the proxy variable are set because HTTP clients differ in which one they
  // read. A no_proxy inherited from the test machine could exempt loopback by itself and let the
  // test pass for the wrong reason.
  testkit::ScopedEnv env({{"http_proxy", proxy.url("")}, {"HTTP_PROXY", proxy.url("")}, {"no_proxy", std::nullopt},
                          {"NO_PROXY", std::nullopt}});
  api::Event e = event("POST", "/hook");
  e.Body = "secret payload";
  e.Headers = {{"X-Hub-Signature-256", "sha256=abc"}};
  // Loopback has to be recognised by name as well as by address, so the URL is put together by
  // hand for each host.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto outcome = forwarder::Forward("http://" + host + ":" + std::to_string(local.port()), 5s, e);
    EXPECT_TRUE(outcome.Delivered) << host << ": " << outcome.Error;
    EXPECT_EQ(outcome.StatusCode, 204) << host;
  }
  EXPECT_EQ(local.requestCount(), 2u);
  EXPECT_EQ(proxy.requestCount(), 0u);
}

// One connection answered with bytes that are no HTTP answer at all.
void answerGarbage(int client) {
  (void)fakes::readRequestHead(client);
  const std::string garbage = "garbage, not a status line\r\n\r\n";
  (void)!::write(client, garbage.data(), garbage.size());
}

// A failure names what went wrong, not a scheme the target never used.
TEST(Forward, FailuresSayWhatTheAnswerWas) {
  {
    fakes::OneConnectionServer garbage(answerGarbage);
    auto outcome = forwarder::Forward(garbage.url(), 5s, event("GET", "/"));
    EXPECT_FALSE(outcome.Delivered);
    EXPECT_EQ(outcome.Error.find("unsupported protocol scheme"), std::string::npos) << outcome.Error;
    // An answer without a status line is what HTTP/0.9 looked like, so that is how the failure is
    // named.
    EXPECT_NE(outcome.Error.find("HTTP/0.9"), std::string::npos) << outcome.Error;
  }
  fakes::HttpServer local;
  // Following this redirect would turn a replay into a read of a local file. It has to fail, and
  // the error must name the scheme of the redirect, not the target's http.
  local.on("GET", "/old", fakes::Reply::redirect(302, "file:///etc/passwd"));
  auto outcome = forwarder::Forward(local.url(""), 5s, event("GET", "/old"));
  EXPECT_FALSE(outcome.Delivered);
  EXPECT_EQ(outcome.Error.find("unsupported protocol scheme \"http\""), std::string::npos) << outcome.Error;
  EXPECT_NE(outcome.Error.find("file"), std::string::npos) << outcome.Error;
}

}  // namespace

namespace {

// A redirect of 301, 302 or 303 is answered with a GET without a body,
// whatever the method; 307 and 308 repeat the request as it was.
TEST(Forward, RedirectsChangeTheMethodAsTheirStatusSays) {
  struct Case {
    std::string method;
    int status;
    std::string wantMethod;
    // An empty wantBody also means that the headers describing a body must be gone from the second
    // request.
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"PUT", 301, "GET", ""},         {"PUT", 302, "GET", ""},         {"PUT", 303, "GET", ""},
      {"DELETE", 301, "GET", ""},      {"DELETE", 302, "GET", ""},      {"DELETE", 303, "GET", ""},
      {"POST", 302, "GET", ""},        {"POST", 303, "GET", ""},        {"PUT", 307, "PUT", "payload"},
      {"PUT", 308, "PUT", "payload"},  {"DELETE", 307, "DELETE", "payload"},
      {"DELETE", 308, "DELETE", "payload"}, {"POST", 308, "POST", "payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    fakes::HttpServer local;
    local.on(c.method, "/old", fakes::Reply::redirect(c.status, "/new"));
    // The new path takes any method, so a wrong one reaches the comparison below instead of
    // failing as an unknown route.
    local.on("*", "/new", fakes::Reply{.status = 200, .body = "moved"});
    api::Event e = event(c.method, "/old");
    e.Body = "payload";
    e.ContentType = "application/json";
    e.Headers = {{"X-Hub-Signature-256", "sha256=abc"}};
    auto outcome = forwarder::Forward(local.url(""), 5s, e);
    ASSERT_TRUE(outcome.Delivered) << outcome.Error;
    EXPECT_EQ(outcome.StatusCode, 200);
    EXPECT_EQ(outcome.Body, "moved");
    ASSERT_EQ(local.requestCount(), 2u);
    const auto second = local.requests()[1];
    EXPECT_EQ(second.path, "/new");
    EXPECT_EQ(second.method, c.wantMethod);
    EXPECT_EQ(second.body, c.wantBody);
    EXPECT_EQ(second.hasHeader("Content-Type"), !c.wantBody.empty());
    // A request without a body may either leave out Content-Length or send it as 0; both are
    // accepted.
    EXPECT_EQ(second.hasHeader("Content-Length") && second.header("Content-Length") != "0", !c.wantBody.empty());
    // On the same host the event's other headers survive the redirect, even when the method
    // changes to GET.
    EXPECT_EQ(second.header("X-Hub-Signature-256"), "sha256=abc");
  }
}

// Credentials of the first host never follow a redirect to another one.
TEST(Forward, RedirectsToAnotherHostDropCredentials) {
  // Both servers listen on the loopback address and differ only in port, so a change of port alone
  // already counts as another host.
  fakes::HttpServer first, other;
  other.on("*", "/in", fakes::Reply{.status = 204});
  first.on("PUT", "/out", fakes::Reply::redirect(307, other.url("/in")));
  api::Event e = event("PUT", "/out");
  e.Body = "payload";
  e.Headers = {{"Authorization", "Bearer s3cret"}, {"Cookie", "session=1"}, {"X-Hub-Signature-256", "sha256=abc"}};
  auto outcome = forwarder::Forward(first.url(""), 5s, e);
  ASSERT_TRUE(outcome.Delivered) << outcome.Error;
  EXPECT_EQ(outcome.StatusCode, 204);
  ASSERT_EQ(other.requestCount(), 1u);
  const auto got = other.requests()[0];
  // A 307 repeats the method and body even across hosts; what must be left behind are
  // Authorization and Cookie.
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, "payload");
  EXPECT_FALSE(got.hasHeader("Authorization"));
  EXPECT_FALSE(got.hasHeader("Cookie"));
}

TEST(Forward, RedirectLoopStopsAtTheLimit) {
  fakes::HttpServer local;
  // The route takes any method because the DELETE becomes a GET after the first 302.
  local.on("*", "/loop", fakes::Reply::redirect(302, "/loop"));
  auto outcome = forwarder::Forward(local.url(""), 5s, event("DELETE", "/loop"));
  EXPECT_FALSE(outcome.Delivered);
  EXPECT_NE(outcome.Error.find("stopped after 10 redirects"), std::string::npos) << outcome.Error;
  // The first request plus the ten redirects that were followed make eleven; the redirect in the
  // eleventh answer is the one refused.
  EXPECT_EQ(local.requestCount(), 11u);
}

// Short ends the body early, Reset drops the connection with a TCP reset, and Stall keeps it open
// and silent.
enum class Break { Short, Reset, Stall };

// One connection answered with a status line and headers whose body then
// breaks off in the way the case says.
void answerWithABrokenBody(int client, Break how) {
  char buffer[4096];
  (void)fakes::readRequestHead(client);
  // The head promises 100 bytes and "partial" gives 7, so in each case the client is still waiting
  // for 93 when the body breaks off.
  const std::string head = "HTTP/1.1 202 Accepted\r\nContent-Length: 100\r\n\r\npartial";
  (void)!::write(client, head.data(), head.size());
  if (how == Break::Reset) {
    // Unread request bytes are not needed: a zero linger resets.
    linger hard{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  } else if (how == Break::Stall) {
    // Held open until the client gives up and closes its end.
    while (::read(client, buffer, sizeof buffer) > 0) {
    }
  }
}

// The target answered: a body cut short, reset or stalled still delivers
// the status and what was read.
TEST(Forward, ABodyThatBreaksOffIsStillDelivered) {
  for (auto [how, name] : {std::pair{Break::Short, "short"}, {Break::Reset, "reset"}, {Break::Stall, "stall"}}) {
    SCOPED_TRACE(name);
    fakes::OneConnectionServer server([how](int client) { answerWithABrokenBody(client, how); });
    // A stalled body ends only when the client's timeout runs out, so that case gets a short one.
    // The other two end from the server's side, and 5s is merely an upper bound.
    auto outcome = forwarder::Forward(server.url(), how == Break::Stall ? 300ms : 5s, event("POST", "/hook"));
    EXPECT_TRUE(outcome.Delivered) << outcome.Error;
    EXPECT_EQ(outcome.StatusCode, 202);
    EXPECT_EQ(outcome.Body, "partial");
    // The break is not reported as an error, not even when the timeout caused it: a status that
    // arrived settles the outcome.
    EXPECT_EQ(outcome.Error, "");
  }
}

}  // namespace
