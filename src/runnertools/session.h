// A local tool session: one execution-scoped tool server, alive exactly as
// long as one run of the agent runtime. Start makes the private control
// root, names the socket after the execution, reclaims a stale socket,
// draws a fresh token, builds the handler and serves until Close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "runnerprotocol/execution_profile.h"
#include "runnertools/command_runner.h"
#include "runnertools/command_sandbox.h"
#include "runnertools/policy.h"
#include "runnertools/server.h"

namespace runnertools {

inline constexpr std::chrono::seconds kSessionReadyBound{5};
inline constexpr std::chrono::milliseconds kSessionReadyPoll{10};
// Longer than a command's whole stop, so that a close that succeeds has
// ended and reaped every command: raising one of the bounds it is made of
// raises this one.
inline constexpr std::chrono::milliseconds kSessionStopBound = kCommandStopBound + std::chrono::seconds(3);
inline constexpr std::chrono::milliseconds kStaleSocketProbe{100};

class SandboxPackager;

struct SessionOptions {
  std::string ControlRoot;                                    // private directory holding every session's socket
  std::string ExecutionIdentity;                              // names the socket
  std::string WorkspaceRoot;                                  // where the tools work
  runnertools::Policy Policy;                                 // not yet normalised
  std::shared_ptr<runnertools::CommandRunner> CommandRunner;  // required
  std::string SandboxLogRoot;                                 // "sandbox-v1" only
  std::shared_ptr<runnertools::SandboxPackager> SandboxPackager;  // "sandbox-v1" only
  std::string CommitUserEmail;                                // git.commit's address; empty: the default
  // How long close() waits for the server's calls to end; a test's shorter
  // bound lets a call outlast it.
  std::chrono::milliseconds StopBound = kSessionStopBound;
};

// Builds the session's handler (the executor over the workspace, with its
// sandbox configured for "sandbox-v1"); its failure ends the start unchanged.
using HandlerFactory = std::function<base::Result<std::shared_ptr<ToolHandler>>(const SessionOptions&)>;

// The factory of a running system: an ExecutorHandler over the workspace
// root with the session's command runner, policy and commit address, and
// for a "sandbox-v1" policy its log root and packager; the failures of
// Executor::create and Executor::configureSandbox unchanged.
HandlerFactory executorHandlerFactory();

class Session {
 public:
  // A ready session: the socket exists with mode 0600 and accepts
  // connections. ctx's end also stops the server. Errors, in the order
  // checked (nothing is created before the control root):
  //   "runner-local policy enables no tools"
  //   "runner-local command sandbox is required"
  //   "runner-local control root must be absolute"
  //   "runner-local control root is not a private directory"
  //   "runner-local execution identity is invalid"
  //   "runner-local socket path exceeds the portable Unix bound"
  //   "runner-local execution already has an active server"  (left alone)
  //   "runner-local socket path contains a non-socket entry" (left alone)
  //   "generate runner-local authorization: <cause>"
  //   the factory's and the server's failures
  //   "runner-local server stopped before becoming ready" (or its error)
  //   "runner-local server did not become ready within its bound"
  [[nodiscard]] static base::Result<std::unique_ptr<Session>> start(const base::Context& ctx, SessionOptions options,
                                                                    const HandlerFactory& newHandler);
  // The same with executorHandlerFactory().
  [[nodiscard]] static base::Result<std::unique_ptr<Session>> start(const base::Context& ctx, SessionOptions options);
  ~Session();  // closes the session when nobody did
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Stops the server (waiting at most the options' StopBound for every call,
  // each command's process included, to end), destroys it, clears the token
  // and removes the socket. Runs once; every call returns the first result.
  // Errors: the server's failure, "runner-local server did not stop within
  // its bound", "runner-local command processes outlived their call:
  // <what the command runner says was left>", "runner-local socket path
  // changed type during shutdown".
  [[nodiscard]] base::Result<> close();

  // After close(): whether the server stopped within the bound and the
  // command runner confirmed every command's processes ended, so that no
  // call, and no command one started, still runs (whatever else close
  // reported).
  bool stopped() const { return stopped_; }

  // What the launcher hands to the agent runtime.
  const std::string& socketPath() const { return socketPath_; }
  const std::string& authorization() const { return authorization_; }  // empty after close
  const std::string& protocol() const { return protocol_; }
  const std::string& toolNamesJSON() const { return toolNamesJSON_; }
  int64_t toolTimeoutSeconds() const { return toolTimeoutSeconds_; }
  // The command evidence the session's executor recorded (the last completed
  // run of each profile command), sorted by command_id; empty when nothing
  // ran or the handler is not an executor. Read it after close(): the
  // executor outlives the server, and no tool call can add to it then.
  std::vector<runnerprotocol::CommandEvidence> validationEvidence() const;

 private:
  struct ServeState {
    std::mutex mu;
    std::condition_variable changed;
    bool done = false;
    std::optional<base::Error> err;
  };

  Session(base::Context ctx) : ctx_(std::move(ctx)) {}
  [[nodiscard]] base::Result<> waitForSocket(const base::Context& caller);
  [[nodiscard]] base::Result<> closeOnce();

  std::string socketPath_;
  std::string authorization_;
  std::string protocol_;
  std::string toolNamesJSON_;
  int64_t toolTimeoutSeconds_ = 0;
  base::Context ctx_;  // the session's own; cancelling it stops the server
  std::shared_ptr<ServeState> serve_ = std::make_shared<ServeState>();
  std::thread serveThread_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<ToolHandler> handler_;
  std::shared_ptr<CommandRunner> commandRunner_;
  std::once_flag once_;
  base::Result<> closeResult_;
  bool stopped_ = false;
  std::chrono::milliseconds stopBound_ = kSessionStopBound;
};

// The steps of start, for tests.
[[nodiscard]] base::Result<std::string> privateControlRoot(std::string_view root);
[[nodiscard]] base::Result<std::string> executionSocketPath(const std::string& controlRoot, std::string_view identity);
[[nodiscard]] base::Result<> reclaimStaleSocket(const std::string& path);

}  // namespace runnertools
