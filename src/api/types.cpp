/*
 * Turns the relay's JSON into events whose bodies are plain bytes. decodePollAnswer picks the
 * array or the object form from the first character that is not blank, then the raw items go
 * through decodeEvent one by one. An item is first read into a record that leaves its body
 * undecoded, because the choice between text and Base64 rests on other keys of the same item.
 * Explicit marks decide first; without them the content type and a trial decode do. Errors travel
 * up through TRY, so a caller gets a whole result or none.
 */
#include "api/types.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"

namespace api {

namespace {

// The wire form of an event: Event's keys, the body kept raw, and the two
// keys that only mark the body.
struct RawEvent {
  std::string uuid;
  std::string received_at;
  std::string method;
  std::string path;
  std::string request_path;
  std::string uri;
  std::map<std::string, std::string> headers;
  base::json::Value body;
  std::map<std::string, std::string> query_params;
  std::string content_type;
  std::string body_encoding;
  // Optional because absent and false differ: false overrides a body_encoding of "base64", absent
  // leaves body_encoding in charge.
  std::optional<bool> body_base64;

  static constexpr std::string_view kName = "rawEvent";
  static constexpr std::string_view kGoType = "api.rawEvent";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("uuid", &RawEvent::uuid), base::json::field("received_at", &RawEvent::received_at),
      base::json::field("method", &RawEvent::method), base::json::field("path", &RawEvent::path),
      base::json::field("request_path", &RawEvent::request_path), base::json::field("uri", &RawEvent::uri),
      base::json::field("headers", &RawEvent::headers), base::json::field("body", &RawEvent::body),
      base::json::field("query_params", &RawEvent::query_params),
      base::json::field("content_type", &RawEvent::content_type),
      base::json::field("body_encoding", &RawEvent::body_encoding),
      base::json::field("body_base64", &RawEvent::body_base64));
};

// The object form of a poll answer; events stay raw until each is decoded
// by decodeEvent.
struct PollEventsResponse {
  std::vector<base::json::Value> events;
  std::string forward_url;
  int64_t total = 0;            // read and ignored
  int64_t picked_up_count = 0;  // read and ignored

  static constexpr std::string_view kName = "PollEventsResponse";
  static constexpr std::string_view kGoType = "api.PollEventsResponse";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("events", &PollEventsResponse::events),
      base::json::field("forward_url", &PollEventsResponse::forward_url, base::json::OmitEmpty),
      base::json::field("total", &PollEventsResponse::total, base::json::OmitEmpty),
      base::json::field("picked_up_count", &PollEventsResponse::picked_up_count, base::json::OmitEmpty));
};

const base::Error& invalidBase64() {
  // Built on the first call and then shared, so both places that reject a body report the same
  // text.
  static const base::Error e("decode event body as base64: invalid data");
  return e;
}

// Relayed bodies may be wrapped in lines; the breaks carry no data.
std::optional<std::string> decodeSkippingLineBreaks(std::string_view text, base::Base64Alphabet alphabet,
                                                    base::Base64Padding padding) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    // Dropped before decoding, because a break is outside both alphabets and would upset the count
    // of four: "TWFu\r\nTQ==" has ten characters but eight symbols, and gives "ManM".
    if (c != '\r' && c != '\n') symbols.push_back(c);
  }
  return base::decodeBase64(symbols, alphabet, padding, base::Base64UnusedBits::MustBeZero);
}

// Strips the front only, since decodePollAnswer looks just at the first character; the JSON
// decoders get the answer untrimmed.
std::string_view trimBlanks(std::string_view s) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

base::Result<std::vector<Event>> decodeEvents(const std::vector<base::json::Value>& items) {
  std::vector<Event> events;
  events.reserve(items.size());
  // TRY leaves at the first event that fails, and the events decoded before it are dropped.
  for (const auto& item : items) events.push_back(TRY(decodeEvent(item)));
  return events;
}

}  // namespace

base::Result<Event> decodeEvent(const base::json::Value& wire) {
  auto raw = TRY(base::json::fromValue<RawEvent>(wire, base::json::Strictness::Lenient));
  // Must run before the moves below, as it takes views of raw's strings.
  auto body = TRY(decodeEventBody(raw.body, raw.content_type, raw.body_encoding, raw.body_base64));
  return Event{.UUID = std::move(raw.uuid),
               .ReceivedAt = std::move(raw.received_at),
               .Method = std::move(raw.method),
               .Path = std::move(raw.path),
               .RequestPath = std::move(raw.request_path),
               .URI = std::move(raw.uri),
               .Headers = std::move(raw.headers),
               .Body = std::move(body),
               .QueryParams = std::move(raw.query_params),
               .ContentType = std::move(raw.content_type)};
}

base::Result<std::string> decodeEventBody(const base::json::Value& body, std::string_view contentType,
                                          std::string_view bodyEncoding, std::optional<bool> bodyBase64) {
  if (body.is_null()) return std::string();
  if (body.is_string()) {
    const auto& text = body.get_ref<const std::string&>();
    // With no marks, "TQ==" stays as written under text/plain and becomes "M" under
    // application/octet-stream.
    if (!shouldDecodeBodyString(text, contentType, bodyEncoding, bodyBase64)) return text;
    auto decoded = decodeBase64String(text);
    if (decoded) return decoded;
    // A body marked as Base64 must not be passed on undecoded, so here the failure is an error.
    if (isExplicitBase64(bodyEncoding, bodyBase64)) return base::fail(invalidBase64());
    return text;
  }
  if (body.is_array()) {
    auto bytes = TRY(base::json::fromValue<std::vector<uint8_t>>(body, base::json::Strictness::Lenient));
    // [77, 97, 110] gives "Man"; the copy goes by iterators, so zero bytes inside the array are
    // kept.
    return std::string(bytes.begin(), bytes.end());
  }
  return base::fail("decode event body: unsupported JSON type");
}

bool isExplicitBase64(std::string_view bodyEncoding, std::optional<bool> bodyBase64) {
  if (bodyBase64) return *bodyBase64;
  return base::toLowerUnicode(base::trimSpace(bodyEncoding)) == "base64";
}

bool shouldDecodeBodyString(std::string_view text, std::string_view contentType, std::string_view bodyEncoding,
                            std::optional<bool> bodyBase64) {
  // No trial decode here: bad data under an explicit mark has to reach decodeEventBody, which
  // reports it.
  if (isExplicitBase64(bodyEncoding, bodyBase64)) return true;
  // The trial decode comes last, after the cheaper tests, and its bytes are dropped;
  // decodeEventBody decodes the string again.
  return !isProbablyTextContentType(contentType) && !base::trimSpace(contentType).empty() &&
         decodeBase64String(text).has_value();
}

base::Result<std::string> decodeBase64String(std::string_view text) {
  text = base::trimSpace(text);
  if (text.empty()) return std::string();
  for (auto alphabet : {base::Base64Alphabet::Standard, base::Base64Alphabet::UrlSafe}) {
    for (auto padding : {base::Base64Padding::Required, base::Base64Padding::None}) {
      // "-_8" fails the first three attempts, by alphabet or by length, and the fourth gives the
      // bytes FB FF. Text without "+", "/", "-" or "_" decodes alike in both alphabets, so their
      // order cannot change its bytes; text mixing the two pairs fails all attempts.
      if (auto decoded = decodeSkippingLineBreaks(text, alphabet, padding)) return *decoded;
    }
  }
  return base::fail(invalidBase64());
}

bool isProbablyTextContentType(std::string_view contentType) {
  // Without a ";" find gives npos and substr keeps the whole string. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  std::string media = base::toLowerUnicode(base::trimSpace(contentType.substr(0, contentType.find(';'))));
  // An empty type counts as text, so an unmarked body that came without a content type is kept as
  // written.
  if (media.empty() || media.starts_with("text/")) return true;
  static constexpr std::array<std::string_view, 7> kTextMarks = {
      "json", "xml", "yaml", "javascript", "ecmascript", "graphql", "x-www-form-urlencoded"};
  // Matching anywhere in the name also covers suffixed types such as "application/problem+json"
  // and "image/svg+xml".
  return std::ranges::any_of(kTextMarks, [&](std::string_view mark) { return media.find(mark) != std::string::npos; });
}

base::Result<PollResult> decodePollAnswer(std::string_view body) {
  if (trimBlanks(body).starts_with('[')) {
    return base::wrap("decode poll events array", [&]() -> base::Result<PollResult> {
      auto value = TRY(base::json::parse(body));
      auto items = TRY(base::json::fromValue<std::vector<base::json::Value>>(value, base::json::Strictness::Lenient));
      // The array form has no place for a forward URL, so it is left empty.
      return PollResult{.Events = TRY(decodeEvents(items)), .ForwardURL = ""};
    });
  }
  return base::wrap("decode poll events object", [&]() -> base::Result<PollResult> {
    auto answer = TRY(base::json::decodeLenient<PollEventsResponse>(body));
    return PollResult{.Events = TRY(decodeEvents(answer.events)), .ForwardURL = std::move(answer.forward_url)};
  });
}

}  // namespace api
