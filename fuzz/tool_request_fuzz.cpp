// Arbitrary bytes as one request line of the local tool protocol. A line is
// either a request or the answer to send instead; a request that decodes is
// checked as the server checks it, and every answer fits its bound and is
// one line of JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "runnertools/protocol.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr int64_t kMaxRequest = 4096;
constexpr int64_t kMaxResponse = 1024;

void checkAnswer(const runnertools::Response& response) {
  const std::string line = runnertools::encodeResponseLine(response, kMaxResponse);
  check(!line.empty() && line.back() == '\n');
  check(static_cast<int64_t>(line.size()) <= kMaxResponse);
  check(line.find('\n') == line.size() - 1);
  check(base::json::parse(std::string_view(line).substr(0, line.size() - 1)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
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
