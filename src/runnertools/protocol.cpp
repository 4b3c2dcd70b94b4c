#include "runnertools/protocol.h"

#include "base/strings.h"
#include "runnertools/policy.h"

namespace runnertools {

base::Result<> Request::validate() const {
  if (ProtocolVersion != kProtocolVersion) {
    return base::fail("local tool protocol version is missing or unsupported");
  }
  if (!kRequestIDPattern.matches(RequestID)) return base::fail("local tool request_id is missing or invalid");
  if (base::trimSpace(Authorization).empty()) return base::fail("local tool authorization is required");
  if (!runnerprotocol::contains(toolSurface(""), ToolName) &&
      !runnerprotocol::contains(toolSurface(runnerprotocol::kSandboxProfile), ToolName)) {
    return base::fail("local tool name is unknown");
  }
  // Decoding already proved the arguments valid JSON; an absent key and the
  // literal null both arrive as null.
  if (!Arguments.is_object()) return base::fail("local tool arguments must be a JSON object");
  return {};
}

Response refusal(const ProtocolError& error, std::string requestID) {
  Response response;
  response.ProtocolVersion = std::string(kProtocolVersion);
  response.RequestID = std::move(requestID);
  response.Error = error.toResponseError();
  return response;
}

std::expected<Request, Response> decodeRequestLine(std::string_view line, int64_t maxRequestBytes) {
  if (line.empty() || line.back() != '\n') return std::unexpected(refusal(kRequestFramingInvalid));
  if (static_cast<int64_t>(line.size()) > maxRequestBytes) return std::unexpected(refusal(kRequestTooLarge));
  // The first value alone, as a stream decoder reads it, so that trailing
  // data is told apart from a malformed request.
  auto first = base::json::parseFirst(line);
  if (!first) return std::unexpected(refusal(kRequestNotJSON));
  auto request = base::json::fromValue<Request>(first->value, base::json::Strictness::Strict);
  if (!request) return std::unexpected(refusal(kRequestNotJSON));
  if (!first->rest.empty()) return std::unexpected(refusal(kRequestTrailingData, request->RequestID));
  return std::move(*request);
}

std::string encodeResponseLine(const Response& response, int64_t maxResponseBytes) {
  auto fits = [&](const base::Result<std::string>& encoded) {
    return encoded && static_cast<int64_t>(encoded->size()) < maxResponseBytes;  // the line feed makes one more
  };
  auto encoded = base::json::encode(response);
  if (!fits(encoded)) {
    // The tool has already run; only its answer is replaced. The replacement
    // is bounded too: it echoes a request id only when it is a valid one,
    // and drops the tool name, then the id, when they do not fit.
    Response replacement = refusal(kResponseTooLarge);
    if (kRequestIDPattern.matches(response.RequestID)) replacement.RequestID = response.RequestID;
    replacement.Audit.ToolName = response.Audit.ToolName;
    encoded = base::json::encode(replacement);
    if (!fits(encoded)) {
      replacement.Audit.ToolName.clear();
      encoded = base::json::encode(replacement);
    }
    if (!fits(encoded)) {
      replacement.RequestID.clear();
      encoded = base::json::encode(replacement);
    }
    if (!fits(encoded)) return {};
  }
  encoded->push_back('\n');
  return std::move(*encoded);
}

int64_t resultBytes(const base::json::Value& result) {
  const auto encoded = base::json::encode(result);
  return encoded ? static_cast<int64_t>(encoded->size()) : 0;
}

}  // namespace runnertools
