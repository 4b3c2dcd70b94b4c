// The local tool server: answers the agent runtime's tool calls on a Unix
// socket that exists for one execution. Each connection carries one request
// line and gets one response line; before a call reaches the handler the
// server bounds, frames and decodes it strictly, validates it, checks the
// session token in constant time, refuses a reused request id and gives the
// call a deadline that depends on the tool.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "runnertools/policy.h"
#include "runnertools/protocol.h"

namespace runnertools {

// What the server calls on the executor. Implementations must be safe to
// call from several connection threads at once.
class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  // The policy the handler enforces; the server normalises its own copy.
  virtual const Policy& policy() const = 0;
  // Runs one accepted call: arguments are the raw JSON bytes of the
  // request's "arguments" object; ctx carries the call's deadline. The
  // answer is the result, or the tool's coded failure (its cause stays
  // with the handler).
  virtual std::expected<base::json::Value, ResponseError> execute(const base::Context& ctx, std::string_view toolName,
                                                                  std::string_view arguments) = 0;
};

// Connection read and write deadline until the request is decoded.
inline constexpr std::chrono::seconds kConnectionReadTimeout{300};
// How long after the tool deadline the answer can still be written.
inline constexpr std::chrono::seconds kResponseWriteGrace{10};
// Connections one server holds at once (being read, in a call or being
// answered); further clients wait in the listen backlog. When the bound is
// reached and a client waits, the longest-held connection that is not in a
// call is dropped, so idle connections cannot keep a real call out.
inline constexpr size_t kMaxServedConnections = 64;
// Threads of one server that run calls at once, the one that called
// listenAndServeUnix included. Started on demand; calls beyond them wait for
// the next free thread.
inline constexpr size_t kMaxCallThreads = 16;
// How long accepting pauses after the process ran out of descriptors or
// memory; connections already held are served meanwhile.
inline constexpr std::chrono::milliseconds kAcceptPause{50};

// Shared: the serving threads hold the server (and through it the handler),
// so a call still finishing after its session stopped waiting never touches
// freed memory.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Errors: "local tool authorization must contain at least 32 bytes",
  // "local tool executor is required".
  [[nodiscard]] static base::Result<std::shared_ptr<Server>> create(std::string_view authorization,
                                                                    std::shared_ptr<ToolHandler> handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves path until ctx ends, then closes the listener, removes the
  // socket and joins every serving thread. The threads (at most
  // kMaxCallThreads) wait together for the listener and the connections
  // being read or answered, one event each; the thread that completes a
  // request line runs its call, while another waits for the rest. Running
  // out of descriptors, memory or threads pauses accepting, never ends
  // serving.
  // Returns nothing after a normal stop. The parent directory is made
  // (0700) when missing; an existing one must already be private. Errors:
  //   "local tool socket path must be absolute"
  //   "local tool socket path already exists"   (any entry; left alone)
  //   "local tool socket directory is not private"
  //   OS errors of mkdir, bind, listen, chmod, epoll, timerfd and accept,
  //   unchanged.
  // REQUIRES: called at most once per server.
  [[nodiscard]] base::Result<> listenAndServeUnix(const base::Context& ctx, const std::string& path);

  // The response line to one request line read from a connection accepted
  // at `accepted`, and the deadline for writing it.
  struct Answer {
    std::string line;
    base::Clock::time_point writeDeadline;
  };
  Answer answer(const base::Context& ctx, base::Clock::time_point accepted, std::string_view requestLine);

  // Erases the token and forgets the request ids: after it no request
  // passes the token check. Safe while connection threads still run.
  void destroy();

  // The budget of one call: the policy's for the tool and the request's
  // "command_id", for sandbox.run from its "timeout_s" (read leniently).
  std::chrono::nanoseconds callBudget(const Request& request) const;

 private:
  Server(std::string_view authorization, std::shared_ptr<ToolHandler> handler);

  bool authorized(std::string_view candidate) const;  // REQUIRES: mu_ held
  // The refusal of a request that may not run (invalid, unauthorised or
  // replayed); otherwise its id is consumed and nothing is returned.
  std::optional<ResponseError> admit(const Request& request);
  // Runs an admitted request's tool under ctx.
  std::expected<base::json::Value, ResponseError> run(const base::Context& ctx, const Request& request);
  // The answer to request, begun at start, with the tool's outcome.
  static Response respond(const Request& request, base::Clock::time_point start,
                          std::expected<base::json::Value, ResponseError> outcome);

  std::string authorization_;
  std::shared_ptr<ToolHandler> handler_;
  Policy policy_;
  mutable std::mutex mu_;  // guards authorization_ and seen_
  std::set<std::string> seen_;
};

}  // namespace runnertools
