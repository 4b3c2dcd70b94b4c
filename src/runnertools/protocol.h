// The records of the local tool protocol: one request line in, one response
// line out per connection. Requests are bounded before decoding and decoded
// strictly; responses are written by the standard encoder (<, > and & as
// \u003c \u003e \u0026), and the bounds count the bytes as sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"

namespace runnertools {

// One tool call.
struct Request {
  std::string ProtocolVersion;
  std::string RequestID;      // unique within the session
  std::string Authorization;  // the session token
  std::string ToolName;
  // Kept as received and decoded per tool; an absent key reads as null.
  base::json::Value Arguments;

  static constexpr std::string_view kName = "Request";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("protocol_version", &Request::ProtocolVersion),
      base::json::field("request_id", &Request::RequestID), base::json::field("authorization", &Request::Authorization),
      base::json::field("tool_name", &Request::ToolName), base::json::field("arguments", &Request::Arguments));

  // The first rule broken, in this order, with these texts (they stay in
  // the server; the client sees only kRequestInvalid):
  //   "local tool protocol version is missing or unsupported"
  //   "local tool request_id is missing or invalid"
  //   "local tool authorization is required"   (blank after trimming)
  //   "local tool name is unknown"             (on neither surface)
  //   "local tool arguments must be a JSON object"  (also null or absent)
  [[nodiscard]] base::Result<> validate() const;
};

struct ResponseError {
  std::string Code;  // stable snake_case
  std::string Message;
  bool Retryable = false;  // the same call may succeed later unchanged

  static constexpr std::string_view kName = "ResponseError";
  static constexpr auto kFields = std::make_tuple(base::json::field("code", &ResponseError::Code),
                                                  base::json::field("message", &ResponseError::Message),
                                                  base::json::field("retryable", &ResponseError::Retryable));
};

struct Audit {
  std::string ToolName;  // as received; empty in answers given before Handle
  bool Success = false;
  int64_t DurationMS = 0;   // whole milliseconds, truncated
  int64_t ResultBytes = 0;  // length of the encoded result; 0 on failure

  static constexpr std::string_view kName = "Audit";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("tool_name", &Audit::ToolName), base::json::field("success", &Audit::Success),
      base::json::field("duration_ms", &Audit::DurationMS), base::json::field("result_bytes", &Audit::ResultBytes));
};

// The single answer to a request.
struct Response {
  std::string ProtocolVersion;
  std::string RequestID;  // as received; empty when decoding failed
  bool Success = false;
  base::json::Value Result;            // omitted when null (every failure)
  std::optional<ResponseError> Error;  // omitted on success
  runnertools::Audit Audit;            // always present

  static constexpr std::string_view kName = "Response";
  static constexpr auto kFields = std::make_tuple(base::json::field("protocol_version", &Response::ProtocolVersion),
                                                  base::json::field("request_id", &Response::RequestID),
                                                  base::json::field("success", &Response::Success),
                                                  base::json::field("result", &Response::Result, base::json::OmitEmpty),
                                                  base::json::field("error", &Response::Error, base::json::OmitEmpty),
                                                  base::json::field("audit", &Response::Audit));
};

// A failure of the protocol layer; none is retryable.
struct ProtocolError {
  std::string_view code;
  std::string_view message;

  ResponseError toResponseError() const { return {std::string(code), std::string(message), false}; }
};

inline constexpr ProtocolError kRequestUnreadable{"request_unreadable", "local tool request could not be read"};
inline constexpr ProtocolError kRequestFramingInvalid{"request_invalid", "local tool request framing is invalid"};
inline constexpr ProtocolError kRequestTooLarge{"request_too_large", "local tool request exceeded its bound"};
inline constexpr ProtocolError kRequestNotJSON{"request_invalid", "local tool request is not valid JSON"};
inline constexpr ProtocolError kRequestTrailingData{"request_invalid", "local tool request contains trailing data"};
inline constexpr ProtocolError kRequestInvalid{"request_invalid", "local tool request is invalid"};
inline constexpr ProtocolError kAuthorizationRejected{"authorization_rejected",
                                                      "local tool authorization was rejected"};
inline constexpr ProtocolError kRequestReplayed{"request_replayed", "local tool request_id was already used"};
inline constexpr ProtocolError kResponseTooLarge{"response_too_large", "local tool response exceeded its bound"};
inline constexpr ProtocolError kToolNotAllowed{"tool_not_allowed", "local tool is disabled by the assignment policy"};
inline constexpr ProtocolError kArgumentsInvalid{"invalid_arguments", "local tool arguments do not match the schema"};
inline constexpr ProtocolError kArgumentsTrailingData{"invalid_arguments",
                                                      "local tool arguments contain trailing data"};
inline constexpr ProtocolError kUnknownTool{"unknown_tool", "local tool name is unknown"};

// An answer given before a request reaches its handler: not successful,
// the error, an empty audit.
Response refusal(const ProtocolError& error, std::string requestID = "");

// One request line as read: at most maxRequestBytes + 1 bytes, up to and
// including the first line feed. Returns the request, or the answer to send
// instead, checked in this order:
//   kRequestFramingInvalid  empty, or no final line feed (closed early or cut)
//   kRequestTooLarge        longer than maxRequestBytes
//   kRequestNotJSON         not a JSON Request (undeclared keys refused)
//   kRequestTrailingData    anything but white space after it; echoes the
//                           request's "request_id"
std::expected<Request, Response> decodeRequestLine(std::string_view line, int64_t maxRequestBytes);

// The bytes to write for response, line feed included, never more than
// maxResponseBytes. When it does not fit (or cannot be encoded) the answer
// becomes kResponseTooLarge with the same request id when that is a valid
// one, and an audit that keeps only the tool name; what of these does not
// fit is left out. Empty when not even the bare replacement fits: the
// connection is then closed without an answer.
std::string encodeResponseLine(const Response& response, int64_t maxResponseBytes);

// The length of result as the response writes it; 0 when it cannot be
// encoded.
int64_t resultBytes(const base::json::Value& result);

}  // namespace runnertools
