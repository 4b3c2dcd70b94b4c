// The client's own HTTP/1.1 and TLS: hostile answers, verified peers, the
// environment's proxies and where credentials may go on a redirect.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http.h"
#include "base/http_conn.h"
#include "base/http_proxy.h"
#include "base/http_tls.h"
#include "base/http_wire.h"
#include "fakes/connect_proxy.h"
#include "fakes/http_server.h"
#include "fakes/one_connection_server.h"
#include "fakes/raw_tls_server.h"
#include "fakes/tls_server.h"
#include "testkit/scoped_env.h"
#include "testkit/test_authority.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using base::Context;
using base::http::Client;
using base::http::Options;
using fakes::Reply;

// Answers one connection with raw bytes, after reading the request head.
struct RawAnswer {
  std::string bytes;
  fakes::OneConnectionServer server{[this](int client) {
    (void)fakes::readRequestHead(client);
    fakes::sendAll(client, bytes);
  }};
  explicit RawAnswer(std::string b) : bytes(std::move(b)) {}
};

std::string interimAnswers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "HTTP/1.1 100 Continue\r\n\r\n";
  return out;
}

// A head of count fields, Content-Length the last.
std::string manyFields(int count) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (int i = 1; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out + "Content-Length: 2\r\n";
}

TEST(HttpWire, AnswersAreFramedAsTheyDeclare) {
  auto env = testkit::proxyEnvironment();
  struct Case {
    const char* name;
    std::string answer;
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n", 200,
       "hello world"},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201, "ok"},
      {"no length: to the close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end"},
      {"bare line feeds", "HTTP/1.1 202 Accepted\nContent-Length: 3\n\nabc", 202, "abc"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204, ""},
      {"chunked named in any case, over fields with empty members",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\nTransfer-Encoding: Chunked ,\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200,
       "ok"},
      {"as many interim answers as allowed", interimAnswers(5) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok"},
      {"as many fields as allowed", manyFields(256) + "\r\nok", 200, "ok"},
      {"blanks after a chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 \t;x\r\nok\r\n0\r\n\r\n",
       200, "ok"},
      // HTTP/1.0 has no transfer codings: the framing is faulty, so the body
      // lasts until the close, as sent, whatever else the head says.
      {"HTTP/1.0 with a transfer coding",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       200, "2\r\nok\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer raw(c.answer);
    auto resp = Client().send(Context::background(), {.url = raw.server.url() + "/x"});
    if (!resp) {
      ADD_FAILURE() << resp.error().text();
      continue;
    }
    EXPECT_EQ(resp->status, c.wantStatus);
    EXPECT_EQ(resp->body, c.wantBody);
  }
}

TEST(HttpWire, HostileAnswersFailWithoutGrowingWithoutBound) {
  auto env = testkit::proxyEnvironment();
  struct Case {
    const char* name;
    std::string answer;
    std::string wantCause;
  };
  const Case cases[] = {
      {"nothing at all", "", "EOF"},
      {"no status line", "garbage\r\n\r\n", "received HTTP/0.9 when not allowed"},
      {"endless header", "HTTP/1.1 200 OK\r\nX: " + std::string(2 << 20, 'a'),
       "server response headers exceeded 1048576 bytes"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-", "unexpected EOF"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "conflicting Content-Length values"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "invalid Content-Length \"-1\""},
      {"chunk size no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed chunked encoding"},
      {"chunk size overflowing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "malformed chunked encoding"},
      {"endless chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(8192, '0'),
       "malformed chunked encoding"},
      {"status code not a number", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0 OK\""},
      // Bytes framed as the server did not mean them: a coding we do not
      // decode handed on as the body, or a length a proxy reads otherwise.
      {"a coding before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "unsupported transfer encoding: \"gzip, chunked\""},
      {"codings over two fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "unsupported transfer encoding: \"gzip, chunked\""},
      {"chunked after chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       "unsupported transfer encoding: \"chunked, chunked\""},
      {"a name ending in chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "unsupported transfer encoding: \"xchunked\""},
      {"another coding alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw",
       "unsupported transfer encoding: \"gzip\""},
      {"a blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc",
       "malformed MIME header line: \"Content-Length : 3\""},
      {"a line without a colon", "HTTP/1.1 200 OK\r\nX-Broken\r\nContent-Length: 2\r\n\r\nok",
       "malformed MIME header line: \"X-Broken\""},
      {"a NUL in a value", "HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 2\r\n\r\nok"s,
       "malformed MIME header line: \"X: a\\x00b\""},
      {"a CR inside a value", "HTTP/1.1 200 OK\r\nX: a\rContent-Length: 9\r\nContent-Length: 2\r\n\r\nok",
       "malformed MIME header line: \"X: a\\rContent-Length: 9\""},
      {"an escape in a value", "HTTP/1.1 200 OK\r\nX: \x1b[2J\r\nContent-Length: 2\r\n\r\nok",
       "malformed MIME header line: \"X: \\x1b[2J\""},
      {"too many interim answers", interimAnswers(6) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "net/http: too many 1xx informational responses"},
      {"too many fields", manyFields(257) + "\r\nok", "server response has more than 256 header fields"},
      // Framing lines that one reader takes and another does not.
      {"a blank before a chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 2\r\nok\r\n0\r\n\r\n",
       "malformed chunked encoding"},
      {"a chunk size ending in a bare LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nok\r\n0\r\n\r\n",
       "malformed chunked encoding"},
      {"the last chunk size ending in a bare LF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\n\r\n", "malformed chunked encoding"},
      {"chunk data ending in a bare LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\n0\r\n\r\n",
       "malformed chunked encoding"},
      // A reason phrase is refused as a field value is.
      {"an escape in the reason", "HTTP/1.1 200 \x1b[2JOK\r\nContent-Length: 2\r\n\r\nok",
       "malformed HTTP status line \"HTTP/1.1 200 \\x1b[2JOK\""},
      {"a CR in the reason", "HTTP/1.1 200 O\rK\r\nContent-Length: 2\r\n\r\nok",
       "malformed HTTP status line \"HTTP/1.1 200 O\\rK\""},
      {"a NUL in the reason", "HTTP/1.1 200 O\0K\r\nContent-Length: 2\r\n\r\nok"s,
       "malformed HTTP status line \"HTTP/1.1 200 O\\x00K\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer raw(c.answer);
    const std::string url = raw.server.url() + "/x";
    auto resp = Client().send(Context::background(), {.url = url});
    if (resp) {
      ADD_FAILURE() << "answered " << resp->status << ": " << resp->body;
      continue;
    }
    EXPECT_EQ(resp.error().text(), "Get \"" + url + "\": " + c.wantCause);
  }
}

// Answers the first connection's request with 101 and anything asked later
// on that connection with "switched"; every later connection with "fresh".
struct SwitchingServer {
  base::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  std::thread thread;

  SwitchingServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), length), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] {
      for (int n = 0;; ++n) {
        base::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;
        if (n == 0) {
          (void)fakes::readRequestHead(client.get());
          fakes::sendAll(client.get(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n\r\n");
        }
        const char* body = n == 0 ? "switched" : "fresh";
        while (!fakes::readRequestHead(client.get()).empty()) {
          fakes::sendAll(client.get(), std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                                           std::to_string(std::strlen(body)) + "\r\n\r\n" + body);
        }
      }
    });
  }
  ~SwitchingServer() {
    ::shutdown(listener.get(), SHUT_RDWR);
    thread.join();
  }
};

TEST(HttpWire, ASwitchedConnectionIsNeverReused) {
  auto env = testkit::proxyEnvironment();
  SwitchingServer server;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port);
  Client client;
  auto switched = client.send(Context::background(), {.url = origin + "/a"});
  ASSERT_TRUE(switched) << switched.error().text();
  EXPECT_EQ(switched->status, 101);
  auto next = client.send(Context::background(), {.url = origin + "/b"});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->body, "fresh");
}

TEST(HttpWire, AnAnswerTooLargeByItsLengthIsRefusedUnread) {
  auto env = testkit::proxyEnvironment();
  RawAnswer raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n");
  Options opts;
  opts.maxResponseBody = 1024;
  auto resp = Client(opts).send(Context::background(), {.url = raw.server.url() + "/x"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::is(resp.error(), base::http::responseTooLarge())) << resp.error().text();
}

TEST(HttpWire, FoldedLinesJoinTheFieldBeforeThem) {
  auto env = testkit::proxyEnvironment();
  // Fields up to the bound and many folded lines: a head well under the
  // byte bound that must not cost time growing with the product of the two.
  constexpr int kFields = 250;
  constexpr int kFolds = 20000;
  std::string answer = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < kFields; ++i) answer += "A:\n";
  answer += "X: a\r\n";
  for (int i = 0; i < kFolds; ++i) answer += " b\n";
  answer += "\tc\r\nContent-Length: 2\r\n\r\nok";
  RawAnswer raw(answer);
  auto resp = Client().send(Context::background(), {.url = raw.server.url() + "/x"});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(resp->headers.values("A").size(), static_cast<size_t>(kFields));
  std::string joined = "a";
  for (int i = 0; i < kFolds; ++i) joined += " b";
  EXPECT_EQ(resp->headers.get("X"), joined + " c");
}

TEST(HttpWire, AHeadOfManyTinyFieldsFailsBeforeItIsStored) {
  auto env = testkit::proxyEnvironment();
  // Just under the byte bound, in fields of three bytes each.
  std::string answer = "HTTP/1.1 200 OK\r\n";
  while (answer.size() + 3 < base::http::internal::kMaxResponseHead - 16) answer += "A:\n";
  answer += "\r\n";
  RawAnswer raw(answer);
  const std::string url = raw.server.url() + "/x";
  auto resp = Client().send(Context::background(), {.url = url});
  ASSERT_FALSE(resp) << resp->status;
  EXPECT_EQ(resp.error().text(), "Get \"" + url + "\": server response has more than 256 header fields");
}

TEST(HttpTls, PeersAreVerifiedAgainstTheTrustedRoots) {
  auto env = testkit::proxyEnvironment();
  testkit::TestAuthority authority;
  testkit::TestAuthority stranger({}, testkit::Naming::SubjectAltName, testkit::Signer::Stranger);
  fakes::TlsServer server(authority, [](const fakes::RecordedRequest& r) { return Reply{.body = "over tls " + r.path}; });
  const std::string url = server.origin() + "/x";
  const std::string byName = "https://localhost:" + std::to_string(server.port()) + "/x";
  struct Case {
    const char* name;
    std::string caFile;
    std::optional<std::string> certFile;  // SSL_CERT_FILE
    std::string url;
    std::string wantError;  // empty: answered
  };
  const Case cases[] = {
      {"only the named roots", authority.caPath(), std::nullopt, url, ""},
      {"the environment's roots", "", authority.caPath(), url, ""},
      {"another authority", stranger.caPath(), authority.caPath(), url,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"the system's roots", "", std::nullopt, url,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"a name the certificate lacks", authority.caPath(), std::nullopt, byName,
       "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv certs({{"SSL_CERT_FILE", c.certFile}, {"SSL_CERT_DIR", std::nullopt}});
    Options opts;
    opts.caFile = c.caFile;
    auto resp = Client(opts).send(Context::background(), {.url = c.url});
    if (c.wantError.empty()) {
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->body, "over tls /x");
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().text(), "Get \"" + c.url + "\": " + c.wantError);
    }
  }
}

TEST(HttpTls, BytesPastAnAnswerNeverAnswerTheNextRequest) {
  auto env = testkit::proxyEnvironment();
  testkit::TestAuthority authority;
  int connections = 0;
  fakes::RawTlsServer server(authority, [&](fakes::RawTlsPeer& peer) {
    if (++connections == 1 && !peer.readRequestHead().empty()) {
      // The head in one record, then the body with a forged answer behind
      // it in the next: the client reads the body and leaves the rest
      // inside the TLS layer, not on the socket.
      peer.sendRecord("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      peer.sendRecord("firstHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
    }
    while (!peer.readRequestHead().empty()) peer.sendRecord("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhonest");
  });
  Options opts;
  opts.caFile = authority.caPath();
  Client client(opts);
  auto first = client.send(Context::background(), {.url = server.origin() + "/a"});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->body, "first");
  auto second = client.send(Context::background(), {.url = server.origin() + "/b"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->body, "honest");
}

TEST(HttpTls, ABodyIsWholeOnlyWhenItsFramingSaysSo) {
  auto env = testkit::proxyEnvironment();
  testkit::TestAuthority authority;
  struct Case {
    const char* name;
    std::string answer;
    bool closeNotify;       // the server ends with close_notify, else only closes the socket
    std::string wantError;  // empty: the body "whole"
  };
  const Case cases[] = {
      {"until the close, ended by close_notify", "HTTP/1.1 200 OK\r\n\r\nwhole", true, ""},
      // Anyone on the path can end the TCP stream; only the peer can say
      // the TLS stream ended.
      {"until the close, cut", "HTTP/1.1 200 OK\r\n\r\nwho", false, "unexpected EOF"},
      {"by its length, cut", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwho", false, "unexpected EOF"},
      {"by chunks, cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nwho\r\n", false, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::RawTlsServer server(authority, [&](fakes::RawTlsPeer& peer) {
      if (peer.readRequestHead().empty()) return;
      peer.sendRecord(c.answer);
      if (c.closeNotify) peer.closeNotify();
    });
    Options opts;
    opts.caFile = authority.caPath();
    const std::string url = server.origin() + "/x";
    auto resp = Client(opts).send(Context::background(), {.url = url});
    if (c.wantError.empty()) {
      if (!resp) {
        ADD_FAILURE() << resp.error().text();
        continue;
      }
      EXPECT_EQ(resp->body, "whole");
    } else {
      if (resp) {
        ADD_FAILURE() << "answered " << resp->body;
        continue;
      }
      EXPECT_EQ(resp.error().text(), "Get \"" + url + "\": " + c.wantError);
    }
  }
}

TEST(HttpTls, ANameThatCannotBeCheckedIsNeverTrusted) {
  // The name up to the NUL is certified; the whole name is not, and a check
  // of the part would pass for it. URLs cannot carry such a name to the
  // stream, so the stream is driven as the dialer drives it.
  testkit::TestAuthority authority({"localhost"});
  fakes::TlsServer server(authority, [](const fakes::RecordedRequest&) { return Reply{.body = "answered"}; });
  struct Case {
    const char* name;
    std::string host;
    std::string wantError;  // empty: the handshake succeeds
  };
  const Case cases[] = {
      {"the certified name", "localhost", ""},
      {"a name cut by a NUL", "localhost\0.elsewhere.test"s,
       "tls: cannot check the certificate for the name \"localhost\\x00.elsewhere.test\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::fcntl(fd.get(), F_SETFL, O_NONBLOCK), 0);
    // The waiter keeps a reference to its context: it must outlive it.
    const Context ctx = Context::background();
    base::http::internal::Waiter w(ctx, base::Clock::time_point::max());
    auto stream = base::http::internal::TlsStream::open(w, fd.get(), c.host, {.caFile = authority.caPath()});
    if (c.wantError.empty()) {
      EXPECT_TRUE(stream) << stream.error().text();
    } else {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().text(), c.wantError);
    }
  }
}

TEST(HttpTls, APeerThatHangsUpMidUploadFailsWithTheSocketsError) {
  auto env = testkit::proxyEnvironment();
  testkit::TestAuthority authority;
  fakes::RawTlsServer server(authority, [](fakes::RawTlsPeer& peer) {
    (void)peer.readRequestHead();
    ::shutdown(peer.fd(), SHUT_RDWR);
  });
  Options opts;
  opts.caFile = authority.caPath();
  // Larger than the socket buffers: the writes go on after the peer left.
  auto resp = Client(opts).send(Context::background(),
                                {.method = "PUT", .url = server.origin() + "/a", .body = std::string(8 << 20, 'x')});
  ASSERT_FALSE(resp);
  const std::string text = resp.error().text();
  EXPECT_TRUE(text.ends_with(": write: broken pipe") || text.ends_with(": write: connection reset by peer")) << text;
}

TEST(HttpWire, AnAnswerBeforeTheWholeRequestIsTheAnswer) {
  // The server refuses the upload from its head, answers and closes with
  // the body unread, so the rest of the upload fails to go out.
  const std::string early = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!";
  auto answerEarly = [&](int client) {
    (void)fakes::readRequestHead(client);
    fakes::sendAll(client, early);
  };
  struct Case {
    const char* name;
    bool tls;
    bool streamed;  // from a body source, else the request's body
  };
  const Case cases[] = {
      {"a body", false, false},
      {"a streamed body", false, true},
      {"a body over TLS", true, false},
  };
  // Larger than the socket buffers on both sides.
  const std::string body(16 << 20, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = testkit::proxyEnvironment();
    testkit::TestAuthority authority;
    std::optional<fakes::OneConnectionServer> plain;
    std::optional<fakes::RawTlsServer> tls;
    std::string url;
    if (c.tls) {
      tls.emplace(authority, [&](fakes::RawTlsPeer& peer) {
        (void)peer.readRequestHead();
        peer.sendRecord(early);
      });
      url = tls->origin() + "/upload";
    } else {
      plain.emplace(answerEarly);
      url = plain->url() + "/upload";
    }
    base::http::Request req{.method = "PUT", .url = url};
    std::size_t offset = 0;
    if (c.streamed) {
      req.bodySourceSize = static_cast<std::int64_t>(body.size());
      req.bodySource = [&](char* out, std::size_t size) {
        const std::size_t n = std::min(size, body.size() - offset);
        std::memcpy(out, body.data() + offset, n);
        offset += n;
        return static_cast<std::ptrdiff_t>(n);
      };
    } else {
      req.body = body;
    }
    Options opts;
    opts.caFile = authority.caPath();
    auto resp = Client(opts).send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 413);
    EXPECT_EQ(resp->body, "too big!");
  }
}

TEST(HttpProxy, NoProxyCoversNamesDomainsAndRanges) {
  struct Case {
    const char* list;
    const char* host;
    bool want;
    const char* port = "80";
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {" * ", "10.0.0.1", true},
      {"example.com,*", "anything.example", false},  // "*" only as the whole value
      {"example.com", "example.com", true},
      {"example.com", "API.Example.com", true},
      {"example.com", "api.example.com.", true},
      {".example.com", "api.example.com", true},
      {"example.com.", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"a.test, b.test", "b.test", true},
      {"a.test	b.test", "b.test", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"[::1]", "::1", true},
      {"::1", "::1", true},
      {"fd00::/8", "fd12::1", true},
      {"[fd00::]/8", "fd12::1", true},
      {"10.0.0.0/8", "10.example", false},
      {"", "example.com", false},
      // Suffixes are for names: an address is matched as an address.
      {"1", "10.0.0.1", false},
      {".0.0.1", "10.0.0.1", false},
      {"0.1", "10.0.0.1", false},
      {"10.0.0.1", "10.0.0.1.example", false},
      // An IPv4 entry also covers the address's mapped IPv6 form.
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.0/8", "::ffff:11.0.0.1", false},
      {"10.0.0.0/8", "fd00::10.0.0.1", false},
      // A port, when given, must be the request's.
      {"example.com:8080", "example.com", true, "8080"},
      {"example.com:8080", "example.com", false, "80"},
      {"10.0.0.1:8080", "10.0.0.1", true, "8080"},
      {"10.0.0.1:8080", "10.0.0.1", false, "443"},
      {"[::1]:8080", "::1", true, "8080"},
      {"[::1]:8080", "::1", false, "80"},
      // An entry the host parser refuses covers nothing.
      {"0177.0.0.1", "127.0.0.1", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/8", "012.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::http::internal::noProxyCovers(c.list, c.host, c.port), c.want)
        << c.list << " / " << c.host << ":" << c.port;
  }
}

// A stand-in proxy for plain http: it keeps the request head it got.
struct RecordingProxy {
  std::string head;
  fakes::OneConnectionServer server{[this](int client) {
    head = fakes::readRequestHead(client);
    fakes::sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  }};
};

TEST(HttpProxy, PlainHttpGoesToTheProxyTheEnvironmentNames) {
  RecordingProxy proxy;
  // Only a host that is not loopback may be proxied; the proxy answers for
  // it. Sent direct, the request reaches nothing of ours.
  const std::string url = "http://api.example.test:8080/x?q=1";
  const std::string proxyUrl = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.server.port());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    base::http::Proxy policy;
    bool proxied;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxyUrl}}, base::http::Proxy::Environment, true},
      {"upper-case HTTP_PROXY is not read", {{"HTTP_PROXY", proxyUrl}}, base::http::Proxy::Environment, false},
      {"no_proxy names the host",
       {{"http_proxy", proxyUrl}, {"NO_PROXY", "api.example.test"}},
       base::http::Proxy::Environment,
       false},
      {"a client that takes none", {{"http_proxy", proxyUrl}}, base::http::Proxy::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = testkit::proxyEnvironment(c.env);
    Options opts;
    opts.proxy = c.policy;
    opts.connectTimeout = 200ms;
    opts.timeout = 5s;
    auto resp = Client(opts).send(Context::background(), {.url = url});
    if (c.proxied) {
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->body, "proxied");
    } else if (resp) {
      EXPECT_NE(resp->body, "proxied");  // whatever the network put there
    }
  }
  proxy.server.wait();
  // Absolute form, and the proxy's own credentials for the proxy alone.
  EXPECT_EQ(proxy.head, "GET " + url +
                            " HTTP/1.1\r\nHost: api.example.test:8080\r\nProxy-Authorization: Basic "
                            "dXNlcjpwQHNz\r\n\r\n");
}

TEST(HttpProxy, HttpsTunnelsThroughTheProxyToTheNamedHost) {
  testkit::TestAuthority authority({"api.example.test"});
  fakes::TlsServer server(authority, [](const fakes::RecordedRequest&) { return Reply{.body = "tunnelled"}; });
  fakes::ConnectProxy proxy(server.port());
  auto env = testkit::proxyEnvironment({{"HTTPS_PROXY", proxy.url()}});
  Options opts;
  opts.caFile = authority.caPath();
  auto resp = Client(opts).send(Context::background(), {.url = "https://api.example.test/v1"});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "tunnelled");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"api.example.test:443"});
}

TEST(HttpTls, NamesMatchWholeWildcardLabelsOnly) {
  // A certificate for "*.wild.test" and one for "f*.part.test", reached by
  // name through a tunnel that lands on the loopback fake.
  struct Case {
    const char* certName;
    const char* host;
    std::string wantError;  // empty: answered
  };
  const Case cases[] = {
      {"*.wild.test", "api.wild.test", ""},
      {"*.wild.test", "a.b.wild.test", "tls: failed to verify certificate: hostname mismatch"},
      {"f*.part.test", "foo.part.test", "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    testkit::TestAuthority authority({c.certName});
    fakes::TlsServer server(authority, [](const fakes::RecordedRequest&) { return Reply{.body = "named"}; });
    fakes::ConnectProxy proxy(server.port());
    auto env = testkit::proxyEnvironment({{"HTTPS_PROXY", proxy.url()}});
    Options opts;
    opts.caFile = authority.caPath();
    const std::string url = std::string("https://") + c.host + "/v1";
    auto resp = Client(opts).send(Context::background(), {.url = url});
    if (c.wantError.empty()) {
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->body, "named");
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().text(), "Get \"" + url + "\": " + c.wantError);
    }
  }
}

TEST(HttpProxy, ATunnelsAnswerMayEndItsLinesInBareLineFeeds) {
  testkit::TestAuthority authority({"api.example.test"});
  fakes::TlsServer server(authority, [](const fakes::RecordedRequest&) { return Reply{.body = "tunnelled"}; });
  fakes::ConnectProxy proxy(server.port(), "HTTP/1.1 200 Connection established\nVia: fake\n\n");
  auto env = testkit::proxyEnvironment({{"HTTPS_PROXY", proxy.url()}});
  Options opts;
  opts.caFile = authority.caPath();
  opts.connectTimeout = 10s;
  auto resp = Client(opts).send(Context::background(), {.url = "https://api.example.test/v1"});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "tunnelled");
}

TEST(HttpProxy, ARefusingProxysWordsReachTheErrorQuoted) {
  // An escape sequence in the proxy's status line must not reach a terminal
  // that shows the error.
  fakes::OneConnectionServer proxy([](int client) {
    (void)fakes::readRequestHead(client);
    fakes::sendAll(client, "HTTP/1.1 407 \x1b[2JGo away\r\n\r\n");
  });
  auto env = testkit::proxyEnvironment({{"HTTPS_PROXY", proxy.url()}});
  auto resp = Client().send(Context::background(), {.url = "https://api.example.test/v1"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(),
            "Get \"https://api.example.test/v1\": proxyconnect: the proxy answered \"407 \\x1b[2JGo away\"");
}

TEST(HttpProxy, AProxyOfAnotherSchemeIsRefused) {
  auto env = testkit::proxyEnvironment({{"ALL_PROXY", "socks5://127.0.0.1:1080"}});
  auto resp = Client().send(Context::background(), {.url = "http://198.51.100.1:9/x"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "Get \"http://198.51.100.1:9/x\": proxy scheme \"socks5\" is not supported");
}

TEST(HttpProxy, AProxyWhosePasswordEndsItsAuthorityIsRefusedWithoutQuotingIt) {
  for (const char* value : {"http://user:pa/ss@127.0.0.1:3128", "user:pa?ss@127.0.0.1:3128", "http://s3^cr3t/x@p:1"}) {
    SCOPED_TRACE(value);
    auto env = testkit::proxyEnvironment({{"http_proxy", value}});
    auto resp = Client().send(Context::background(), {.url = "http://198.51.100.1:9/x"});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(),
              "Get \"http://198.51.100.1:9/x\": proxy: invalid URL: no host and port before a "
              "later '@': percent-encode '/', '?' and '#' in user information");
  }
}

TEST(HttpRedirect, CredentialsStayWithTheirOrigin) {
  auto env = testkit::proxyEnvironment();
  fakes::HttpServer first, other;
  first.on("POST", "/same", Reply::redirect(307, "/landing"));
  first.on("POST", "/landing", Reply{.body = "same origin"});
  first.on("POST", "/away", Reply::redirect(303, other.url("/landing")));
  other.on("GET", "/landing", Reply{.body = "other origin"});
  Options opts;
  opts.redirects = base::http::Redirects::Follow;
  Client client(opts);
  const base::http::Headers headers{{"X-Api-Key", "key-123"}, {"Cookie", "c=1"}, {"X-Trace", "t"}};
  auto same = client.send(Context::background(), {.method = "POST", .url = first.url("/same"), .headers = headers,
                                                  .body = "payload", .bearerToken = "tok"});
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->body, "same origin");
  const auto kept = first.requests().back();
  EXPECT_EQ(kept.body, "payload");  // 307 sends the body again
  EXPECT_EQ(kept.header("Authorization"), "Bearer tok");
  EXPECT_EQ(kept.header("X-Api-Key"), "key-123");

  auto away = client.send(Context::background(), {.method = "POST", .url = first.url("/away"), .headers = headers,
                                                   .body = "payload", .bearerToken = "tok"});
  ASSERT_TRUE(away) << away.error().text();
  EXPECT_EQ(away->body, "other origin");
  const auto there = other.requests().back();
  EXPECT_EQ(there.method, "GET");  // 303
  EXPECT_EQ(there.body, "");
  for (const char* name : {"Authorization", "X-Api-Key", "Cookie"}) EXPECT_FALSE(there.hasHeader(name)) << name;
  EXPECT_EQ(there.header("X-Trace"), "t");
}

TEST(HttpRedirect, HttpsOnlyRefusesADowngrade) {
  auto env = testkit::proxyEnvironment();
  fakes::HttpServer plain;
  plain.on("GET", "/x", Reply{.body = "plain"});
  testkit::TestAuthority authority;
  const std::string target = plain.url("/x");
  fakes::TlsServer server(authority, [&](const fakes::RecordedRequest&) { return Reply::redirect(302, target); });
  Options opts;
  opts.caFile = authority.caPath();
  opts.redirects = base::http::Redirects::Follow;
  opts.httpsRedirectsOnly = true;
  auto resp = Client(opts).send(Context::background(), {.url = server.origin() + "/start"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(),
            "Get \"" + server.origin() + "/start\": redirect to \"" + target + "\" refused: only https is allowed");
  EXPECT_EQ(plain.requestCount(), 0u);
}

}  // namespace
