#include "runnertools/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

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

// A connection of the pool. Between events it waits in the shared epoll
// set, armed for one event, and no thread holds it; a thread that takes its
// event holds it until it waits again or ends.
struct Connection {
  uint64_t id = 0;  // its key in the shared set's events
  base::UniqueFd fd;
  Clock::time_point accepted;
  Clock::time_point deadline;
  std::string bytes;  // the request read so far, or the answer
  size_t written = 0;
  bool answering = false;
  bool inSet = false;  // added to the shared set once
};

// The keys of the events; connections follow.
constexpr uint64_t kKickKey = 0;
constexpr uint64_t kListenerKey = 1;
constexpr uint64_t kTimerKey = 2;
constexpr uint64_t kSharedKey = 3;  // the shared set, as a member of a thread's own set
constexpr uint64_t kFirstConnectionKey = 4;

// The descriptors a pool waits on besides the listener.
struct PoolDescriptors {
  base::UniqueFd shared;  // epoll set of the connections, the timer and the kick
  base::UniqueFd kick;    // eventfd, written once serving ends
  base::UniqueFd timer;   // timerfd on the steady clock: the next deadline
};

// The serving threads of one listener. Each thread waits on a set of its
// own holding the shared set of the connections, the timer and the kick,
// and, for the first threads (at least one more than run calls; a set
// keeps it once added), the listener, exclusively. A waiting client wakes one thread only, the first idle one
// in the order they started, so a lone client's calls stay on one thread,
// whose wake-up stays cheap; that thread accepts, reads the request and runs
// the call itself. Connections that wait for more bytes or for room to
// write are armed in the shared set for one event at a time, which the
// first idle thread to look takes. Before a call the thread makes sure
// another stays out of calls and waits for clients (starting one while the
// pool has room), so a call never holds the session's other connections.
class Pool {
 public:
  using Answer = std::function<Server::Answer(Clock::time_point accepted, std::string_view line)>;

  // REQUIRES: listener is non-blocking.
  Pool(const base::Context& ctx, int listener, PoolDescriptors fds, std::string path, size_t maxRequestBytes,
       int64_t maxResponseBytes, Answer answer)
      : ctx_(ctx),
        listener_(listener),
        fds_(std::move(fds)),
        path_(std::move(path)),
        maxRequestBytes_(maxRequestBytes),
        maxResponseBytes_(maxResponseBytes),
        answer_(std::move(answer)) {}

  // Serves on the calling thread and the ones it starts until ctx ends or
  // the listener fails; then removes the socket, lets running calls finish
  // and joins every thread. Returns the failure that ended serving.
  std::optional<base::Error> run() {
    // The kick stays readable once written, so it wakes every thread.
    for (const auto& [fd, key, events] :
         {std::tuple<int, uint64_t, uint32_t>{fds_.kick.get(), kKickKey, EPOLLIN},
          std::tuple<int, uint64_t, uint32_t>{fds_.timer.get(), kTimerKey, EPOLLIN | EPOLLONESHOT}}) {
      epoll_event event{events, {.u64 = key}};
      if (::epoll_ctl(fds_.shared.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        endServing(base::syscallError("epoll_ctl", errno));
        return failure_;
      }
    }
    base::Result<int> own = -1;
    {
      std::lock_guard lock(mu_);
      listenerState_ = ListenerState::On;
      own = newThreadSet();
      // A deadline ends the context without a cancel callback.
      if (const auto deadline = ctx_.deadline()) wakeBy(*deadline);
    }
    if (!own) {
      endServing(own.error());
      return failure_;
    }
    auto kickOnCancel = ctx_.onCancel([this] { kick(); });
    work(*own);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
    return failure_;
  }

 private:
  enum class ListenerState {
    On,      // in every thread's set
    Full,    // out of the sets until a connection ends
    Paused,  // out of the sets until pausedUntil_ (descriptors or memory ran out)
    Ended,
  };

  // Wakes every waiting thread; the eventfd stays readable.
  void kick() const {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fds_.kick.get(), &one, sizeof one);
  }

  // The set a new thread waits on: the shared set, and the listener while
  // accepting. REQUIRES: mu_ held.
  base::Result<int> newThreadSet() {
    base::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
    if (!set) return base::fail(base::syscallError("epoll_create1", errno));
    epoll_event shared{EPOLLIN, {.u64 = kSharedKey}};
    if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, fds_.shared.get(), &shared) != 0) {
      return base::fail(base::syscallError("epoll_ctl", errno));
    }
    const bool listening = listens(sets_.size());
    if (listening) {
      if (auto failure = addListener(set.get())) return base::fail(std::move(*failure));
    }
    sets_.push_back(std::move(set));
    if (listening) listening_ = sets_.size();
    return sets_.back().get();
  }

  // One serving thread: takes one thing to do at a time until serving ends.
  void work(int own) {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (ended_) return;
      }
      epoll_event events[2];
      const int ready = ::epoll_wait(own, events, 2, -1);
      const int err = errno;
      if (ready < 0) {
        if (err != EINTR) endServing(base::syscallError("epoll_wait", err));
        continue;
      }
      if (ctx_.done()) {
        endServing(std::nullopt);
        continue;
      }
      // The listener first: this thread alone was woken for it.
      if (std::any_of(events, events + ready, [](const epoll_event& e) { return e.data.u64 == kListenerKey; })) {
        if (auto connection = acceptConnection()) serve(std::move(*connection));
        continue;
      }
      epoll_event event{};
      if (::epoll_wait(fds_.shared.get(), &event, 1, 0) == 1) dispatch(event.data.u64);
    }
  }

  void dispatch(uint64_t key) {
    switch (key) {
      case kKickKey: return;  // serving ended; the loop sees it
      case kTimerKey: return expire();
      default: break;
    }
    std::optional<Connection> connection;
    {
      std::lock_guard lock(mu_);
      // Absent when it timed out, was dropped or serving ended meanwhile.
      auto waiting = waiting_.extract(key);
      if (waiting.empty()) return;
      connection = std::move(waiting.mapped());
      ++held_;
    }
    serve(std::move(*connection));
  }

  // One step of a held connection: reads (running the call once the line
  // is complete) or writes the answer.
  void serve(Connection connection) {
    const auto now = Clock::now();
    if (connection.answering) {
      const bool more = writeSome(connection.fd.get(), connection.bytes, connection.written) &&
                        connection.written < connection.bytes.size();
      if (more && now < connection.deadline) return wait(std::move(connection));
      return release(std::move(connection));
    }
    switch (readRequestBytes(connection.fd.get(), maxRequestBytes_ + 1, connection.bytes)) {
      case ReadEnd::Waiting:
        if (now < connection.deadline) return wait(std::move(connection));
        [[fallthrough]];
      case ReadEnd::Failed: refuse(connection); return release(std::move(connection));
      case ReadEnd::Line:
      case ReadEnd::Closed: return runCall(std::move(connection));
    }
  }

  void runCall(Connection connection) {
    if (auto failure = enterCall()) endServing(std::move(failure));
    auto answer = answer_(connection.accepted, connection.bytes);
    connection.bytes = std::move(answer.line);
    connection.written = 0;
    connection.answering = true;
    connection.deadline = answer.writeDeadline;
    const bool more = writeSome(connection.fd.get(), connection.bytes, connection.written) &&
                      connection.written < connection.bytes.size();
    leaveCall();
    if (more) return wait(std::move(connection));
    release(std::move(connection));
  }

  // Whether the thread that started index-th (0: the caller's) must wait
  // for clients: the first inCalls_ + 1 do, so one of them is out of a
  // call. REQUIRES: mu_ held.
  bool listens(size_t index) const { return listenerState_ == ListenerState::On && index <= inCalls_; }

  // Another thread stays out of calls while this one runs a call, so the
  // other connections are served: one of the pool's, or a new one while the
  // pool has room. Without one, the others wait for the next thread that
  // finishes. (Accepting, reading and writing never block.)
  std::optional<base::Error> enterCall() {
    std::lock_guard lock(mu_);
    ++inCalls_;
    if (ended_) return std::nullopt;
    if (inCalls_ < sets_.size()) {
      if (!listens(inCalls_) || inCalls_ < listening_) return std::nullopt;
      listening_ = inCalls_ + 1;
      return addListener(sets_[inCalls_].get());
    }
    if (sets_.size() >= kMaxCallThreads) return std::nullopt;
    auto set = newThreadSet();
    if (!set) return std::nullopt;
    try {
      threads_.emplace_back([this, own = *set] { work(own); });
    } catch (const std::system_error&) {
      sets_.pop_back();
      listening_ = std::min(listening_, sets_.size());
    }
    return std::nullopt;
  }

  // The thread's set keeps the listener: a client wakes the first idle
  // thread in the order they started, so a lone client's calls stay on the
  // first thread without a set change per call.
  void leaveCall() {
    std::lock_guard lock(mu_);
    --inCalls_;
  }

  // Exclusive: a waiting client wakes one thread, not all of them.
  // REQUIRES: mu_ held.
  std::optional<base::Error> addListener(int set) const {
    epoll_event event{EPOLLIN | EPOLLEXCLUSIVE, {.u64 = kListenerKey}};
    if (::epoll_ctl(set, EPOLL_CTL_ADD, listener_, &event) != 0 && errno != EEXIST) {
      return base::syscallError("epoll_ctl", errno);
    }
    return std::nullopt;
  }

  // Accepts one waiting client, now held by the caller; nothing when none
  // waits, the bound is reached, accepting pauses or serving ended.
  std::optional<Connection> acceptConnection() {
    for (size_t round = 0; round < kMaxServedConnections; ++round) {
      const auto now = Clock::now();
      std::optional<Connection> dropped;
      {
        std::lock_guard lock(mu_);
        if (ended_ || listenerState_ != ListenerState::On) return std::nullopt;
        if (waiting_.size() + held_ >= kMaxServedConnections) {
          dropped = takeOldest(now);
          if (!dropped) {
            stopAccepting(ListenerState::Full);
            return std::nullopt;
          }
        }
        ++held_;  // the one about to be accepted
      }
      if (dropped) dropOut(std::move(*dropped));
      base::UniqueFd fd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd) {
        std::lock_guard lock(mu_);
        return Connection{nextKey_++, std::move(fd), now, boundedDeadline(ctx_, now, kConnectionReadTimeout)};
      }
      const int err = errno;
      unhold();
      if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
      if (acceptSkipped(err)) continue;
      if (!acceptPaused(err)) {
        endServing(base::pathError("accept", path_, err));
        return std::nullopt;
      }
      // The descriptors this server can give back are its own waiting ones.
      // The failure comes whether or not a client waits, so only one
      // accepted before this round makes room.
      std::optional<Connection> room;
      {
        std::lock_guard lock(mu_);
        if (err == EMFILE || err == ENFILE) room = takeOldest(now);
        if (!room) {
          if (!ended_ && listenerState_ == ListenerState::On) {
            pausedUntil_ = now + kAcceptPause;
            stopAccepting(ListenerState::Paused);
            wakeBy(pausedUntil_);
          }
          return std::nullopt;
        }
      }
      dropOut(std::move(*room));
    }
    return std::nullopt;
  }

  // Takes the listener out of every thread's set (those without it say
  // so). REQUIRES: mu_ held.
  void stopAccepting(ListenerState state) {
    if (listenerState_ == ListenerState::On) {
      for (size_t i = 0; i < listening_; ++i) ::epoll_ctl(sets_[i].get(), EPOLL_CTL_DEL, listener_, nullptr);
    }
    listening_ = 0;
    listenerState_ = state;
  }

  // Puts the listener back into the sets of the threads that wait for
  // clients. REQUIRES: mu_ held.
  std::optional<base::Error> resumeAccepting() {
    if (ended_ || listenerState_ == ListenerState::On) return std::nullopt;
    listenerState_ = ListenerState::On;
    for (size_t i = 0; i < sets_.size() && listens(i); ++i) {
      if (auto failure = addListener(sets_[i].get())) return failure;
      listening_ = i + 1;
    }
    return std::nullopt;
  }

  // Arms a held connection in the shared set for its next event and lets
  // it go.
  void wait(Connection connection) {
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        epoll_event event{static_cast<uint32_t>((connection.answering ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT),
                          {.u64 = connection.id}};
        // Under mu_: no thread can take the event before the connection
        // is among the waiting ones.
        if (::epoll_ctl(fds_.shared.get(), connection.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.fd.get(),
                        &event) == 0) {
          connection.inSet = true;
          wakeBy(connection.deadline);
          const uint64_t id = connection.id;
          waiting_.emplace(id, std::move(connection));
          --held_;
          return;
        }
      }
    }
    // Serving ended, or the set cannot take it.
    dropOut(std::move(connection));
  }

  // Closes a held connection.
  void release(Connection connection) {
    connection.fd.reset();
    unhold();
  }

  // One connection fewer is held; accepting resumes when the bound stopped
  // it.
  void unhold() {
    std::optional<base::Error> failure;
    {
      std::lock_guard lock(mu_);
      --held_;
      if (listenerState_ == ListenerState::Full) failure = resumeAccepting();
    }
    if (failure) endServing(std::move(failure));
  }

  // The longest-waiting connection outside a call (a request still being
  // read or an answer being written) if it was accepted before `round`,
  // now held by the caller. REQUIRES: mu_ held.
  std::optional<Connection> takeOldest(Clock::time_point round) {
    const auto oldest = std::min_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
      return a.second.accepted < b.second.accepted;
    });
    if (oldest == waiting_.end() || oldest->second.accepted >= round) return std::nullopt;
    Connection connection = std::move(oldest->second);
    waiting_.erase(oldest);
    ++held_;
    return connection;
  }

  // Ends a held connection early: a request still being read is refused.
  void dropOut(Connection connection) {
    if (!connection.answering) refuse(connection);
    release(std::move(connection));
  }

  // The timer fired: ends the connections past their deadline, accepts
  // again after a pause, and sets the timer to the next deadline.
  void expire() {
    uint64_t expirations = 0;
    [[maybe_unused]] auto n = ::read(fds_.timer.get(), &expirations, sizeof expirations);
    const auto now = Clock::now();
    std::vector<Connection> expired;
    std::optional<base::Error> failure;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      timerAt_ = Clock::time_point::max();
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second.deadline > now) {
          wakeBy(it->second.deadline);
          ++it;
          continue;
        }
        expired.push_back(std::move(it->second));
        it = waiting_.erase(it);
        ++held_;
      }
      if (listenerState_ == ListenerState::Paused) {
        if (now >= pausedUntil_) {
          failure = resumeAccepting();
        } else {
          wakeBy(pausedUntil_);
        }
      }
      if (const auto deadline = ctx_.deadline()) wakeBy(*deadline);
      epoll_event event{EPOLLIN | EPOLLONESHOT, {.u64 = kTimerKey}};
      if (!failure && ::epoll_ctl(fds_.shared.get(), EPOLL_CTL_MOD, fds_.timer.get(), &event) != 0) {
        failure = base::syscallError("epoll_ctl", errno);
      }
    }
    for (auto& connection : expired) dropOut(std::move(connection));
    if (failure) endServing(std::move(failure));
  }

  // Makes the timer fire by `at` at the latest. REQUIRES: mu_ held.
  void wakeBy(Clock::time_point at) {
    if (at >= timerAt_) return;
    timerAt_ = at;
    // Zero would disarm the timer: a deadline already passed fires at once.
    const int64_t ns = std::max<int64_t>(std::chrono::nanoseconds(at.time_since_epoch()).count(), 1);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::timerfd_settime(fds_.timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  // Answers "request_unreadable" as far as the client takes it now.
  void refuse(Connection& connection) const {
    std::string line = encodeResponseLine(refusal(kRequestUnreadable), maxResponseBytes_);
    size_t written = 0;
    (void)writeSome(connection.fd.get(), line, written);
  }

  // Ends serving once: nothing more is accepted, the socket goes,
  // connections being read are refused and the ones being answered closed;
  // every thread wakes. Calls already running finish under the ended
  // context.
  void endServing(std::optional<base::Error> err) {
    std::unordered_map<uint64_t, Connection> waiting;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      failure_ = std::move(err);
      stopAccepting(ListenerState::Ended);
      waiting.swap(waiting_);
      held_ += waiting.size();
    }
    ::shutdown(listener_, SHUT_RDWR);
    removeSocket(path_);
    for (auto& [key, connection] : waiting) dropOut(std::move(connection));
    kick();
  }

  const base::Context& ctx_;
  const int listener_;
  const PoolDescriptors fds_;
  const std::string path_;
  const size_t maxRequestBytes_;
  const int64_t maxResponseBytes_;
  const Answer answer_;

  std::mutex mu_;
  std::unordered_map<uint64_t, Connection> waiting_;  // armed in the shared set, by key
  size_t held_ = 0;                                   // connections a thread holds
  uint64_t nextKey_ = kFirstConnectionKey;
  size_t inCalls_ = 0;  // threads running a call
  ListenerState listenerState_ = ListenerState::Full;
  Clock::time_point pausedUntil_;
  Clock::time_point timerAt_ = Clock::time_point::max();  // when the timer fires next
  bool ended_ = false;
  std::optional<base::Error> failure_;
  std::vector<base::UniqueFd> sets_;  // each thread's own set, in the order they started
  size_t listening_ = 0;              // the first sets_ that hold the listener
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
  PoolDescriptors fds;
  fds.shared.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!fds.shared) return base::fail(base::syscallError("epoll_create1", errno));
  fds.kick.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fds.kick) return base::fail(base::syscallError("eventfd", errno));
  // The steady clock's deadlines, as absolute times of the same clock.
  fds.timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fds.timer) return base::fail(base::syscallError("timerfd_create", errno));
  auto listener = TRY(listenUnix(path));

  auto self = shared_from_this();
  Pool pool(
      ctx, listener.get(), std::move(fds), path, static_cast<size_t>(policy_.MaxRequestBytes), policy_.MaxResponseBytes,
      [self, &ctx](Clock::time_point accepted, std::string_view line) { return self->answer(ctx, accepted, line); });
  const auto failure = pool.run();
  listener.reset();
  if (ctx.done() || !failure) return {};
  return base::fail(*failure);
}

}  // namespace runnertools
