// The event wire format: which string bodies are Base64, which are text,
// byte arrays, and the two forms of a poll answer.
#include "api/types.h"

#include <gtest/gtest.h>

#include "testkit/table.h"

namespace {

using testkit::errorText;

struct BodyCase {
  std::string name;
  std::string eventJSON;  // one wire event
  std::string wantBody;
  std::string wantError;  // "" for success
};

TEST(EventBody, DecodesStringsArraysAndMarksAsTheRulesSay) {
  const std::vector<BodyCase> cases = {
      {"null body", R"({"body": null})", "", ""},
      {"missing body", R"({"uuid": "e1"})", "", ""},
      {"padded base64 with a binary content type",
       R"({"body": "aGVsbG8=", "content_type": "application/octet-stream"})", "hello", ""},
      {"base64 text with a text content type stays text",
       R"({"body": "aGVsbG8=", "content_type": "text/plain; charset=utf-8"})", "aGVsbG8=", ""},
      {"no content type stays text", R"({"body": "aGVsbG8="})", "aGVsbG8=", ""},
      {"blank content type stays text", R"({"body": "aGVsbG8=", "content_type": "  "})", "aGVsbG8=", ""},
      {"unpadded with encoding BASE64 in blanks", R"({"body": "aGVsbG8", "body_encoding": " BASE64 "})", "hello", ""},
      {"url-safe alphabet when marked", R"({"body": "-_8", "body_base64": true})", "\xfb\xff", ""},
      {"line breaks inside base64 are skipped", R"({"body": "aGVs\r\nbG8=", "body_base64": true})", "hello", ""},
      {"marked base64 that does not decode fails", R"({"body": "not base64!", "body_base64": true})", "",
       "decode event body as base64: invalid data"},
      {"nonzero unused bits are not base64", R"({"body": "aGVsbG9=", "body_base64": true})", "",
       "decode event body as base64: invalid data"},
      {"body_base64 false with bad data is text", R"({"body": "not base64!", "body_base64": false})", "not base64!",
       ""},
      {"unmarked bad data is text", R"({"body": "not base64!", "content_type": "image/png"})", "not base64!", ""},
      {"body_base64 false outweighs body_encoding under json",
       R"({"body": "aGVsbG8=", "body_base64": false, "body_encoding": "base64", "content_type": "application/json"})",
       "aGVsbG8=", ""},
      {"body_base64 false still lets the content type decode",
       R"({"body": "aGVsbG8=", "body_base64": false, "body_encoding": "base64",
           "content_type": "application/octet-stream"})",
       "hello", ""},
      {"empty marked string is empty", R"({"body": "  ", "body_base64": true})", "", ""},
      {"array of bytes", R"({"body": [104, 105]})", "hi", ""},
      {"array element above 255", R"({"body": [104, 256]})", "",
       "json: cannot unmarshal number 256 into Go value of type uint8"},
      {"array element that is a string", R"({"body": [104, "i"]})", "",
       "json: cannot unmarshal string into Go value of type uint8"},
      {"object body", R"({"body": {"a": 1}})", "", "decode event body: unsupported JSON type"},
      {"number body", R"({"body": 12})", "", "decode event body: unsupported JSON type"},
      {"boolean body", R"({"body": true})", "", "decode event body: unsupported JSON type"},
  };
  for (const auto& c : cases) {
    auto wire = base::json::parse(c.eventJSON);
    ASSERT_TRUE(wire) << c.name;
    auto event = api::decodeEvent(*wire);
    EXPECT_EQ(errorText(event), c.wantError) << c.name;
    if (event) {
      EXPECT_EQ(event->Body, c.wantBody) << c.name;
    }
  }
}

TEST(EventBody, ContentTypesThatCountAsText) {
  for (std::string_view text : {"", "Application/JSON", "application/vnd.api+json", "application/problem+xml",
                                "text/csv", "application/x-www-form-urlencoded; charset=utf-8", " TEXT/HTML ;q=1",
                                "application/x-yaml", "application/graphql", "application/ecmascript"}) {
    EXPECT_TRUE(api::isProbablyTextContentType(text)) << text;
  }
  for (std::string_view binary : {"application/octet-stream", "image/png", "multipart/form-data", "application/pdf"}) {
    EXPECT_FALSE(api::isProbablyTextContentType(binary)) << binary;
  }
}

TEST(Event, KeepsTheOtherFieldsAndRefusesHeadersThatAreNotStrings) {
  auto wire = base::json::parse(R"({"uuid": "e1", "received_at": "2026-01-02T03:04:05Z", "method": "post",
      "path": "/p", "request_path": "/r", "uri": "/u?x=1", "headers": {"X-A": "1"}, "query_params": {"q": "v"},
      "content_type": "text/plain", "unknown": [1, 2], "body": "hi"})");
  ASSERT_TRUE(wire);
  auto event = api::decodeEvent(*wire);
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_EQ(event->UUID, "e1");
  EXPECT_EQ(event->ReceivedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(event->Method, "post");
  EXPECT_EQ(event->Path, "/p");
  EXPECT_EQ(event->RequestPath, "/r");
  EXPECT_EQ(event->URI, "/u?x=1");
  EXPECT_EQ(event->Headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
  EXPECT_EQ(event->QueryParams, (std::map<std::string, std::string>{{"q", "v"}}));
  EXPECT_EQ(event->ContentType, "text/plain");
  EXPECT_EQ(event->Body, "hi");

  auto badHeader = base::json::parse(R"({"headers": {"X-A": 1}})");
  ASSERT_TRUE(badHeader);
  EXPECT_EQ(errorText(api::decodeEvent(*badHeader)),
            "json: cannot unmarshal number into Go struct field rawEvent.headers of type string");
}

struct PollCase {
  std::string name;
  std::string body;
  size_t wantEvents;
  std::string wantForwardURL;
  std::string wantError;
};

TEST(PollAnswer, ArrayAndObjectForms) {
  const std::vector<PollCase> cases = {
      {"empty array", "[]", 0, "", ""},
      {"empty object", "{}", 0, "", ""},
      {"leading white space before an array", " \t\r\n[{\"uuid\": \"e1\"}]", 1, "", ""},
      {"object with a forward URL", R"({"events": [{"uuid": "e1"}, {"uuid": "e2"}], "forward_url": "http://h/x",
          "total": 2, "picked_up_count": 2, "extra": true})",
       2, "http://h/x", ""},
      {"empty answer", "", 0, "", "decode poll events object: unexpected end of JSON input"},
      {"a bracket is always an array", "[not json", 0, "",
       "decode poll events array: invalid character 'o' in literal null (expecting 'u')"},
      {"a bad event fails the array", R"([{"uuid": "e1"}, {"body": {"a": 1}}])", 0, "",
       "decode poll events array: decode event body: unsupported JSON type"},
      {"a bad event fails the object", R"({"events": [{"body": "%%", "body_base64": true}]})", 0, "",
       "decode poll events object: decode event body as base64: invalid data"},
      {"trailing data after the object", "{} {}", 0, "",
       "decode poll events object: invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    auto result = api::decodePollAnswer(c.body);
    EXPECT_EQ(errorText(result), c.wantError) << c.name;
    if (!result) continue;
    EXPECT_EQ(result->Events.size(), c.wantEvents) << c.name;
    EXPECT_EQ(result->ForwardURL, c.wantForwardURL) << c.name;
  }
}

TEST(Acknowledgement, SendsOnlyTheStatusWhenTheRestIsEmpty) {
  EXPECT_EQ(*base::json::encode(api::AcknowledgeRequest{.local_status_code = 0}), R"({"local_status_code":0})");
  EXPECT_EQ(*base::json::encode(api::AcknowledgeRequest{.local_status_code = 500,
                                                        .local_response_body = "<b>\xff",
                                                        .forwarded_at = "2026-01-02T03:04:05Z",
                                                        .error_message = "e"}),
            R"({"local_status_code":500,"local_response_body":"\u003cb\u003e\ufffd",)"
            R"("forwarded_at":"2026-01-02T03:04:05Z","error_message":"e"})");
}

}  // namespace
