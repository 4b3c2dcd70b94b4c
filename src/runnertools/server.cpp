#include "runnertools/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <system_error>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "base/json_record.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/saturating.h"

namespace runnertools {

using Clock = base::Clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kReadBufferBytes = 4096;
constexpr auto kSandboxDefaultBudget = 360s;
constexpr auto kSandboxMaxTimeout = 900s;
constexpr auto kSandboxBudgetSlack = 60s;

// The lenient views of the arguments that set a call's budget.
struct CommandIDArgument {
  std::string CommandID;
  static constexpr std::string_view kName = "CommandIDArgument";
  static constexpr auto kFields = std::make_tuple(base::json::field("command_id", &CommandIDArgument::CommandID));
};

struct SandboxTimeoutArgument {
  int64_t TimeoutS = 0;
  static constexpr std::string_view kName = "SandboxTimeoutArgument";
  static constexpr auto kFields = std::make_tuple(base::json::field("timeout_s", &SandboxTimeoutArgument::TimeoutS));
};

template <class T>
T lenientArguments(const base::json::Value& arguments) {
  if (!arguments.is_object()) return {};
  auto decoded = base::json::fromValue<T>(arguments, base::json::Strictness::Lenient);
  return decoded ? std::move(*decoded) : T{};
}

// The earlier of t0 + d and the context's deadline.
Clock::time_point boundedDeadline(const base::Context& ctx, Clock::time_point t0, std::chrono::nanoseconds d) {
  auto deadline = base::saturatingAdd(t0, d);
  if (auto ctxDeadline = ctx.deadline(); ctxDeadline && *ctxDeadline < deadline) deadline = *ctxDeadline;
  return deadline;
}

// Whole milliseconds to the deadline for poll, at most a minute.
int pollTimeoutMillis(Clock::time_point deadline, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

enum class ReadEnd { Line, Closed, Waiting, Failed };

// Reads what the non-blocking connection has, up to limit bytes in all,
// stopping after the first line feed; bytes that arrive after it are
// dropped.
ReadEnd readRequestBytes(int fd, size_t limit, std::string& line) {
  char buffer[kReadBufferBytes];
  while (line.size() < limit) {
    const size_t want = std::min(sizeof buffer, limit - line.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadEnd::Waiting;
    if (n < 0) return ReadEnd::Failed;
    if (n == 0) return ReadEnd::Closed;
    const auto* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(n)));
    if (end != nullptr) {
      line.append(buffer, static_cast<size_t>(end - buffer) + 1);
      return ReadEnd::Line;
    }
    line.append(buffer, static_cast<size_t>(n));
  }
  return ReadEnd::Line;
}

// Writes what the non-blocking connection takes now. Returns false once
// the write failed for good (the client's loss); bytes keeps the rest.
bool writeSome(int fd, std::string& bytes, size_t& written) {
  while (written < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

bool acceptPaused(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// A failure of one waiting client, not of the listener.
bool acceptSkipped(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM || err == EAGAIN ||
         err == EWOULDBLOCK;
}

// The parent of a socket: made private when missing, else it must already be
// a private directory (narrowing a directory the server did not make could
// lock others out of a shared one).
base::Result<> preparePrivateParent(const std::string& parent) {
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::fail(base::pathError("lstat", parent, errno));
    TRY(base::makePrivateDir(parent));
    if (::chmod(parent.c_str(), 0700) != 0) return base::fail(base::pathError("chmod", parent, errno));
    return {};
  }
  // Private means ours as well: a directory of another account at the name
  // could swap the socket.
  auto dir = base::openOwnDirectory(AT_FDCWD, parent);
  if (!dir || ::fstat(dir->get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::fail("local tool socket directory is not private");
  }
  return {};
}

// Only our socket is removed: an entry that replaced it is someone else's.
void removeSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

base::Result<base::UniqueFd> listenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return base::fail(base::pathError("bind", path, ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(base::syscallError("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::fail(base::pathError("bind", path, errno));
  }
  // Private before anyone can connect: a client that got through sees 0600.
  if (::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::fail(base::pathError("chmod", path, err));
  }
  // The thread that accepts also serves the held connections: never block.
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::fail(base::pathError("fcntl", path, err));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::fail(base::pathError("listen", path, err));
  }
  return fd;
}

// A connection the polling thread reads a request from or writes an
// answer to.
struct Held {
  base::UniqueFd fd;
  Clock::time_point accepted;
  Clock::time_point deadline;
  std::string bytes;  // the request read so far, or the answer
  size_t written = 0;
  bool answering = false;
};

// A complete request line waiting for a thread.
struct Call {
  base::UniqueFd fd;
  Clock::time_point accepted;
  std::string line;
};

// The serving threads of one listener, a leader/followers pool: the one
// leader polls the listener and the held connections; when a request line
// is complete it hands the lead to an idle thread (one wake-up) and runs
// the call itself, so a call costs no hand-over to another thread. Calls
// beyond the free threads queue and wait.
class Pool {
 public:
  using Answer = std::function<Server::Answer(Clock::time_point accepted, std::string_view line)>;

  // REQUIRES: listener is non-blocking.
  Pool(const base::Context& ctx, int listener, base::UniqueFd kick, std::string path, size_t maxRequestBytes,
       int64_t maxResponseBytes, Answer answer)
      : ctx_(ctx),
        listener_(listener),
        kick_(std::move(kick)),
        path_(std::move(path)),
        maxRequestBytes_(maxRequestBytes),
        maxResponseBytes_(maxResponseBytes),
        answer_(std::move(answer)) {}

  // Serves on the calling thread and the ones it starts until ctx ends or
  // the listener fails; then removes the socket, lets queued calls finish
  // and joins every thread. Returns the listener's failure.
  std::optional<base::Error> run() {
    auto kickOnCancel = ctx_.onCancel([this] { kick(); });
    work();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
    return failure_;
  }

  // Wakes the leader's poll.
  void kick() const {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(kick_.get(), &one, sizeof one);
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    bool leader = false;  // this thread holds the lead
    while (true) {
      if (!leader) {
        ++idle_;
        waitForTurn(lock);
        --idle_;
        if (!calls_.empty()) {
          Call call = std::move(calls_.front());
          calls_.pop_front();
          lock.unlock();
          runCall(std::move(call));
          lock.lock();
          continue;
        }
        if (ended_) return;
        leading_ = true;
      }
      lock.unlock();
      std::vector<Call> ready;
      const bool serving = lead(ready);
      lock.lock();
      leader = false;
      inCalls_ += ready.size();
      if (!serving) {
        leading_ = false;
        for (auto& call : ready) calls_.push_back(std::move(call));
        ended_ = true;
        changed_.notify_all();
        continue;
      }
      if (ready.empty()) {
        leader = true;
        continue;
      }
      // Another thread leads before this one runs a call, however short:
      // a lead kept through the call would leave every other client of the
      // session waiting for it.
      leading_ = false;
      for (auto& call : ready) calls_.push_back(std::move(call));
      handOver();
    }
  }

  // Waits until there is a call to run, serving ended or nobody leads.
  // REQUIRES: lock holds mu_.
  void waitForTurn(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !calls_.empty() || ended_ || !leading_; });
  }

  // REQUIRES: mu_ held.
  bool startThread() {
    if (threads_.size() + 1 >= kMaxCallThreads) return false;
    try {
      threads_.emplace_back([this] { work(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Makes sure a thread takes the lead while this one runs a call: an idle
  // one, or a new one while the pool has room. A failed start leaves it to
  // the next thread that finishes (accepting pauses meanwhile).
  // REQUIRES: mu_ held.
  void handOver() {
    const size_t wanted = calls_.size();  // this thread takes one call; one more thread leads
    for (size_t free = idle_; free < wanted && startThread(); ++free) {
    }
    if (wanted == 1) {
      changed_.notify_one();
    } else {
      changed_.notify_all();
    }
  }

  void runCall(Call call) {
    auto answer = answer_(call.accepted, call.line);
    size_t written = 0;
    const bool open = writeSome(call.fd.get(), answer.line, written) && written < answer.line.size();
    std::lock_guard lock(mu_);
    --inCalls_;
    if (open && !ended_) {
      returned_.push_back(Held{std::move(call.fd), call.accepted, answer.writeDeadline, std::move(answer.line),
                               written, true});
    }
    if (open || full_) kick();
  }

  // One round of the leader: polls, then reads, answers, times out and
  // accepts what is ready. Complete requests go to ready. Returns false
  // once serving has ended.
  bool lead(std::vector<Call>& ready) {
    bool accepting = false;
    {
      std::lock_guard lock(mu_);
      for (auto& held : returned_) held_.push_back(std::move(held));
      returned_.clear();
      full_ = held_.size() + inCalls_ >= kMaxServedConnections;
      accepting = !full_ || !held_.empty();
    }
    auto now = Clock::now();
    accepting = accepting && now >= pausedUntil_;
    std::vector<pollfd> fds;
    fds.reserve(held_.size() + 2);
    fds.push_back({kick_.get(), POLLIN, 0});
    fds.push_back({accepting ? listener_ : -1, POLLIN, 0});
    // A deadline ends the context without a cancel callback, so the wait is
    // bounded by it too.
    auto wakeAt = now + ctx_.remaining(std::chrono::seconds(60));
    if (!accepting && pausedUntil_ > now) wakeAt = std::min(wakeAt, pausedUntil_);
    for (const auto& held : held_) {
      fds.push_back({held.fd.get(), static_cast<short>(held.answering ? POLLOUT : POLLIN), 0});
      wakeAt = std::min(wakeAt, held.deadline);
    }
    const int polled = ::poll(fds.data(), fds.size(), pollTimeoutMillis(wakeAt, now));
    if (polled < 0 && errno != EINTR) return endServing(base::syscallError("poll", errno));
    if (ctx_.done()) return endServing(std::nullopt);
    if (polled <= 0) fds.assign(fds.size(), pollfd{-1, 0, 0});
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(kick_.get(), &count, sizeof count);
    }
    now = Clock::now();
    serveHeld(fds, now, ready);
    if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return acceptWaiting(now, ready);
    return true;
  }

  // Reads, answers or ends each held connection; fds[2 + i] polled held_[i].
  void serveHeld(const std::vector<pollfd>& fds, Clock::time_point now, std::vector<Call>& ready) {
    size_t kept = 0;
    for (size_t i = 0; i < held_.size(); ++i) {
      Held& held = held_[i];
      const bool polledReady = (fds[2 + i].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) != 0;
      bool keep = true;
      if (polledReady) {
        keep = held.answering ? writeSome(held.fd.get(), held.bytes, held.written) && held.written < held.bytes.size()
                              : readMore(held, ready);
      }
      if (keep && now >= held.deadline) {
        if (!held.answering) refuse(held);
        keep = false;
      }
      if (keep && kept != i) held_[kept] = std::move(held);
      if (keep) ++kept;
    }
    held_.resize(kept);
  }

  // Returns whether the connection stays held for more bytes.
  bool readMore(Held& held, std::vector<Call>& ready) {
    switch (readRequestBytes(held.fd.get(), maxRequestBytes_ + 1, held.bytes)) {
      case ReadEnd::Waiting:
        return true;
      case ReadEnd::Failed:
        refuse(held);
        return false;
      case ReadEnd::Line:
      case ReadEnd::Closed:
        ready.push_back(Call{std::move(held.fd), held.accepted, std::move(held.bytes)});
        return false;
    }
    return false;
  }

  // Answers "request_unreadable" as far as the client takes it now.
  void refuse(Held& held) const {
    std::string line = encodeResponseLine(refusal(kRequestUnreadable), maxResponseBytes_);
    size_t written = 0;
    (void)writeSome(held.fd.get(), line, written);
  }

  bool acceptWaiting(Clock::time_point now, std::vector<Call>& ready) {
    for (size_t round = 0; round < kMaxServedConnections; ++round) {
      {
        std::lock_guard lock(mu_);
        if (held_.size() + inCalls_ + ready.size() >= kMaxServedConnections && !dropOldest(now)) return true;
      }
      base::UniqueFd fd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        if (acceptSkipped(err)) continue;
        if (acceptPaused(err)) {
          // The descriptors this server can give back are its own held ones.
          // The failure comes whether or not a client waits, so only one
          // held from before this round makes room.
          if ((err == EMFILE || err == ENFILE) && dropOldest(now)) continue;
          pausedUntil_ = now + kAcceptPause;
          return true;
        }
        return endServing(base::pathError("accept", path_, err));
      }
      Held held{std::move(fd), now, boundedDeadline(ctx_, now, kConnectionReadTimeout), {}, 0, false};
      if (readMore(held, ready)) held_.push_back(std::move(held));
      // One per round: the listener polls readable again while clients
      // wait, and a connection costs no failed accept.
      return true;
    }
    return true;
  }

  // Ends the longest-held connection outside a call (a request still being
  // read is refused) if it was accepted before `round`. Returns false when
  // there is none.
  bool dropOldest(Clock::time_point round) {
    const auto oldest = std::min_element(held_.begin(), held_.end(),
                                         [](const Held& a, const Held& b) { return a.accepted < b.accepted; });
    if (oldest == held_.end() || oldest->accepted >= round) return false;
    if (!oldest->answering) refuse(*oldest);
    held_.erase(oldest);
    return true;
  }

  // Ends serving: nothing more is accepted, the socket goes, connections
  // being read are refused and the ones being answered closed. Queued
  // calls still run, under the ended context.
  bool endServing(std::optional<base::Error> err) {
    if (err) failure_ = std::move(err);
    ::shutdown(listener_, SHUT_RDWR);
    removeSocket(path_);
    for (auto& held : held_) {
      if (!held.answering) refuse(held);
    }
    held_.clear();
    return false;
  }

  const base::Context& ctx_;
  const int listener_;
  const base::UniqueFd kick_;
  const std::string path_;
  const size_t maxRequestBytes_;
  const int64_t maxResponseBytes_;
  const Answer answer_;

  // The leader's alone (handed over under mu_).
  std::vector<Held> held_;
  Clock::time_point pausedUntil_;
  std::optional<base::Error> failure_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Call> calls_;     // complete requests no thread runs yet
  size_t inCalls_ = 0;         // connections queued or in a call
  std::vector<Held> returned_;  // answers a call could not finish writing
  size_t idle_ = 0;            // threads waiting in work()
  bool leading_ = false;       // a thread polls
  bool ended_ = false;
  bool full_ = false;  // the leader waits for a connection to end
  std::vector<std::thread> threads_;  // started by the pool; the caller's is not among them
};

}  // namespace

Server::Server(std::string_view authorization, std::shared_ptr<ToolHandler> handler)
    : authorization_(authorization), handler_(std::move(handler)), policy_(handler_->policy().normalized()) {}

Server::~Server() { destroy(); }

base::Result<std::shared_ptr<Server>> Server::create(std::string_view authorization,
                                                     std::shared_ptr<ToolHandler> handler) {
  if (authorization.size() < 32) return base::fail("local tool authorization must contain at least 32 bytes");
  if (!handler) return base::fail("local tool executor is required");
  return std::shared_ptr<Server>(new Server(authorization, std::move(handler)));
}

void Server::destroy() {
  std::lock_guard lock(mu_);
  ::explicit_bzero(authorization_.data(), authorization_.size());
  authorization_.clear();
  authorization_.shrink_to_fit();
  seen_.clear();
}

bool Server::authorized(std::string_view candidate) const {
  if (authorization_.empty() || candidate.size() != authorization_.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < candidate.size(); ++i) {
    difference |= static_cast<unsigned char>(candidate[i] ^ authorization_[i]);
  }
  return difference == 0;
}

std::chrono::nanoseconds Server::callBudget(const Request& request) const {
  if (request.ToolName == "sandbox.run") {
    const int64_t seconds = lenientArguments<SandboxTimeoutArgument>(request.Arguments).TimeoutS;
    if (seconds <= 0) return kSandboxDefaultBudget;
    // The agent's number: bounded before it becomes nanoseconds.
    return std::min<std::chrono::nanoseconds>(base::saturatingSeconds(seconds), kSandboxMaxTimeout) +
           kSandboxBudgetSlack;
  }
  const auto commandID = lenientArguments<CommandIDArgument>(request.Arguments).CommandID;
  return policy_.toolCallTimeout(request.ToolName, commandID);
}

std::optional<ResponseError> Server::admit(const Request& request) {
  if (!request.validate()) return kRequestInvalid.toResponseError();
  std::lock_guard lock(mu_);
  if (!authorized(request.Authorization)) return kAuthorizationRejected.toResponseError();
  // Consumed only now, after validation and the token check passed.
  if (!seen_.insert(request.RequestID).second) return kRequestReplayed.toResponseError();
  return std::nullopt;
}

std::expected<base::json::Value, ResponseError> Server::run(const base::Context& ctx, const Request& request) {
  const auto arguments = base::json::encode(request.Arguments);
  if (!arguments) return std::unexpected(kArgumentsInvalid.toResponseError());
  return handler_->execute(ctx, request.ToolName, *arguments);
}

Response Server::respond(const Request& request, Clock::time_point start,
                         std::expected<base::json::Value, ResponseError> outcome) {
  Response response;
  response.ProtocolVersion = std::string(kProtocolVersion);
  response.RequestID = request.RequestID;
  response.Audit.ToolName = request.ToolName;
  response.Audit.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (outcome) {
    response.Success = true;
    response.Audit.Success = true;
    response.Audit.ResultBytes = resultBytes(*outcome);
    response.Result = std::move(*outcome);
  } else {
    response.Error = std::move(outcome.error());
  }
  return response;
}

Response Server::handle(const base::Context& ctx, const Request& request) {
  const auto start = Clock::now();
  if (auto refused = admit(request)) return respond(request, start, std::unexpected(std::move(*refused)));
  return respond(request, start, run(ctx, request));
}

Server::Answer Server::answer(const base::Context& ctx, Clock::time_point accepted, std::string_view requestLine) {
  auto request = decodeRequestLine(requestLine, policy_.MaxRequestBytes);
  const auto refusedBy = boundedDeadline(ctx, accepted, kConnectionReadTimeout);
  if (!request) return {encodeResponseLine(request.error(), policy_.MaxResponseBytes), refusedBy};
  const auto start = Clock::now();
  // The call's budget comes from its arguments: read only for a request
  // that passed every check.
  if (auto refused = admit(*request)) {
    return {
        encodeResponseLine(respond(*request, start, std::unexpected(std::move(*refused))), policy_.MaxResponseBytes),
        refusedBy};
  }
  const auto toolDeadline = boundedDeadline(ctx, accepted, callBudget(*request));
  const auto call = base::Context::withDeadline(ctx, toolDeadline);
  const auto response = respond(*request, start, run(call, *request));
  call.cancel();
  return {encodeResponseLine(response, policy_.MaxResponseBytes), toolDeadline + kResponseWriteGrace};
}

base::Result<> Server::listenAndServeUnix(const base::Context& ctx, const std::string& path) {
  if (!base::filepath::isAbs(path)) return base::fail("local tool socket path must be absolute");
  TRY(preparePrivateParent(base::filepath::dir(path)));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return base::fail("local tool socket path already exists");
  if (errno != ENOENT) return base::fail(base::pathError("lstat", path, errno));
  base::UniqueFd kick(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!kick) return base::fail(base::syscallError("eventfd", errno));
  auto listener = TRY(listenUnix(path));

  auto self = shared_from_this();
  Pool pool(ctx, listener.get(), std::move(kick), path, static_cast<size_t>(policy_.MaxRequestBytes),
            policy_.MaxResponseBytes,
            [self, &ctx](Clock::time_point accepted, std::string_view line) { return self->answer(ctx, accepted, line); });
  const auto failure = pool.run();
  listener.reset();
  if (ctx.done() || !failure) return {};
  return base::fail(*failure);
}

}  // namespace runnertools
