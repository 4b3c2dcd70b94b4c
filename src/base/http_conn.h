// One HTTP connection: a TCP or Unix socket, with TLS over it for https,
// through an http proxy when the environment names one. Every wait is
// bounded by the Context, the exchange's timeout and, while connecting, the
// connect timeout, and a cancel wakes it at once.
#pragma once

#include <sys/poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_url.h"
#include "base/result.h"

namespace base::http::internal {

// The client's own timeout, matched by isTimeout().
const Error& clientTimedOut();
// A transfer that moved no byte for the stall bound.
const Error& transferStalled();

enum class Phase { Connect, Headers, Body };

// The waits of one exchange. A cancel of the Context wakes any wait.
class Waiter {
 public:
  Waiter(const Context& ctx, Clock::time_point exchangeDeadline);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Until fd has one of events; an error when the Context ends or a bound
  // passes, which names the phase (and, while connecting, the address).
  Result<> wait(int fd, short events);
  // The error that ends the exchange now, if any.
  std::optional<Error> expired() const;

  void connecting(Clock::time_point connectDeadline, std::string target);
  void awaitingHeaders() { phase_ = Phase::Headers; }
  void readingBody() { phase_ = Phase::Body; }
  // From now on, a wait fails once no byte moved for bound (zero: never).
  void watchStalls(std::chrono::nanoseconds bound);
  // Bytes went out or came in.
  void moved() { lastMove_ = Clock::now(); }
  const Context& context() const { return ctx_; }
  // The earliest bound on the current wait.
  Clock::time_point deadline() const;

 private:
  Error timeoutError() const;

  const Context& ctx_;
  Clock::time_point exchangeDeadline_;
  Clock::time_point connectDeadline_ = Clock::time_point::max();
  std::chrono::nanoseconds stallBound_{0};
  Clock::time_point lastMove_{};
  std::string dialTarget_;
  Phase phase_ = Phase::Connect;
  int wakeFd_ = -1;
  std::optional<Context::Registration> registration_;
};

class TlsStream;

struct TlsSettings {
  std::string caFile;  // only these roots; empty: the system's (SSL_CERT_FILE/DIR)
  bool tls12 = false;  // refuse anything older than TLS 1.2
};

// Where and how to connect; the pool key tells connections apart.
struct DialPlan {
  Url target;
  std::optional<Url> proxy;
  std::string unixSocket;
  TlsSettings tls;
  std::chrono::nanoseconds connectTimeout{0};  // zero: only the other bounds
  std::string key() const;
};

class Conn {
 public:
  Conn(int fd, std::string key);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads what is buffered, else waits for more: 0 bytes means the peer
  // closed. Errors are the read's (or TLS's) own.
  Result<size_t> read(Waiter& w, char* out, size_t size);
  Result<> writeAll(Waiter& w, std::string_view data);

  // Reads more into pending(); 0 bytes means the peer closed.
  Result<size_t> fill(Waiter& w);
  // Bytes read ahead of what the parser consumed.
  std::string& pending() { return pending_; }
  // An idle connection the peer has not closed nor written to.
  bool idleAndOpen();
  // Bytes handed to the socket (or TLS) since the connection was made.
  std::uint64_t written() const { return written_; }
  // The last read that saw the peer's end found it cut: a TLS stream closed
  // without close_notify, which anyone on the path can forge.
  bool cutShort() const;

  const std::string& key() const { return key_; }
  bool viaProxyWithoutTunnel = false;  // absolute-form request lines
  Clock::time_point idleSince{};

 private:
  friend Result<std::unique_ptr<Conn>> dial(Waiter&, const DialPlan&);
  // From the socket (or TLS over it), past pending().
  Result<size_t> receive(Waiter& w, char* out, size_t size);
  int fd_;
  std::string key_;
  std::string pending_;
  std::uint64_t written_ = 0;
  std::unique_ptr<TlsStream> tls_;
};

// Connects as the plan says; TLS is verified against the URL's host, without
// the trailing dot of a fully qualified name, against subjectAltName only.
Result<std::unique_ptr<Conn>> dial(Waiter& w, const DialPlan& plan);

// "Basic <base64 of user:password>" from a URL's userinfo.
std::string basicAuthorization(std::string_view userinfo);

}  // namespace base::http::internal
