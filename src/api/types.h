// The records of the webhook relay on the core API: redirects, captured
// events with the rules that decide whether a string body is Base64 or
// text, poll answers and acknowledgements. Relay answers are decoded
// leniently: undeclared keys are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace api {

// One entry of the redirect list.
struct Redirect {
  std::string uuid;
  std::string name;        // may be empty
  std::string target_url;  // shown when the name is empty
  std::string created_at;  // as sent, not parsed

  static constexpr std::string_view kName = "Redirect";
  static constexpr std::string_view kGoType = "api.Redirect";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("uuid", &Redirect::uuid), base::json::field("name", &Redirect::name),
      base::json::field("target_url", &Redirect::target_url), base::json::field("created_at", &Redirect::created_at));
};

// One relayed webhook request as the program holds it.
struct Event {
  std::string UUID;
  std::string ReceivedAt;
  std::string Method;
  std::string Path;
  std::string RequestPath;
  std::string URI;
  std::map<std::string, std::string> Headers;
  std::string Body;  // bytes; empty when there is none
  std::map<std::string, std::string> QueryParams;
  std::string ContentType;
};

// The object form of a poll answer, and what a poll gives.
struct PollResult {
  std::vector<Event> Events;
  std::string ForwardURL;  // empty when the answer gave none
};

// The acknowledgement body, keys in this order.
struct AcknowledgeRequest {
  int64_t local_status_code = 0;  // 0 when the event was not delivered
  std::string local_response_body;
  std::string forwarded_at;
  std::string error_message;

  static constexpr std::string_view kName = "AcknowledgeRequest";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("local_status_code", &AcknowledgeRequest::local_status_code),
      base::json::field("local_response_body", &AcknowledgeRequest::local_response_body, base::json::OmitEmpty),
      base::json::field("forwarded_at", &AcknowledgeRequest::forwarded_at, base::json::OmitEmpty),
      base::json::field("error_message", &AcknowledgeRequest::error_message, base::json::OmitEmpty));
};

// Decodes one event from its wire form: the ten keys of Event, plus
// "body_encoding" and "body_base64" that only mark the body. Errors: the
// decoder's type errors (a header value that is not a string) and those of
// decodeEventBody.
[[nodiscard]] base::Result<Event> decodeEvent(const base::json::Value& wire);

// The bytes of a body given as raw JSON: null or missing is empty; a string
// is Base64 or text (see shouldDecodeBodyString); an array holds bytes
// 0..255. Errors: "decode event body: unsupported JSON type" (object,
// number, boolean), "decode event body as base64: invalid data" (a body
// explicitly marked Base64 that no decoder accepts), the decoder's error for
// an array element that is not a byte.
[[nodiscard]] base::Result<std::string> decodeEventBody(const base::json::Value& body, std::string_view contentType,
                                                        std::string_view bodyEncoding, std::optional<bool> bodyBase64);

// body_base64 when present, else whether body_encoding, trimmed, is
// "base64" in any case.
bool isExplicitBase64(std::string_view bodyEncoding, std::optional<bool> bodyBase64);

// Explicitly marked, or: a content type that is not blank, not text, and
// the string decodes.
bool shouldDecodeBodyString(std::string_view text, std::string_view contentType, std::string_view bodyEncoding,
                            std::optional<bool> bodyBase64);

// Trimmed text decoded by the first of: standard padded, standard unpadded,
// URL-safe padded, URL-safe unpadded; each strict (exact padding, zero
// unused bits), CR and LF skipped. Empty text is an empty body. Error:
// "decode event body as base64: invalid data".
[[nodiscard]] base::Result<std::string> decodeBase64String(std::string_view text);

// The media type (before ";", trimmed, lower-cased) is empty, begins with
// "text/", or mentions json, xml, yaml, javascript, ecmascript, graphql or
// x-www-form-urlencoded.
bool isProbablyTextContentType(std::string_view contentType);

// A poll answer: after leading blanks, "[" is an array of events, anything
// else the object form with "events" and "forward_url". Errors: "decode
// poll events array: %w", "decode poll events object: %w" (an empty answer
// included); one bad event fails the whole answer.
[[nodiscard]] base::Result<PollResult> decodePollAnswer(std::string_view body);

}  // namespace api
