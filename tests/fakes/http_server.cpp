/*
 * Gives scripted answers on loopback TCP, and on a Unix socket by relaying its bytes to the same
 * port. A request is recorded and waiters are woken, then pick() chooses the reply and
 * writeReply() turns it into an httplib response, after any delay or stall. One mutex guards the
 * script, the record and the stopping flag; one condition variable serves both waitForRequests()
 * and the answers held until shutdown. The destructor must set stopping before it joins, or
 * stalled handlers would keep it waiting.
 */
#include "fakes/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "fakes/listen_thread.h"
#include "fakes/one_connection_server.h"

namespace fakes {

namespace {

// Carries the bytes of each Unix-socket connection to the TCP listener, so
// both transports reach the same handlers (httplib serves TCP only).
class UnixRelay {
 public:
  UnixRelay(const std::string& path, int tcpPort) : path_(path), tcpPort_(tcpPort) {
    // Equal length is refused too, as one byte must stay for the terminating NUL. copy() below
    // writes none; the zeroed addr supplies it.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) throw std::runtime_error("socket path too long");
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    ::unlink(path.c_str());
    // bind() fails on a path that already exists, hence the unlink before it. The destructor does
    // not run when a constructor throws, so the descriptors are closed here.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0) {
      closeAll();
      throw std::runtime_error("cannot listen on " + path);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~UnixRelay() {
    char byte = 0;
    // The pipe is never drained: every loop keeps seeing it readable.
    (void)!::write(wake_[1], &byte, 1);
    // The acceptor goes first: until it has ended it may still append to conns_, which the next
    // loop walks.
    acceptor_.join();
    for (auto& t : conns_) t.join();
    closeAll();
    ::unlink(path_.c_str());
  }

 private:
  void closeAll() {
    for (int fd : {listenFd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // After EINTR both revents are still zero, so the loop simply polls again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Checked before the listener, so a client that is waiting at shutdown is not accepted any
      // more.
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      conns_.emplace_back([this, client] { pump(client); });
    }
  }

  int connectUpstream() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(tcpPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Relays both directions on one thread: what is read from ends[i] goes to ends[1 - i]. End of
  // input or an error on either side ends the whole connection. If the upstream connect failed,
  // open[1] starts false and the client is closed at once.
  void pump(int client) {
    int upstream = connectUpstream();
    bool open[2] = {true, upstream >= 0};
    int ends[2] = {client, upstream};
    char buf[16384];
    while (open[0] && open[1]) {
      pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
      if (fds[2].revents) break;
      for (int i = 0; i < 2; ++i) {
        // Any event counts, not just POLLIN: a hang-up or an error then shows up as read()
        // returning 0 or -1.
        if (!fds[i].revents) continue;
        ssize_t n = ::read(ends[i], buf, sizeof buf);
        // The test of n comes first, so a negative count is never cast to a size.
        if (n <= 0 || !sendAll(ends[1 - i], std::string_view(buf, static_cast<size_t>(n)))) open[i] = false;
      }
    }
    ::close(client);
    if (upstream >= 0) ::close(upstream);
  }

  std::string path_;
  int tcpPort_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor thread only, until it is joined
};

}  // namespace

RecordedRequest RecordedRequest::from(const httplib::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  // The raw path, as sent: tests assert how clients escape it.
  rec.path = req.target.substr(0, req.target.find('?'));
  // A target of "/a%20b?x=1" gives path "/a%20b" and query "x=1"; without a '?' the query stays
  // empty.
  if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  rec.headers.assign(req.headers.begin(), req.headers.end());
  rec.body = req.body;
  rec.remotePort = req.remote_port;
  return rec;
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::equalFoldASCII(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return base::equalFoldASCII(h.first, name); });
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "application/json";
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct HttpServer::State {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::unique_ptr<UnixRelay> relay;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::map<std::string, Handler> standing;
  std::map<std::string, std::deque<Reply>> queued;

  static std::string key(const std::string& method, const std::string& path) { return method + " " + path; }

  // REQUIRES: mu held.
  std::optional<Reply> takeQueued(const std::string& k) {
    auto it = queued.find(k);
    // A used-up queue stays in the map, so an empty deque counts as nothing queued.
    if (it == queued.end() || it->second.empty()) return std::nullopt;
    Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }

  Reply pick(const RecordedRequest& rec) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      // Ordered from the exact key to the widest. All four are tried for queued replies before any
      // standing one, so a one-shot for "* *" beats a standing reply for "GET /x".
      const std::string keys[] = {key(rec.method, rec.path), key("*", rec.path), key(rec.method, "*"), key("*", "*")};
      for (const std::string& k : keys) {
        if (auto r = takeQueued(k)) return *r;
      }
      for (const std::string& k : keys) {
        if (auto it = standing.find(k); it != standing.end()) {
          handler = it->second;
          break;
        }
      }
    }
    // Called on a copy and without the lock, so a handler may itself use on(), once() or
    // requests(); under the lock that would deadlock.
    if (handler) return handler(rec);
    Reply notFound;
    notFound.status = 404;
    notFound.body = "404 page not found\n";
    return notFound;
  }

  // Waits until the server stops, or for d when given; true when stopping.
  bool waitForStop(std::optional<std::chrono::milliseconds> d = std::nullopt) {
    std::unique_lock lock(mu);
    // New requests notify the same condition variable, so the predicate keeps them from cutting a
    // delay short. False means that the full time passed.
    if (d) return cv.wait_for(lock, *d, [this] { return stopping; });
    cv.wait(lock, [this] { return stopping; });
    return true;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = RecordedRequest::from(req);
    {
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    // Comes before the reply is chosen, so waitForRequests() can return while this answer is still
    // delayed or stalled.
    cv.notify_all();
    Reply reply = pick(rec);
    if (reply.delay.count() > 0 && waitForStop(reply.delay)) return;
    if (reply.stall == Stall::BeforeHeaders) {
      waitForStop();
      return;
    }
    writeReply(reply, res, [this] { waitForStop(); });
  }
};

void writeReply(const Reply& reply, httplib::Response& res, std::function<void()> waitForStop) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
  if (reply.stall == Stall::InBody) {
    // httplib calls the provider repeatedly, after writeReply() has returned. The flag is
    // therefore shared state, and the body is captured by copy, not through reply.
    auto sent = std::make_shared<bool>(false);
    res.set_chunked_content_provider(reply.contentType, [waitForStop = std::move(waitForStop), sent, body = reply.body](
                                                            size_t, httplib::DataSink& sink) {
      if (!*sent) {
        *sent = true;
        return sink.write(body.data(), body.size());
      }
      // The second call blocks here; returning false then makes httplib give up the response
      // without its closing chunk.
      waitForStop();
      return false;
    });
  } else if (reply.chunked) {
    auto body = std::make_shared<const std::string>(reply.body);
    res.set_chunked_content_provider(reply.contentType, [body, repeat = reply.repeat](size_t, httplib::DataSink& sink) {
      // Body "ab" with repeat 3 arrives as "ababab". A zero-length chunk would mean the end of the
      // answer, so an empty body writes nothing and goes straight to done().
      for (size_t i = 0; i < repeat && !body->empty(); ++i) {
        if (!sink.write(body->data(), body->size())) return false;
      }
      sink.done();
      return true;
    });
  } else {
    res.set_content(reply.body, reply.contentType.c_str());
  }
}

HttpServer::HttpServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  // Without it small answers sit out the client's delayed ACK (40ms each).
  s.server.set_tcp_nodelay(true);
  // Like a Go server: a kept-alive connection is not closed after a few requests.
  s.server.set_keep_alive_max_count(100000);
  // Nor does a client that reads a large answer slowly, on a loaded machine,
  // find the connection closed after five seconds.
  s.server.set_write_timeout(std::chrono::seconds(60));
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.server.Put(".*", handler);
  s.server.Patch(".*", handler);
  s.server.Delete(".*", handler);
  s.server.Options(".*", handler);
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("fake http server: cannot bind 127.0.0.1");
  s.thread = startListening(s.server);
}

HttpServer::~HttpServer() {
  State& s = *state_;
  {
    // Set under the mutex, so a waiter cannot test the flag, miss the notification and then sleep
    // on.
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  // The relay's connections lead to this server's port, so it is shut down while the server still
  // runs.
  s.relay.reset();
  s.server.stop();
  s.thread.join();
}

int HttpServer::port() const { return state_->port; }

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void HttpServer::listenUnix(const std::string& path) {
  state_->relay = std::make_unique<UnixRelay>(path, state_->port);
}

void HttpServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void HttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mu);
  // Scripting the same method and path again replaces the earlier answer, whereas once() adds to a
  // queue.
  state_->standing[State::key(method, path)] = std::move(handler);
}

void HttpServer::once(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->queued[State::key(method, path)].push_back(std::move(reply));
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::size_t HttpServer::requestCount() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

bool HttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Counts from the server's start, not from this call: with 3 requests recorded, n = 4 waits for
  // one more.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

}  // namespace fakes
