// The client's connections under a hostile or broken network: a kept
// connection the server drops, a name whose first address never answers,
// transfers that stop moving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http.h"
#include "base/http_conn.h"
#include "fakes/one_connection_server.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using base::Context;
using base::http::Client;
using base::http::Options;

// Reads one request (head and Content-Length body) from fd, past what
// buffer already holds; its method, or "" when the stream ended first.
std::string readRequest(int fd, std::string& buffer) {
  auto more = [&] {
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return "";
  }
  const std::string head = buffer.substr(0, end + 4);
  std::size_t length = 0;
  if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
  while (buffer.size() < head.size() + length) {
    if (!more()) return "";
  }
  buffer.erase(0, head.size() + length);
  return head.substr(0, head.find(' '));
}

// Answers every request on every connection, except that it closes its
// first connection, unanswered, once the second request on it arrived: a
// server dropping a kept connection just as the client reuses it.
struct DroppingServer {
  std::mutex mu;
  std::vector<std::string> received;  // the methods, in order
  int port = 0;
  base::UniqueFd listener = fakes::listenOnLoopback(port, 8, "dropping server");
  std::thread thread{[this] {
    for (int connection = 0;; ++connection) {
      base::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      std::string buffer;
      for (int request = 0;; ++request) {
        const std::string method = readRequest(client.get(), buffer);
        if (method.empty()) break;
        {
          std::lock_guard lock(mu);
          received.push_back(method);
        }
        if (connection == 0 && request == 1) break;
        const std::string body = method == "HEAD" ? "" : "ok";
        if (!fakes::sendAll(client.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + body)) break;
      }
    }
  }};

  ~DroppingServer() {
    ::shutdown(listener.get(), SHUT_RDWR);
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/x"; }
  std::vector<std::string> methods() {
    std::lock_guard lock(mu);
    return received;
  }
};

TEST(HttpConnection, AKeptConnectionThatBreaksIsRetriedOnlyWhenSafe) {
  auto env = testkit::proxyEnvironment();
  struct Case {
    const char* name;
    std::string method;
    base::http::Headers headers;
    bool wantRetried;  // else the second call fails, retryable
  };
  const Case cases[] = {
      {"Post", "POST", {}, false},
      {"Patch", "PATCH", {}, false},
      {"Get", "GET", {}, true},
      {"Head", "HEAD", {}, true},
      {"Post with an idempotency key", "POST", {{"Idempotency-Key", "k1"}}, true},
      {"Post with the older idempotency key", "POST", {{"X-Idempotency-Key", "k1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DroppingServer server;
    Client client;
    const base::http::Request request{.method = c.method, .url = server.url(), .headers = c.headers, .body = "once"};
    auto first = client.send(Context::background(), request);
    ASSERT_TRUE(first) << first.error().text();
    auto second = client.send(Context::background(), request);
    if (c.wantRetried) {
      if (!second) {
        ADD_FAILURE() << second.error().text();
        continue;
      }
      EXPECT_EQ(second->status, 200);
      EXPECT_EQ(server.methods(), std::vector<std::string>(3, c.method));
    } else {
      if (second) {
        ADD_FAILURE() << "answered " << second->status << ", " << server.methods().size() << " requests received";
        continue;
      }
      EXPECT_EQ(second.error().text(),
                std::string(c.name) + " \"" + server.url() +
                    "\": net/http: HTTP/1.x transport connection broken: http: server closed idle connection");
      EXPECT_EQ(server.methods(), std::vector<std::string>(2, c.method));
    }
  }
}

// A listener whose accept queue is full: the kernel drops every further
// SYN, as a black-holed address does.
struct BlackHole {
  base::UniqueFd listener;
  base::UniqueFd filler;
};

// Listens at `at`, whose free port it fills in.
std::optional<BlackHole> blackHole(sockaddr_in& at) {
  BlackHole hole{base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
  socklen_t length = sizeof at;
  if (::bind(hole.listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(hole.listener.get(), 0) != 0 ||
      ::getsockname(hole.listener.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    return std::nullopt;
  }
  // One connection, never accepted, fills a queue of length zero.
  hole.filler = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(hole.filler.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return std::nullopt;
  return hole;
}

TEST(HttpConnection, AnAddressThatNeverAnswersLeavesTheNextItsTurn) {
  auto env = testkit::proxyEnvironment();
  testkit::TempDir dir;
  const std::string hosts = dir.join("hosts");
  testkit::writeFile(hosts, "127.0.0.2 two.test\n127.0.0.3 two.test\n");
  // The name resolves through a hosts file of our own, in a mount namespace
  // of the thread making the call (a thread it starts shares it).
  std::promise<std::string> outcome;
  std::thread caller([&] {
    if (::unshare(CLONE_FS | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      outcome.set_value("skip: no mount namespace: " + std::string(std::strerror(errno)));
      return;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo("two.test", "80", &hints, &list) != 0 || list == nullptr || list->ai_next == nullptr) {
      outcome.set_value("two.test does not resolve to two addresses");
      return;
    }
    // Whichever address the resolver gives first never answers.
    sockaddr_in first = *reinterpret_cast<sockaddr_in*>(list->ai_addr);
    sockaddr_in second = *reinterpret_cast<sockaddr_in*>(list->ai_next->ai_addr);
    ::freeaddrinfo(list);
    first.sin_port = 0;
    auto hole = blackHole(first);
    if (!hole) {
      outcome.set_value("cannot make the black hole");
      return;
    }
    second.sin_port = first.sin_port;
    base::UniqueFd live(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(live.get(), reinterpret_cast<const sockaddr*>(&second), sizeof second) != 0 ||
        ::listen(live.get(), 4) != 0) {
      outcome.set_value("cannot listen on the second address");
      return;
    }
    std::thread answer([&] {
      base::UniqueFd client(::accept4(live.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      (void)fakes::readRequestHead(client.get());
      fakes::sendAll(client.get(), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nanswerd");
    });
    Options opts;
    opts.connectTimeout = 4s;  // each address gets half
    auto resp = Client(opts).send(Context::background(),
                                  {.url = "http://two.test:" + std::to_string(ntohs(first.sin_port)) + "/x"});
    ::shutdown(live.get(), SHUT_RDWR);
    answer.join();
    outcome.set_value(resp ? resp->body : resp.error().text());
  });
  const std::string got = outcome.get_future().get();
  caller.join();
  if (got.starts_with("skip: ")) GTEST_SKIP() << got;
  EXPECT_EQ(got, "answerd");
}

// Holds a connection open, unanswered, until released.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  ~Gate() {
    try {
      open.set_value();
    } catch (const std::future_error&) {
    }
  }
};

TEST(HttpConnection, ATransferThatMovesNothingFailsAsRetryable) {
  auto env = testkit::proxyEnvironment();
  struct Case {
    const char* name;
    std::string method;
    std::int64_t uploadSize;  // streamed from a source; 0: none
    std::string answer;       // sent at once after the head; then the server holds
    std::string wantError;    // empty: answered "ok"
  };
  const Case cases[] = {
      {"a download that stops", "GET", 0, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "net/http: transfer stalled: no byte moved for 300ms"},
      // Far more than the socket buffers hold: the server reads none of it.
      {"an upload that stops", "PUT", 1LL << 32, "", "net/http: transfer stalled: no byte moved for 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    fakes::OneConnectionServer server([&](int client) {
      (void)fakes::readRequestHead(client);
      if (!c.answer.empty()) fakes::sendAll(client, c.answer);
      gate.opened.wait();
    });
    Options opts;
    opts.stallTimeout = 300ms;
    opts.maxRequestBody = static_cast<std::size_t>(c.uploadSize) + 1;
    base::http::Request request{.method = c.method, .url = server.url() + "/x"};
    if (c.uploadSize > 0) {
      request.bodySource = [](char* out, std::size_t size) {
        std::memset(out, 'u', size);
        return static_cast<std::ptrdiff_t>(size);
      };
      request.bodySourceSize = c.uploadSize;
    }
    // Only a backstop: the stall bound ends the exchange long before.
    const auto backstop = Context::withDeadline(Context::background(), base::Clock::now() + 30s);
    auto resp = Client(opts).send(backstop, request);
    gate.open.set_value();
    if (resp) {
      ADD_FAILURE() << "answered " << resp->status;
      continue;
    }
    EXPECT_TRUE(base::is(resp.error(), base::http::internal::transferStalled())) << resp.error().text();
    EXPECT_TRUE(resp.error().text().ends_with(c.wantError)) << resp.error().text();
  }
}

TEST(HttpConnection, AServerSlowToAnswerIsNoStall) {
  auto env = testkit::proxyEnvironment();
  fakes::OneConnectionServer server([](int client) {
    (void)fakes::readRequestHead(client);
    // Thinking longer than the stall bound before the head is no stall.
    std::this_thread::sleep_for(900ms);
    fakes::sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Options opts;
  opts.stallTimeout = 300ms;
  auto resp = Client(opts).send(Context::background(), {.url = server.url() + "/x"});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "ok");
}

}  // namespace
