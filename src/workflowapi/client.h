// The client of the workflow API, which runs named remote workflows: start
// one with initial data, poll it to a terminal state, read its history, and
// tell who the caller is. Every control-plane operation is one such run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "auth/token_source.h"
#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "base/time_source.h"
#include "workflowapi/errors.h"
#include "workflowapi/records.h"

namespace workflowapi {

using Duration = std::chrono::nanoseconds;

// The largest request body sent; a larger one fails before anything goes out.
inline constexpr int64_t kDefaultBodyLimit = 1 << 20;
// The largest answer read: states are small, so anything near this is a
// broken or hostile peer, refused instead of buffered without end.
inline constexpr size_t kMaxAnswerBytes = 32 << 20;
// Every exchange, reading the answer included.
inline constexpr Duration kExchangeTimeout = std::chrono::seconds(30);

struct RunOptions {
  Duration Timeout{0};  // 0 or less: poll without a limit
  Duration PollMin{0};  // 0 or less: 250ms
  Duration PollMax{0};  // 0 or less: 2s; raised to PollMin when smaller
};

// The payload of a polling error that carries the last state read.
struct LastState {
  WorkflowState State;
};

class Client {
 public:
  // A fixed key, also used as a fixed-token source. The start retries and
  // the polls of RunWorkflow wait, and its timeout counts, on clock.
  static Client NewClient(std::string baseURL, std::string key,
                          std::shared_ptr<const base::TimeSource> clock = base::realTime());
  static Client NewClientWithTokenSource(std::string baseURL, std::shared_ptr<const auth::TokenSource> source,
                                         std::shared_ptr<const base::TimeSource> clock = base::realTime());

  [[nodiscard]] base::Result<WorkflowState> StartWorkflow(const base::Context& ctx, StartWorkflowRequest request) const;
  [[nodiscard]] base::Result<WorkflowState> GetWorkflowState(const base::Context& ctx, const std::string& id) const;
  // Starts, then polls until terminal. A deadline or cancellation fails with
  // the context's error, carrying LastState.
  [[nodiscard]] base::Result<WorkflowState> RunWorkflow(const base::Context& ctx, StartWorkflowRequest request,
                                                        const RunOptions& options = {}) const;
  [[nodiscard]] base::Result<WhoamiResponse> Whoami(const base::Context& ctx) const;

 private:
  Client(std::string baseURL, std::string key, std::shared_ptr<const auth::TokenSource> source,
         std::shared_ptr<const base::TimeSource> clock);
  static constexpr int64_t bodyLimit() { return kDefaultBodyLimit; }
  [[nodiscard]] base::Result<std::string> currentToken() const;
  [[nodiscard]] base::Result<std::string> doBody(const base::Context& ctx, const std::string& method,
                                                 const std::string& path, const std::string* body) const;
  template <class T>
  [[nodiscard]] base::Result<T> doDecode(const base::Context& ctx, const std::string& method, const std::string& path,
                                         const std::string* body) const;

  std::string baseURL_;
  std::string apiKey_;
  std::shared_ptr<const auth::TokenSource> tokenSource_;
  base::http::Client http_;
  std::shared_ptr<const base::TimeSource> clock_;
};

// "<scheme>://<host>..." with a trailing path segment "api" dropped; other
// texts only trimmed and stripped of one trailing "/".
std::string normalizeBaseURL(std::string_view text);

// 1s before attempts 2, 2s before 3 (2^(n-2) seconds above 2).
Duration defaultStartRetryWait(int attempt);

// The failure reason of a terminal state; empty when it did not fail.
std::string TerminalFailureReason(const WorkflowState* state);

[[nodiscard]] base::Result<> requireSuccess(const WorkflowState* state);

// The state data re-encoded and decoded leniently into T.
template <class T>
[[nodiscard]] base::Result<T> decodeStateData(const WorkflowState* state);

// ---- implementation details ----

[[nodiscard]] base::Result<base::json::Value> stateDataValue(const WorkflowState* state);

template <class T>
base::Result<T> decodeStateData(const WorkflowState* state) {
  auto value = TRY(stateDataValue(state));
  return base::json::fromValue<T>(value, base::json::Strictness::Lenient);
}

}  // namespace workflowapi
