/*
 * Starts and ends one tool server: `start` prepares a private directory, a socket path and a
 * token, then runs the server on its own thread and returns once the socket is ready. That thread
 * and the session share a ServeState, whose mutex guards the outcome: `waitForSocket` watches it
 * for an early stop and `closeOnce` waits on it for the end. Closing goes in a fixed order:
 * cancel, wait, check for surviving processes, join or detach, wipe the token, remove the socket.
 * The free functions above `start` are its filesystem steps, and each of them can end the start
 * with its own error.
 */
#include "runnertools/session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"
#include "runnerprotocol/canonical.h"
#include "runnertools/executor.h"

namespace runnertools {

namespace {

// Compared with >=, so the longest accepted path is 103 bytes and a terminating NUL still fits in
// 104.
constexpr size_t kPortableSocketPathBound = 104;
// With ".sock" the name is 29 bytes. Adding the slash leaves 73 bytes for the control root: 73 + 1
// + 29 = 103.
constexpr size_t kSocketNameDigits = 24;

base::Result<std::string> newAuthorization() {
  return base::wrapped<std::string>("generate runner-local authorization", base::randomHex(32));
}

// Connects within the probe bound: only a refusal means nobody serves.
// A connection that cannot be made in time counts as a live server, so a
// busy server's socket is never removed from under it.
bool socketHasServer(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the array, so the path stays
  // NUL-terminated.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // 100 ms becomes 100000 in tv_usec, with tv_sec fixed at 0. That field must stay below 1000000,
  // so a probe bound of a second or more would need tv_sec too.
  timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(kStaleSocketProbe).count())};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // ECONNREFUSED means a socket file without a listener, ENOENT that the file has gone. A timeout
  // on a full backlog gives another errno and so counts as served.
  return errno != ECONNREFUSED && errno != ENOENT;
}

// The mask includes the setuid, setgid and sticky bits, so 02700 is refused just as 0750 is.
bool isPrivateDirectory(const struct stat& st) { return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700; }

}  // namespace

base::Result<std::string> privateControlRoot(std::string_view root) {
  if (base::trimSpace(root).empty() || !base::filepath::isAbs(root)) {
    return base::fail("runner-local control root must be absolute");
  }
  const std::string cleaned = base::filepath::clean(root);
  const std::string parent = base::filepath::dir(cleaned);
  // For "/" the parent is the path itself, so there is nothing above it to make.
  if (parent != cleaned) TRY(base::makePrivateDir(parent));
  // Holding the parent open makes the mkdir and the open below act on the same directory, even if
  // its path is renamed in between.
  base::UniqueFd parentFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) return base::fail(base::pathError("open", parent, errno));
  const std::string leaf = base::filepath::base(cleaned);
  // EEXIST is no failure, because sessions with the same control root share the directory. Whether
  // the existing entry is acceptable is decided on the handle opened next.
  if (::mkdirat(parentFd.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::pathError("mkdir", cleaned, errno));
  }
  // The name is predictable: another account's directory or a link there is
  // refused, never narrowed and used. An operator's own is narrowed.
  auto dir = base::openOwnDirectory(parentFd.get(), leaf);
  if (!dir) return base::fail(base::Error::wrap("runner-local control root is not a private directory", {dir.error()}));
  struct stat st {};
  // Mode change and check both go through the open handle, so they concern the directory that was
  // opened, not whatever the name leads to by now.
  if (::fchmod(dir->get(), 0700) != 0) return base::fail(base::pathError("chmod", cleaned, errno));
  if (::fstat(dir->get(), &st) != 0 || !isPrivateDirectory(st)) {
    return base::fail("runner-local control root is not a private directory");
  }
  return cleaned;
}

base::Result<std::string> executionSocketPath(const std::string& controlRoot, std::string_view identity) {
  // The explicit length 3 keeps the leading NUL in the set; built from the plain literal, the view
  // would end before its first character and match nothing.
  if (base::trimSpace(identity).empty() || identity.find_first_of(std::string_view("\0/\\", 3)) != identity.npos) {
    return base::fail("runner-local execution identity is invalid");
  }
  // Hashing gives a name of fixed length whatever the identity's size. The same identity maps to
  // the same path again, which is how a socket left by an earlier run is found and reclaimed.
  const std::string name = runnerprotocol::sha256Hex(identity).substr(0, kSocketNameDigits) + ".sock";
  std::string path = base::filepath::join({controlRoot, name});
  if (path.size() >= kPortableSocketPathBound) {
    return base::fail("runner-local socket path exceeds the portable Unix bound");
  }
  return path;
}

// Uses lstat, so a symlink at the path is judged as a link and refused as a non-socket. The type
// check comes before the probe and the unlink, so entries of other kinds are neither contacted nor
// removed.
base::Result<> reclaimStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::fail(base::pathError("lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return base::fail("runner-local socket path contains a non-socket entry");
  if (socketHasServer(path)) return base::fail("runner-local execution already has an active server");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::pathError("remove", path, errno));
  return {};
}

HandlerFactory executorHandlerFactory() {
  return [](const SessionOptions& options) -> base::Result<std::shared_ptr<ToolHandler>> {
    // The policy goes in as the caller gave it, not in the normalised form that `start` computes
    // for itself.
    auto executor = TRY(Executor::create(options.WorkspaceRoot, options.CommandRunner, options.Policy,
                                         ExecutorSettings{options.CommitUserEmail}));
    if (options.Policy.isSandbox()) TRY(executor->configureSandbox(options.SandboxLogRoot, options.SandboxPackager));
    return std::make_shared<ExecutorHandler>(std::move(executor));
  };
}

base::Result<std::unique_ptr<Session>> Session::start(const base::Context& ctx, SessionOptions options) {
  return start(ctx, std::move(options), executorHandlerFactory());
}

base::Result<std::unique_ptr<Session>> Session::start(const base::Context& ctx, SessionOptions options,
                                                      const HandlerFactory& newHandler) {
  const Policy policy = options.Policy.normalized();
  const auto names = policy.enabledToolNames();
  if (names.empty()) return base::fail("runner-local policy enables no tools");
  if (!options.CommandRunner) return base::fail("runner-local command sandbox is required");
  const auto root = TRY(privateControlRoot(options.ControlRoot));
  const auto socketPath = TRY(executionSocketPath(root, options.ExecutionIdentity));
  TRY(reclaimStaleSocket(socketPath));
  auto token = TRY(newAuthorization());
  auto handler = TRY(newHandler(options));
  // The server is given the token before it is moved into the session below; moving it earlier
  // would hand over an emptied string.
  auto server = TRY(Server::create(token, handler));
  auto namesJSON = base::json::encode(base::json::Value(names));
  if (!namesJSON) {
    server->destroy();
    return base::fail(namesJSON.error());
  }

  // A child context: the caller's end reaches the server, while close() cancels just this session.
  // From here on, leaving early destroys the session, which closes it.
  std::unique_ptr<Session> session(new Session(base::Context::withCancel(ctx)));
  session->socketPath_ = socketPath;
  session->authorization_ = std::move(token);
  session->protocol_ = std::string(kProtocolVersion);
  session->toolNamesJSON_ = std::move(*namesJSON);
  // The cast drops fractions, so 90.5 s is handed on as 90.
  session->toolTimeoutSeconds_ = std::chrono::duration_cast<std::chrono::seconds>(policy.clientToolTimeout()).count();
  session->server_ = server;
  session->handler_ = std::move(handler);
  session->stopBound_ = options.StopBound;
  session->commandRunner_ = options.CommandRunner;
  // The thread owns what it uses, so it may outlive a Close that gave up.
  session->serveThread_ = std::thread([server, state = session->serve_, serveCtx = session->ctx_, socketPath] {
    auto served = server->listenAndServeUnix(serveCtx, socketPath);
    // Setting the outcome under the lock keeps a waiter from missing it between testing `done` and
    // going to sleep. Readers look at `err` after seeing `done`.
    std::lock_guard lock(state->mu);
    if (!served) state->err = served.error();
    state->done = true;
    state->changed.notify_all();
  });
  // The result of closing is dropped so that the caller learns why the start failed.
  if (auto ready = session->waitForSocket(ctx); !ready) {
    (void)session->close();
    return base::fail(ready.error());
  }
  return session;
}

base::Result<> Session::waitForSocket(const base::Context& caller) {
  const auto bound = base::Clock::now() + kSessionReadyBound;
  std::unique_lock lock(serve_->mu);
  while (true) {
    // Checked first, so a server that has already failed reports its own error rather than a
    // cancellation or the time bound.
    if (serve_->done) {
      if (serve_->err) return base::fail(*serve_->err);
      return base::fail("runner-local server stopped before becoming ready");
    }
    if (auto err = caller.err()) return base::fail(*err);
    struct stat st {};
    if (::lstat(socketPath_.c_str(), &st) == 0) {
      // A socket with another mode is not ready yet: it appears at bind and gets its mode in a
      // separate chmod, so the loop goes on.
      if (S_ISSOCK(st.st_mode) && (st.st_mode & 07777) == 0600) return {};
    } else if (errno != ENOENT) {
      return base::fail(base::pathError("lstat", socketPath_, errno));
    }
    if (base::Clock::now() >= bound) return base::fail("runner-local server did not become ready within its bound");
    // The condition is signalled when serving ends, not when the socket appears, so the wait
    // doubles as a 10 ms poll. It releases the lock, without which the serving thread could not
    // record its end.
    serve_->changed.wait_for(lock, kSessionReadyPoll);
  }
}

Session::~Session() { (void)close(); }

base::Result<> Session::close() {
  // Concurrent callers block here until the first close has finished, then read its stored result.
  // The destructor's call after an explicit close therefore does nothing more.
  std::call_once(once_, [this] { closeResult_ = closeOnce(); });
  return closeResult_;
}

base::Result<> Session::closeOnce() {
  // Must precede the wait, since the end of this context is what makes the server return.
  ctx_.cancel();
  base::Result<> result;
  bool stopped = false;
  {
    std::unique_lock lock(serve_->mu);
    // The predicate is tested before sleeping, so a server that ended long ago costs no wait.
    stopped = serve_->changed.wait_for(lock, stopBound_, [&] { return serve_->done; });
    stopped_ = stopped;
    if (stopped) {
      if (serve_->err) result = base::fail(*serve_->err);
    } else {
      result = base::fail("runner-local server did not stop within its bound");
    }
  }
  // Every call returned, but a command's processes may run on: the session
  // is not over while they might.
  if (auto left = commandRunner_->processesLeft(); stopped && left) {
    // Only the member turns false. The local `stopped` stays true because the serving thread has
    // finished, so it is still joined below.
    stopped_ = false;
    result =
        base::fail(base::Error::wrap("runner-local command processes outlived their call: " + left->text(), {*left}));
  } else {
    stopped_ = stopped;
  }
  // Destroying a joinable std::thread terminates the process, so it must be joined or detached
  // here.
  if (serveThread_.joinable()) {
    // A thread still serving owns the server and handler; letting it run
    // on is safe, waiting for it is what the bound forbids.
    if (stopped) {
      serveThread_.join();
    } else {
      serveThread_.detach();
    }
  }
  // Matters most after a detach: calls still running keep the server alive, but new requests no
  // longer pass the token check.
  if (server_) server_->destroy();
  ::explicit_bzero(authorization_.data(), authorization_.size());
  // Comes after the wipe, because clear() alone resets the length and leaves the bytes in memory.
  authorization_.clear();

  struct stat st {};
  base::Result<> cleanup;
  // ENOENT is the normal case after a clean stop, as the server removes its own socket. A socket
  // still present is unlinked here; an entry of another type is reported and left.
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      cleanup = base::fail("runner-local socket path changed type during shutdown");
    } else if (::unlink(socketPath_.c_str()) != 0 && errno != ENOENT) {
      cleanup = base::fail(base::pathError("remove", socketPath_, errno));
    }
  } else if (errno != ENOENT) {
    cleanup = base::fail(base::pathError("lstat", socketPath_, errno));
  }
  // A cleanup failure is reported only when stopping succeeded, so it does not hide the earlier
  // error.
  if (result && !cleanup) result = cleanup;
  return result;
}

std::vector<runnerprotocol::CommandEvidence> Session::validationEvidence() const {
  const auto* executor = dynamic_cast<const ExecutorHandler*>(handler_.get());
  if (!executor) return {};
  return executor->executor()->validationEvidence();
}

}  // namespace runnertools
