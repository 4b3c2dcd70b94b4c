/*
 * Opens the connection an HTTP exchange runs on and moves bytes over it without a wait that
 * ignores its bounds. dial() picks the socket (Unix, proxy or target), then adds a CONNECT tunnel
 * and TLS as the plan needs, and returns a Conn that owns the descriptor. Sockets are
 * non-blocking: an operation is tried first, and when the kernel has nothing to give,
 * Waiter::wait() polls until the socket is ready or a bound ends the exchange. One Waiter carries
 * the phase and deadlines through dialing, writing and reading, and the Context it refers to must
 * outlive it.
 */
#include "base/http_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/http_tls.h"
#include "base/http_url.h"
#include "base/http_wire.h"
#include "base/oserror.h"
#include "base/secrets.h"
#include "base/strings.h"

namespace base::http::internal {

// A function-local static is built on the first call, so code that runs during another file's
// static initialization can use it too.
const Error& clientTimedOut() {
  static const Error e("Client.Timeout exceeded");
  return e;
}

const Error& transferStalled() {
  static const Error e("transfer stalled");
  return e;
}

// ---- Waiter ----

Waiter::Waiter(const Context& ctx, Clock::time_point exchangeDeadline)
    : ctx_(ctx), exchangeDeadline_(exchangeDeadline) {
  // Cancelling writes to this eventfd, which wait() polls beside the socket. Its counter is never
  // read back, so once written it stays readable and later waits wake as well. The callback
  // captures the descriptor by value and not the Waiter.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ >= 0) {
    const int fd = wakeFd_;
    registration_.emplace(ctx_.onCancel([fd] {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }));
  }
}

Waiter::~Waiter() {
  registration_.reset();  // no callback may write to a closed descriptor
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Called several times in one dial, as the address and its bound change. Because it clears the
// stall bound, watchStalls() has to come after dialing to have an effect.
void Waiter::connecting(Clock::time_point connectDeadline, std::string target) {
  phase_ = Phase::Connect;
  connectDeadline_ = connectDeadline;
  dialTarget_ = std::move(target);
  stallBound_ = {};  // connecting has its own bound
}

void Waiter::watchStalls(std::chrono::nanoseconds bound) {
  stallBound_ = bound;
  // Restarts the clock: measured from the default epoch value or from an old transfer, the bound
  // would have passed already.
  lastMove_ = Clock::now();
}

// Must cover the same bounds as expired(). One missing here would let wait() sleep past it, and
// one missing there would make wait() spin with a zero timeout.
Clock::time_point Waiter::deadline() const {
  Clock::time_point d = exchangeDeadline_;
  if (phase_ == Phase::Connect) d = std::min(d, connectDeadline_);
  if (stallBound_.count() > 0) d = std::min(d, lastMove_ + stallBound_);
  if (auto c = ctx_.deadline()) d = std::min(d, *c);
  return d;
}

// Both forms wrap clientTimedOut(), so callers can match the cause whatever the text says. Only
// the Connect phase names the address, as set by the last connecting().
Error Waiter::timeoutError() const {
  switch (phase_) {
    case Phase::Connect:
      return Error::wrap("dial " + dialTarget_ + ": i/o timeout", {clientTimedOut()});
    case Phase::Headers:
      return Error::wrap(deadlineExceeded().text() + " (Client.Timeout exceeded while awaiting headers)",
                         {clientTimedOut()});
    case Phase::Body:
      break;
  }
  return Error::wrap(deadlineExceeded().text() + " (Client.Timeout or context cancellation while reading body)",
                     {clientTimedOut()});
}

std::optional<Error> Waiter::expired() const {
  // The Context comes first, so a cancel is reported as such even when a timeout has passed as
  // well.
  if (auto err = ctx_.err()) return err;
  const auto now = Clock::now();
  if (now >= exchangeDeadline_ || (phase_ == Phase::Connect && now >= connectDeadline_)) return timeoutError();
  if (stallBound_.count() > 0 && now >= lastMove_ + stallBound_) {
    return Error::wrap("net/http: " + transferStalled().text() + ": no byte moved for " + formatDuration(stallBound_),
                       {transferStalled()});
  }
  return std::nullopt;
}

// Loops until the descriptor has an event or expired() gives an error. Each turn recomputes the
// time left, so signals and early wakes do not lengthen the wait.
Result<> Waiter::wait(int fd, short events) {
  for (;;) {
    if (auto err = expired()) return fail(*err);
    const auto d = deadline();
    int timeoutMs = -1;
    if (d != Clock::time_point::max()) {
      // Rounded up, since 0.4 ms cut to 0 would make poll() return at once and spin until the
      // bound. The clamp turns a bound that has just passed into 0 and splits long waits: 90 s
      // becomes a poll of 60 s and one of 30 s.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(d - Clock::now()).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd fds[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(syscallError("poll", errno));
    }
    if (n == 0) continue;  // a bound passed, or a capped wait ended: check again
    // Any event counts, including POLLERR and POLLHUP, which poll() reports unasked; the caller's
    // next socket call then gets the actual error. If the wake fires together with the socket, the
    // socket wins and the cancel is seen at the next check.
    if (fds[0].revents != 0) return {};
    // Only the wake: the Context was cancelled.
  }
}

// ---- Conn ----

Conn::Conn(int fd, std::string key) : fd_(fd), key_(std::move(key)) {}

Conn::~Conn() {
  // The TLS stream was opened over this descriptor, so it goes first, while the descriptor is
  // still open.
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> Conn::read(Waiter& w, char* out, size_t size) {
  // Buffered bytes are handed out before the socket is touched, which keeps the stream in order. A
  // small buffer takes only its share: with 100 bytes pending and a size of 30, 70 stay for the
  // next call.
  if (pending_.empty()) return receive(w, out, size);
  const size_t n = std::min(size, pending_.size());
  std::memcpy(out, pending_.data(), n);
  pending_.erase(0, n);
  return n;
}

Result<size_t> Conn::receive(Waiter& w, char* out, size_t size) {
  if (tls_) {
    // The TLS stream gets the Waiter too, as it does its own waiting.
    const size_t n = TRY(tls_->read(w, out, size));
    if (n > 0) w.moved();
    return n;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, out, size, 0);
    if (n > 0) w.moved();
    // Zero is the peer's orderly close and is passed on as such, without counting as movement for
    // the stall bound.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(syscallError("read", errno));
    TRY(w.wait(fd_, POLLIN));
  }
}

// Returns success only once all of data is taken. Short writes are normal: if send() takes 4096 of
// 10000 bytes, the loop goes on with the other 5904. After a failure, written() still counts what
// went out before it.
Result<> Conn::writeAll(Waiter& w, std::string_view data) {
  while (!data.empty()) {
    if (tls_) {
      const size_t n = TRY(tls_->write(w, data.data(), data.size()));
      data.remove_prefix(n);
      written_ += n;
      w.moved();
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
      if (n > 0) w.moved();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(syscallError("write", errno));
    TRY(w.wait(fd_, POLLOUT));
  }
  return {};
}

Result<size_t> Conn::fill(Waiter& w) {
  char buf[16384];
  // Goes to receive() and not read(), which would hand back the bytes already in pending_ and
  // append them again at the end.
  const size_t n = TRY(receive(w, buf, sizeof buf));
  pending_.append(buf, n);
  return n;
}

bool Conn::idleAndOpen() {
  // Bytes past the last answer, whether read ahead by us or held by libssl
  // (where polling the socket cannot see them), belong to no request.
  if (!pending_.empty() || (tls_ && tls_->buffered())) return false;
  // A zero timeout only asks for the present state. Data, a close or a socket error makes poll()
  // return 1 and a failed poll -1, so only 0 means the connection is still quiet and open.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool Conn::cutShort() const { return tls_ && tls_->cutShort(); }

// ---- dialing ----

namespace {

std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  port = ntohs(in4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// Owns a getaddrinfo() result, so every return from dialTcp() frees it.
struct AddrList {
  addrinfo* list = nullptr;
  ~AddrList() {
    if (list) freeaddrinfo(list);
  }
};

// A name lookup that the Context and the bounds can abandon: it runs on a
// thread of its own, which frees its answer when nobody waits any more.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* list = nullptr;
};

Result<> resolve(Waiter& w, const std::string& host, const std::string& port, AddrList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A literal address is parsed here without any name service, so it needs no thread. Only a
  // failure of this step leads to the lookup below.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &out.list) == 0) return {};
  out.list = nullptr;
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread may outlive this call, so it captures copies of the strings and a share of the
    // Lookup, and nothing by reference.
    std::thread([lookup, host, port] {
      addrinfo h{};
      h.ai_family = AF_UNSPEC;
      h.ai_socktype = SOCK_STREAM;
      h.ai_flags = AI_NUMERICSERV;
      addrinfo* list = nullptr;
      const int rc = getaddrinfo(host.c_str(), port.c_str(), &h, &list);
      std::lock_guard lock(lookup->mu);
      // Both flags are read and set under the mutex, so the list has one owner: the thread frees
      // it if the waiter has left, otherwise it passes to the waiter.
      if (lookup->abandoned) {
        if (list) freeaddrinfo(list);
        return;
      }
      lookup->rc = rc;
      lookup->list = list;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(errorf("dial tcp: lookup %s: %s", host, e.what()));
  }
  // Registered before the mutex is taken, because the callback locks it too. Locking there keeps a
  // cancel from slipping in between the expired() check and the start of the wait. Declared before
  // the lock, it is also destroyed after the mutex is released.
  auto wake = w.context().onCancel([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    if (auto err = w.expired()) {
      lookup->abandoned = true;
      return fail(*err);
    }
    // Capped, so the exchange's own bounds are seen too.
    lookup->cv.wait_for(lock, w.context().remaining(std::chrono::milliseconds(100)));
  }
  if (lookup->rc != 0) {
    if (lookup->rc == EAI_NONAME || lookup->rc == EAI_NODATA || lookup->rc == EAI_FAIL) {
      return fail(errorf("dial tcp: lookup %s: no such host", host));
    }
    return fail(errorf("dial tcp: lookup %s: %s", host, toLowerASCII(gai_strerror(lookup->rc))));
  }
  out.list = lookup->list;
  return {};
}

// Waits out a non-blocking connect; the errno of its failure, or 0.
Result<int> finishConnect(Waiter& w, int fd) {
  TRY(w.wait(fd, POLLOUT));
  int err = 0;
  socklen_t len = sizeof err;
  // Writable only means that the attempt is over. SO_ERROR tells how it went, with 0 for connected
  // and otherwise an errno such as ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// On success the caller owns the descriptor; each failure after socket() closes it here.
Result<int> connectSocket(Waiter& w, const sockaddr* addr, socklen_t len, const std::string& target) {
  // Non-blocking, so that connect, send and recv return EINPROGRESS or EAGAIN and the waiting is
  // left to the Waiter.
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errorf("dial %s: %w", target, syscallError("socket", errno)));
  int rc = ::connect(fd, addr, len);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EAGAIN) {
    auto finished = finishConnect(w, fd);
    if (!finished) {
      ::close(fd);
      return fail(finished.error());
    }
    err = *finished;
  }
  if (err != 0) {
    ::close(fd);
    return fail(errorf("dial %s: %w", target, syscallError("connect", err)));
  }
  // TCP_NODELAY stops small writes from being held back until earlier ones are acknowledged. Unix
  // sockets have no TCP options.
  if (addr->sa_family != AF_UNIX) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// The least an address gets of the connect bound when more follow it (or
// all that is left, when less is): a slow but live peer still answers.
constexpr std::chrono::seconds kMinAddressShare{2};

// When the attempt on one of `left` addresses must give up: the time that
// is left, shared evenly, so that one address that never answers leaves
// the others their turn.
Clock::time_point addressDeadline(Clock::time_point bound, std::size_t left) {
  // Without a bound there is nothing to share out, and the last address gets all that is left.
  if (bound == Clock::time_point::max() || left <= 1) return bound;
  const auto now = Clock::now();
  if (bound <= now) return bound;
  const Clock::duration remaining = bound - now;
  // With 30 s left and three addresses, the first gets 10 s. With 4 s and four addresses, the even
  // share of 1 s is raised to 2 s, so later addresses may get no turn. With 1 s left, the floor is
  // cut to that 1 s.
  Clock::duration share = remaining / static_cast<Clock::rep>(left);
  if (share < kMinAddressShare) share = std::min<Clock::duration>(kMinAddressShare, remaining);
  return now + share;
}

// Tries the addresses in the resolver's order, one at a time, and returns the first that connects.
Result<int> dialTcp(Waiter& w, const std::string& host, const std::string& port, Clock::time_point connectDeadline) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  w.connecting(connectDeadline, "tcp " + shown);
  AddrList addrs;
  // The resolver's hosts file may not know "localhost." although it names
  // this host as "localhost" does.
  TRY(resolve(w, host == "localhost." ? std::string("localhost") : host, port, addrs));
  std::size_t left = 0;
  for (addrinfo* ai = addrs.list; ai != nullptr; ai = ai->ai_next) ++left;
  std::optional<Error> last;
  for (addrinfo* ai = addrs.list; ai != nullptr; ai = ai->ai_next, --left) {
    const std::string target = "tcp " + addressText(ai->ai_addr);
    w.connecting(connectDeadline, target);
    // The argument is evaluated while the whole connect bound is in force, and deadline() also
    // counts the exchange and the Context. With 10 s to connect but 6 s left for the exchange, the
    // first of two addresses gets 3 s.
    w.connecting(addressDeadline(w.deadline(), left), target);
    auto fd = connectSocket(w, ai->ai_addr, ai->ai_addrlen, target);
    // The rest of the connection (a tunnel, TLS) has the whole bound again.
    w.connecting(connectDeadline, target);
    if (fd) return *fd;
    last = fd.error();
    // The whole bound is back in force here, so an address that merely used up its share does not
    // end the loop; a cancel or a spent overall bound does.
    if (w.expired()) break;
  }
  // The end of the exchange outranks the last address's own error, which is reported only while
  // time remains.
  if (auto err = w.expired()) return fail(*err);
  if (last) return fail(*last);
  return fail(errorf("dial tcp: lookup %s: no such host", host));
}

Result<int> dialUnix(Waiter& w, const std::string& path, Clock::time_point connectDeadline) {
  const std::string target = "unix " + path;
  w.connecting(connectDeadline, target);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Checked before the copy, and with >= so that a terminating zero remains from the zeroed
  // struct: where sun_path holds 108 bytes, as on Linux, the longest path is 107.
  if (path.size() >= sizeof addr.sun_path) {
    return fail(errorf("dial %s: %w", target, syscallError("connect", ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return connectSocket(w, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, target);
}

// A CONNECT through the proxy, answered 2xx: the connection is then the
// target's. The proxy's answer carries no body we read.
Result<> openTunnel(Waiter& w, Conn& conn, const DialPlan& plan) {
  std::string head = "CONNECT " + plan.target.authority() + " HTTP/1.1\r\nHost: " + plan.target.authority() + "\r\n";
  if (!plan.proxy->userinfo.empty()) head += "Proxy-Authorization: " + basicAuthorization(plan.proxy->userinfo) + "\r\n";
  head += "\r\n";
  // Runs before TLS is set, so the CONNECT goes out in plain text. Its bytes count in written(),
  // which is therefore above zero before the first request on a tunnel.
  TRY(conn.writeAll(w, head));
  // Its lines may end in bare LFs, as an answer's head may.
  std::string answer;
  char buf[4096];
  std::size_t end = std::string::npos;
  std::size_t searched = 0;
  while ((end = headEnd(answer, searched)) == std::string::npos) {
    // Checked only while the head is incomplete, so a proxy that never ends its head cannot grow
    // the buffer without limit.
    if (answer.size() > 64 * 1024) return fail(Error("proxyconnect: answer too large"));
    // The blank line may be split between two reads, so the next search steps back two bytes:
    // after 100 bytes it starts at 98 and still sees a "\n\r" whose last "\n" is yet to come.
    searched = answer.size() > 2 ? answer.size() - 2 : 0;
    const size_t n = TRY(conn.read(w, buf, sizeof buf));
    if (n == 0) return fail(Error("proxyconnect: unexpected EOF"));
    answer.append(buf, n);
  }
  std::string statusLine = answer.substr(0, answer.find('\n'));
  if (statusLine.ends_with('\r')) statusLine.pop_back();
  // In "HTTP/1.1 200" the space is at index 8 and the code at 9 to 11, which makes 12 characters
  // the least; a reason phrase is optional.
  const bool wellFormed = statusLine.starts_with("HTTP/1.") && statusLine.size() >= 12 && statusLine[8] == ' ' &&
                          std::all_of(statusLine.begin() + 9, statusLine.begin() + 12,
                                      [](char c) { return c >= '0' && c <= '9'; });
  if (!wellFormed) return fail(Error("proxyconnect: malformed answer"));
  if (statusLine[9] != '2') {
    // Quoted and cut: the proxy's words may carry control bytes or go on.
    return fail(errorf("proxyconnect: the proxy answered %q", statusLine.substr(9, 64)));
  }
  // A read may have taken bytes beyond the head. They go back into the connection, where read()
  // finds them first.
  conn.pending() = answer.substr(end);
  return {};
}

}  // namespace

// Each setting that changes what the connection is goes into the key, so plans that differ only in
// proxy login or CA file get different keys. The TLS settings count for https alone, and the host
// is lower-cased because names ignore case.
std::string DialPlan::key() const {
  std::string k = target.scheme + "\n" + toLowerASCII(target.host) + "\n" + target.port + "\n" + unixSocket;
  if (proxy) k += "\nproxy " + proxy->host + ":" + proxy->port + " " + proxy->userinfo;
  if (target.scheme == "https") k += "\n" + tls.caFile + (tls.tls12 ? "\n1.2" : "");
  return k;
}

Result<std::unique_ptr<Conn>> dial(Waiter& w, const DialPlan& plan) {
  // Fixed once, before the lookup, so that the lookup, connect, tunnel and TLS handshake share one
  // bound and do not each start a new one.
  const auto connectDeadline =
      plan.connectTimeout.count() > 0 ? Clock::now() + plan.connectTimeout : Clock::time_point::max();
  // Nothing is dialed for https when TLS cannot be spoken.
  if (plan.target.scheme == "https") TRY(loadTlsLibrary());
  int fd = -1;
  if (!plan.unixSocket.empty()) {
    fd = TRY(dialUnix(w, plan.unixSocket, connectDeadline));
  } else if (plan.proxy) {
    auto dialed = dialTcp(w, plan.proxy->host, plan.proxy->port, connectDeadline);
    if (!dialed) {
      // A cancelled Context is reported as it is. Other failures are marked as the proxy's, with
      // the cause wrapped so that it can still be matched.
      if (w.context().err()) return fail(dialed.error());
      return fail(Error::wrap("proxyconnect " + dialed.error().text(), {dialed.error()}));
    }
    fd = *dialed;
  } else {
    fd = TRY(dialTcp(w, plan.target.host, plan.target.port, connectDeadline));
  }
  // From here the Conn owns the descriptor, and a failed tunnel or handshake closes it on return.
  auto conn = std::make_unique<Conn>(fd, plan.key());
  // Plain http needs no tunnel: the proxy reads the request itself, and the flag asks for
  // absolute-form request lines.
  if (plan.proxy && plan.target.scheme != "https") {
    conn->viaProxyWithoutTunnel = true;
    return conn;
  }
  if (plan.proxy) TRY(openTunnel(w, *conn, plan));
  if (plan.target.scheme == "https") {
    // Bytes the proxy sent past its answer would be read as the server's.
    if (!conn->pending().empty()) return fail(Error("proxyconnect: unexpected data after the answer"));
    // "host.test." is dialled as written but certified, and named in the
    // handshake, as "host.test".
    std::string_view name = plan.target.host;
    if (name.ends_with('.')) name.remove_suffix(1);
    conn->tls_ = TRY(TlsStream::open(w, fd, std::string(name), plan.tls));
  }
  return conn;
}

std::string basicAuthorization(std::string_view userinfo) {
  // Split before decoding, so that an encoded colon in the password is not taken for the
  // separator: "bob:a%3Ab" becomes "bob:a:b". Without a colon the password is empty, and "bob"
  // becomes "bob:".
  const auto colon = userinfo.find(':');
  std::string plain = percentDecode(userinfo.substr(0, colon)) + ":" +
                      (colon == std::string_view::npos ? "" : percentDecode(userinfo.substr(colon + 1)));
  std::string out = "Basic " + encodeBase64(plain);
  // The clear-text login is wiped as soon as it is encoded, since freeing a string does not erase
  // its bytes.
  secrets::wipe(plain);
  return out;
}

}  // namespace base::http::internal
