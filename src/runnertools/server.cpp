#include "runnertools/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <thread>
#include <utility>

#include "base/json_record.h"
#include "base/oserror.h"
#include "base/path.h"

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
  auto deadline = t0 + d;
  if (auto ctxDeadline = ctx.deadline(); ctxDeadline && *ctxDeadline < deadline) deadline = *ctxDeadline;
  return deadline;
}

int pollTimeoutMillis(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

enum class ReadEnd { Line, Closed, Failed };

// Reads up to limit bytes, stopping after the first line feed; bytes that
// arrive after it are dropped. Fails on the deadline or when wakeFd becomes
// readable (the server is stopping).
ReadEnd readRequestLine(int fd, int wakeFd, Clock::time_point deadline, size_t limit, std::string& line) {
  char buffer[kReadBufferBytes];
  while (line.size() < limit) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int timeout = pollTimeoutMillis(deadline);
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return ReadEnd::Failed;
    if (ready == 0) {
      if (Clock::now() >= deadline) return ReadEnd::Failed;
      continue;
    }
    const size_t want = std::min(sizeof buffer, limit - line.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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

// Writes all of bytes before the deadline; failures are the client's loss.
void writeAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (Clock::now() >= deadline) return;
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, pollTimeoutMillis(deadline)) < 0 && errno != EINTR) return;
  }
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
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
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
  // Several threads wait on it; the ones that lose a connection must not block.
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

// The connection threads. Every idle thread waits on the listener itself,
// so a connection is served by the thread that accepts it (one wake-up, as
// in a plain socket server), and a thread that takes a connection first
// makes sure another one is listening. Threads are never capped (a command
// call may hold one for minutes while other calls go on) and all end when
// serving ends.
class Acceptors {
 public:
  using Serve = std::function<void(base::UniqueFd)>;
  // REQUIRES: listener is non-blocking.
  Acceptors(const base::Context& ctx, int listener, int wake, std::string path, Serve serve)
      : ctx_(ctx), listener_(listener), wake_(wake), path_(std::move(path)), serve_(std::move(serve)) {}

  // Accepts on the calling thread (and the threads it starts) until ctx
  // ends, the server wakes or accepting fails; then stops accepting,
  // removes the socket and joins every thread. Returns the accept failure.
  std::optional<base::Error> run() {
    {
      std::lock_guard lock(mu_);
      ++listening_;
    }
    acceptLoop();
    stop();
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void acceptLoop() {
    while (true) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // A deadline ends the context without a cancel callback, so the wait
      // is bounded by it too.
      const int timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(ctx_.remaining(std::chrono::seconds(60))).count());
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(base::syscallError("poll", errno));
      if (ctx_.done() || (fds[1].revents & POLLIN) != 0) return stop();
      if (stopped()) return;
      if (ready == 0) continue;
      base::UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        // Another thread took it, or the client left.
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (stopped()) return;
        return fail(base::pathError("accept", path_, errno));
      }
      {
        std::lock_guard lock(mu_);
        if (--listening_ == 0 && !stopping_) {
          ++listening_;
          threads_.emplace_back([this] { acceptLoop(); });
        }
      }
      serve_(std::move(connection));
      std::lock_guard lock(mu_);
      if (stopping_) return;
      ++listening_;
    }
  }

  bool stopped() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // Wakes every listening thread: a shut down listener polls readable and
  // accepts nothing more.
  void stop() {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    removeSocket(path_);
  }

  void fail(base::Error err) {
    {
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = std::move(err);
    }
    stop();
  }

  const base::Context& ctx_;
  const int listener_;
  const int wake_;
  const std::string path_;
  const Serve serve_;
  std::mutex mu_;
  size_t listening_ = 0;  // threads waiting for a connection
  bool stopping_ = false;
  std::optional<base::Error> failure_;
  std::list<std::thread> threads_;
};

}  // namespace

// A pipe that becomes readable, for good, once the serving context is
// cancelled: reads and the accept loop poll it beside their descriptor.
struct Server::Wake {
  base::UniqueFd readEnd;
  base::UniqueFd writeEnd;
  void signal() const {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(writeEnd.get(), &byte, 1);
  }
};

Server::Server(std::string_view authorization, std::shared_ptr<ToolHandler> handler)
    : authorization_(authorization), handler_(std::move(handler)), policy_(handler_->policy().normalized()) {}

Server::~Server() { destroy(); }

base::Result<std::shared_ptr<Server>> Server::create(std::string_view authorization,
                                                     std::shared_ptr<ToolHandler> handler) {
  if (authorization.size() < 32) return base::fail("local tool authorization must contain at least 32 bytes");
  if (!handler) return base::fail("local tool executor is required");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(base::syscallError("pipe2", errno));
  std::shared_ptr<Server> server(new Server(authorization, std::move(handler)));
  server->wake_ = std::make_shared<Wake>(Wake{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])});
  return server;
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
    return std::min<std::chrono::nanoseconds>(std::chrono::seconds(seconds), kSandboxMaxTimeout) + kSandboxBudgetSlack;
  }
  const auto commandID = lenientArguments<CommandIDArgument>(request.Arguments).CommandID;
  return policy_.toolCallTimeout(request.ToolName, commandID);
}

Response Server::handle(const base::Context& ctx, const Request& request) {
  const auto start = Clock::now();
  Response response;
  response.ProtocolVersion = std::string(kProtocolVersion);
  response.RequestID = request.RequestID;
  response.Audit.ToolName = request.ToolName;
  auto finish = [&](std::expected<base::json::Value, ResponseError> outcome) {
    response.Audit.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (outcome) {
      response.Success = true;
      response.Audit.Success = true;
      response.Audit.ResultBytes = resultBytes(*outcome);
      response.Result = std::move(*outcome);
    } else {
      response.Error = std::move(outcome.error());
    }
    return std::move(response);
  };

  if (!request.validate()) return finish(std::unexpected(kRequestInvalid.toResponseError()));
  {
    std::lock_guard lock(mu_);
    if (!authorized(request.Authorization)) {
      return finish(std::unexpected(kAuthorizationRejected.toResponseError()));
    }
    // Consumed only now, after validation and the token check passed.
    if (!seen_.insert(request.RequestID).second) return finish(std::unexpected(kRequestReplayed.toResponseError()));
  }
  const auto arguments = base::json::encode(request.Arguments);
  if (!arguments) return finish(std::unexpected(kArgumentsInvalid.toResponseError()));
  return finish(handler_->execute(ctx, request.ToolName, *arguments));
}

void Server::serveConnection(const base::Context& ctx, base::UniqueFd connection) {
  const auto accepted = Clock::now();
  const auto readDeadline = boundedDeadline(ctx, accepted, kConnectionReadTimeout);
  auto wakeOnCancel = ctx.onCancel([wake = wake_] { wake->signal(); });
  std::string line;
  const auto end = readRequestLine(connection.get(), wake_->readEnd.get(), readDeadline,
                                   static_cast<size_t>(policy_.MaxRequestBytes) + 1, line);
  if (end == ReadEnd::Failed) {
    writeAll(connection.get(), encodeResponseLine(refusal(kRequestUnreadable), policy_.MaxResponseBytes), readDeadline);
    return;
  }
  auto request = decodeRequestLine(line, policy_.MaxRequestBytes);
  if (!request) {
    writeAll(connection.get(), encodeResponseLine(request.error(), policy_.MaxResponseBytes), readDeadline);
    return;
  }
  const auto toolDeadline = boundedDeadline(ctx, accepted, callBudget(*request));
  const auto call = base::Context::withDeadline(ctx, toolDeadline);
  const auto response = handle(call, *request);
  call.cancel();
  writeAll(connection.get(), encodeResponseLine(response, policy_.MaxResponseBytes),
           toolDeadline + kResponseWriteGrace);
}

base::Result<> Server::listenAndServeUnix(const base::Context& ctx, const std::string& path) {
  if (!base::filepath::isAbs(path)) return base::fail("local tool socket path must be absolute");
  TRY(preparePrivateParent(base::filepath::dir(path)));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return base::fail("local tool socket path already exists");
  if (errno != ENOENT) return base::fail(base::pathError("lstat", path, errno));
  auto listener = TRY(listenUnix(path));
  auto wakeOnCancel = ctx.onCancel([wake = wake_] { wake->signal(); });

  // The threads hold the server, so a call that outlives a Close that gave
  // up waiting still finds it.
  Acceptors acceptors(
      ctx, listener.get(), wake_->readEnd.get(), path,
      [self = shared_from_this(), ctx](base::UniqueFd fd) { self->serveConnection(ctx, std::move(fd)); });
  const auto acceptFailure = acceptors.run();
  listener.reset();
  if (ctx.done() || !acceptFailure) return {};
  return base::fail(*acceptFailure);
}

}  // namespace runnertools
