// Arbitrary bytes as one request line of the local tool protocol. A line is
// either a request or the answer to send instead; a request that decodes is
// checked as the server checks it, and every answer fits its bound, whatever
// the bound (smaller than the request's included), and is one line of JSON
// or, when not even the bare replacement fits, nothing. The server answers
// the line too: its answer fits the session's bound, and a call's deadline,
// sized from the agent's own numbers, is never past nor beyond the longest
// budget.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "runnertools/policy.h"
#include "runnertools/protocol.h"
#include "runnertools/server.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr int64_t kMaxRequest = 4096;
constexpr int64_t kMaxResponse = 1024;
// The bare "response_too_large" line: every bound from here on gets an answer.
constexpr int64_t kBareReplacement = 258;
constexpr int64_t kBounds[] = {1, kBareReplacement - 1, kBareReplacement, 300, 600, kMaxResponse, kMaxRequest};
// The session token of the fuzzed server; the seeds carry it.
constexpr std::string_view kToken = "fuzz-token-0123456789abcdef-0123456789";
// The longest budget of a call: sandbox.run's 900 s plus 60.
constexpr auto kLongestBudget = std::chrono::seconds(960);

void checkLine(const runnertools::Response& response, const std::string& line, int64_t bound) {
  check(static_cast<int64_t>(line.size()) <= bound);
  if (line.empty()) {
    check(bound < kBareReplacement);
    return;
  }
  check(line.back() == '\n' && line.find('\n') == line.size() - 1);
  auto parsed = base::json::parse(std::string_view(line).substr(0, line.size() - 1));
  check(parsed.has_value() && parsed->is_object());
  // The id sent back is the request's, or left out; a replaced answer
  // echoes only a valid one.
  const std::string echoed = parsed->value("request_id", "");
  check(echoed.empty() || echoed == response.RequestID);
  const auto error = parsed->find("error");
  if (error != parsed->end() && error->value("code", "") == "response_too_large") {
    check(echoed.empty() || runnertools::kRequestIDPattern.matches(echoed));
  }
}

void checkAnswer(const runnertools::Response& response) {
  for (int64_t bound : kBounds) checkLine(response, runnertools::encodeResponseLine(response, bound), bound);
}

// Answers with the arguments it was given, after checking the call's
// deadline.
class EchoHandler final : public runnertools::ToolHandler {
 public:
  explicit EchoHandler(runnertools::Policy policy) : policy_(std::move(policy)) {}
  const runnertools::Policy& policy() const override { return policy_; }
  std::expected<base::json::Value, runnertools::ResponseError> execute(const base::Context& ctx, std::string_view,
                                                                       std::string_view arguments) override {
    const auto deadline = ctx.deadline();
    check(deadline.has_value());
    const auto left = *deadline - base::Clock::now();
    check(left > std::chrono::nanoseconds::zero() && left <= kLongestBudget);
    auto value = base::json::parse(arguments);
    check(value.has_value());
    return std::move(*value);
  }

 private:
  runnertools::Policy policy_;
};

runnertools::Policy fuzzPolicy() {
  runnertools::Policy policy;
  policy.CodeExecEnabled = true;
  policy.ShellExecEnabled = true;
  policy.MaxRequestBytes = kMaxRequest;
  policy.MaxResponseBytes = kMaxResponse;
  return policy;
}

void serverAnswer(std::string_view line) {
  static const auto handler = std::make_shared<EchoHandler>(fuzzPolicy());
  // A server per line: ids are consumed, and a long run must not pile them up.
  auto server = runnertools::Server::create(kToken, handler);
  check(server.has_value());
  const auto accepted = base::Clock::now();
  const auto answer = (*server)->answer(base::Context::background(), accepted, line);
  check(static_cast<int64_t>(answer.line.size()) <= kMaxResponse);
  check(answer.writeDeadline > accepted &&
        answer.writeDeadline <= accepted + kLongestBudget + std::chrono::seconds(300));
  if (!answer.line.empty()) check(answer.line.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  serverAnswer(line);
  auto decoded = runnertools::decodeRequestLine(line, kMaxRequest);
  if (!decoded) {
    check(!decoded.error().Success && decoded.error().Error.has_value());
    checkAnswer(decoded.error());
    return 0;
  }
  check(static_cast<int64_t>(line.size()) <= kMaxRequest && line.back() == '\n');
  const runnertools::Request& request = *decoded;
  (void)request.validate();
  checkAnswer(runnertools::refusal(runnertools::kRequestInvalid, request.RequestID));
  runnertools::Response ok{.ProtocolVersion = request.ProtocolVersion,
                           .RequestID = request.RequestID,
                           .Success = true,
                           .Result = request.Arguments,
                           .Error = std::nullopt,
                           .Audit = {.ToolName = request.ToolName, .Success = true}};
  (void)runnertools::resultBytes(request.Arguments);
  checkAnswer(ok);
  return 0;
}
