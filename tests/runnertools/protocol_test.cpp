/*
 * Fixes the wire format of local tool calls: what a request line must look like, which refusal
 * each broken line gets, and the exact bytes of the answer. A request passes two stages,
 * decodeRequestLine() for framing, size and JSON, then validate() for the meaning of its fields.
 * Responses go through encodeResponseLine(), which puts a short refusal in place of a line over
 * the bound, or returns nothing if that doesn't fit either. Expected answers are compared byte for
 * byte, so a change of member order, escaping or message text fails here.
 */
#include "runnertools/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runnertools/socket_call.h"
#include "testkit/table.h"

namespace {

using runnertools::Request;
using runnertools::Response;

// Passes every check of validate(), so a row that changes one field shows the message of that
// field's rule alone.
Request validRequest() {
  return {.ProtocolVersion = "runner-local-tools-v2",
          .RequestID = "req-1",
          .Authorization = "token",
          .ToolName = "git.status",
          .Arguments = base::json::Value::object()};
}

// Each row pairs a change to the valid request with the message it must cause, "" meaning that it
// passes. Validation knows the tool names of both surfaces but not the session's policy, so
// sandbox.run is valid here even where the policy would later refuse it. A token of nothing but
// white space counts as missing, Unicode blanks included.
TEST(Request, ValidateRulesInOrder) {
  using V = base::json::Value;
  const std::vector<testkit::Row<Request>> rows = {
      {"valid", [](auto&) {}, ""},
      {"arguments with members", [](auto& r) { r.Arguments = V::parse(R"({"path":"a","n":[1]})"); }, ""},
      {"sandbox tool in any session", [](auto& r) { r.ToolName = "sandbox.run"; }, ""},
      {"longest request id", [](auto& r) { r.RequestID = std::string(128, 'r'); }, ""},
      {"old protocol", [](auto& r) { r.ProtocolVersion = "runner-local-tools-v1"; },
       "local tool protocol version is missing or unsupported"},
      {"no protocol", [](auto& r) { r.ProtocolVersion.clear(); },
       "local tool protocol version is missing or unsupported"},
      {"protocol checked first",
       [](auto& r) {
         // Two fields are broken at once, and the single message that comes back shows which rule
         // runs first.
         r.ProtocolVersion.clear();
         r.RequestID.clear();
       },
       "local tool protocol version is missing or unsupported"},
      {"no request id", [](auto& r) { r.RequestID.clear(); }, "local tool request_id is missing or invalid"},
      {"request id too long", [](auto& r) { r.RequestID = std::string(129, 'r'); },
       "local tool request_id is missing or invalid"},
      {"request id starts with a dot", [](auto& r) { r.RequestID = ".req"; },
       "local tool request_id is missing or invalid"},
      {"request id with a blank", [](auto& r) { r.RequestID = "req 1"; },
       "local tool request_id is missing or invalid"},
      {"request id with a line feed", [](auto& r) { r.RequestID = "req\n"; },
       "local tool request_id is missing or invalid"},
      {"no authorization", [](auto& r) { r.Authorization.clear(); }, "local tool authorization is required"},
      {"blank authorization", [](auto& r) { r.Authorization = " \t\r\n"; }, "local tool authorization is required"},
      {"unicode blank authorization", [](auto& r) { r.Authorization = "\u00a0\u3000"; },
       "local tool authorization is required"},
      {"unknown tool", [](auto& r) { r.ToolName = "shell.exec"; }, "local tool name is unknown"},
      {"tool name case", [](auto& r) { r.ToolName = "Git.status"; }, "local tool name is unknown"},
      {"no tool", [](auto& r) { r.ToolName.clear(); }, "local tool name is unknown"},
      {"null arguments", [](auto& r) { r.Arguments = nullptr; }, "local tool arguments must be a JSON object"},
      {"array arguments", [](auto& r) { r.Arguments = V::array(); }, "local tool arguments must be a JSON object"},
      {"string arguments", [](auto& r) { r.Arguments = "{}"; }, "local tool arguments must be a JSON object"},
      {"number arguments", [](auto& r) { r.Arguments = 1; }, "local tool arguments must be a JSON object"},
  };
  testkit::checkRows(validRequest(), rows, [](const Request& r) { return r.validate(); });
}

// Decoding accepts a request without arguments and leaves them null; it is validate() that refuses
// it. A caller that skipped validate() would have to deal with arguments that are no object.
TEST(Request, AbsentArgumentsFailValidationAfterDecoding) {
  const auto decoded = runnertools::decodeRequestLine(
      R"({"protocol_version":"runner-local-tools-v2","request_id":"r","authorization":"t","tool_name":"git.log"})"
      "\n",
      65536);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(testkit::errorText(decoded->validate()), "local tool arguments must be a JSON object");
}

// The tests below cut off the line feed, add data after the object and set bounds around the exact
// length, so a change to this text has to keep its size or adjust those rows.
constexpr std::string_view kValidLine =
    R"({"protocol_version":"runner-local-tools-v2","request_id":"req-1","authorization":"tok","tool_name":"git.status","arguments":{}})"
    "\n";

using runnertools::testing::refusalLine;

// All three refusals have an empty request id, since no request was decoded from which one could
// be taken. Framing and JSON errors share a code and differ only in their message.
const std::string kFraming = refusalLine("request_invalid", "local tool request framing is invalid");
const std::string kTooLarge = refusalLine("request_too_large", "local tool request exceeded its bound");
const std::string kNotJSON = refusalLine("request_invalid", "local tool request is not valid JSON");

// The decoded request as one line for comparison, or the refusal's bytes.
std::string frameOutcome(std::string_view line, int64_t maxRequestBytes) {
  const auto decoded = runnertools::decodeRequestLine(line, maxRequestBytes);
  // The response bound is far above the size of these refusals, so they are encoded as they are
  // and not replaced by response_too_large.
  if (!decoded) return runnertools::encodeResponseLine(decoded.error(), 262144);
  // Empty fields still leave their blanks, so a request decoded from null, with no id, tool or
  // token, reads "request", four blanks and "null".
  return "request " + decoded->RequestID + " " + decoded->ToolName + " " + decoded->Authorization + " " +
         decoded->Arguments.dump();
}

// The checks run in a fixed order. Line feed and size come first, then the first JSON value is
// decoded, and only then is the rest of the line looked at. An undeclared key in the first object
// is therefore reported as bad JSON even with data after it, while a sound first object followed
// by a broken one counts as trailing data. That refusal can echo the request id, because the first
// object has been decoded by then.
TEST(RequestLine, DecodingAndRefusals) {
  const std::string kValid = "request req-1 git.status tok {}";
  struct Case {
    std::string name;
    std::string line;
    int64_t max;
    std::string want;
  };
  // At 127 bytes it is just within a bound of 127 yet still refused, for its missing line feed.
  const std::string withoutFeed(kValidLine.substr(0, kValidLine.size() - 1));
  const Case cases[] = {
      {"valid", std::string(kValidLine), 65536, kValid},
      {"white space around", " \t" + withoutFeed + " \r\n", 65536, kValid},
      {"empty", "", 65536, kFraming},
      {"no line feed", withoutFeed, 65536, kFraming},
      {"line feed only", "\n", 65536, kNotJSON},
      {"not JSON", "hello\n", 65536, kNotJSON},
      {"cut inside", withoutFeed.substr(0, 40) + "\n", 65536, kNotJSON},
      {"array", "[]\n", 65536, kNotJSON},
      {"undeclared key",
       R"({"request_id":"req-1","extra":1})"
       "\n",
       65536, kNotJSON},
      {"wrong type",
       R"({"request_id":5})"
       "\n",
       65536, kNotJSON},
      {"null request", "null\n", 65536, "request    null"},
      {"keys match case-insensitively",
       R"({"REQUEST_ID":"r2","Tool_Name":"git.log"})"
       "\n",
       65536, "request r2 git.log  null"},
      {"null arguments",
       R"({"request_id":"r3","arguments":null})"
       "\n",
       65536, "request r3   null"},
      {"trailing object", withoutFeed + "{}\n", 65536,
       refusalLine("request_invalid", "local tool request contains trailing data", "req-1")},
      {"trailing garbage", withoutFeed + " x\n", 65536,
       refusalLine("request_invalid", "local tool request contains trailing data", "req-1")},
      {"trailing data before a broken request",
       R"({"request_id":"<r&>"} {)"
       "\n",
       65536, refusalLine("request_invalid", "local tool request contains trailing data", "\\u003cr\\u0026\\u003e")},
      {"undeclared key before trailing data",
       R"({"x":1} {})"
       "\n",
       65536, kNotJSON},
      // kValidLine is 128 bytes with its line feed.
      {"exactly at the bound", std::string(kValidLine), 128, kValid},
      {"line feed one byte over", std::string(kValidLine), 127, kTooLarge},
      {"cut by the reader", withoutFeed, 127, kFraming},
  };
  // Guards the rows with bounds of 128 and 127: if the line's length changed, they would no longer
  // test the edge.
  ASSERT_EQ(kValidLine.size(), 128u);
  for (const Case& c : cases) EXPECT_EQ(frameOutcome(c.line, c.max), c.want) << c.name;
}

TEST(RequestLine, BoundAtTheDefaultRequestSize) {
  // A request padded through its token to exactly 65536 bytes, line feed
  // included.
  const std::string head =
      R"({"protocol_version":"runner-local-tools-v2","request_id":"big","tool_name":"git.status","authorization":")";
  const std::string tail = R"(","arguments":{}})";
  // The token fills what the other parts leave: head and tail take 122 bytes and the line feed 1,
  // so 65536 - 123 = 65413 characters remain, the size checked below.
  std::string line = head + std::string(65536 - head.size() - tail.size() - 1, 't') + tail + "\n";
  ASSERT_EQ(line.size(), 65536u);
  const auto accepted = runnertools::decodeRequestLine(line, 65536);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->Authorization.size(), 65413u);

  // One more token character makes 65537 bytes, line feed included. The JSON is still sound, so
  // the size alone causes the refusal.
  line.insert(head.size(), "t");
  EXPECT_EQ(frameOutcome(line, 65536), kTooLarge);
  line.pop_back();  // the reader stops at 65537 bytes, before the line feed
  EXPECT_EQ(frameOutcome(line, 65536), kFraming);
}

// The path holds three characters that are escaped in the output, so raw and encoded sizes differ.
// ResultBytes is set by hand to the encoded size of this result; a change to the result needs a
// new number here and in kSuccessLine.
Response successResponse() {
  Response response;
  response.ProtocolVersion = "runner-local-tools-v2";
  response.RequestID = "req-7";
  response.Success = true;
  response.Result = base::json::Value::parse(R"({"path":"a<b>&c.txt","lines":[1,2],"empty":{}})");
  response.Audit = {.ToolName = "workspace.read_file", .Success = true, .DurationMS = 12, .ResultBytes = 61};
  return response;
}

// Members of the result keep the order in which they were parsed, "path" before "lines" before
// "empty", and are not sorted. A success has no "error" member, just as the failure below has no
// "result".
constexpr std::string_view kSuccessLine =
    R"({"protocol_version":"runner-local-tools-v2","request_id":"req-7","success":true,)"
    R"("result":{"path":"a\u003cb\u003e\u0026c.txt","lines":[1,2],"empty":{}},)"
    R"("audit":{"tool_name":"workspace.read_file","success":true,"duration_ms":12,"result_bytes":61}})"
    "\n";

// What replaces a response over its bound: the request id and tool name are kept, while success,
// duration and result size are reset, so the audit no longer describes the call that ran.
constexpr std::string_view kReplacedLine =
    R"({"protocol_version":"runner-local-tools-v2","request_id":"req-7","success":false,)"
    R"("error":{"code":"response_too_large","message":"local tool response exceeded its bound","retryable":false},)"
    R"("audit":{"tool_name":"workspace.read_file","success":false,"duration_ms":0,"result_bytes":0}})"
    "\n";

TEST(ResponseLine, EncodedByteForByte) {
  EXPECT_EQ(runnertools::encodeResponseLine(successResponse(), 262144), kSuccessLine);

  // No result is set, and the encoder leaves the member out instead of writing null. The audit
  // fields not set here are still written, as false and 0.
  Response failed;
  failed.ProtocolVersion = "runner-local-tools-v2";
  failed.RequestID = "req-8";
  failed.Error = {.Code = "command_busy", .Message = "another command is running", .Retryable = true};
  failed.Audit = {.ToolName = "test.run", .DurationMS = 3};
  EXPECT_EQ(runnertools::encodeResponseLine(failed, 262144),
            R"({"protocol_version":"runner-local-tools-v2","request_id":"req-8","success":false,)"
            R"("error":{"code":"command_busy","message":"another command is running","retryable":true},)"
            R"("audit":{"tool_name":"test.run","success":false,"duration_ms":3,"result_bytes":0}})"
            "\n");
}

TEST(ResponseLine, BoundCountsEscapesAndTheLineFeed) {
  // The escaped result is what counts: the raw result would be 15 bytes shorter.
  ASSERT_EQ(kSuccessLine.size(), 246u);
  struct Case {
    std::string name;
    int64_t max;
    std::string_view want;
  };
  // The replacement is 282 bytes itself, 258 without the id and tool name:
  // below that bound it cannot be sent either (what it keeps within a bound
  // is shown below).
  ASSERT_EQ(kReplacedLine.size(), 282u);
  // 231 is the 246 bytes of the line less the 15 that escaping adds, three characters growing by 5
  // bytes each. An encoder that measured the raw text would send the line at this bound.
  const Case cases[] = {
      {"exactly at the bound", 246, kSuccessLine},
      {"one byte over", 245, ""},
      {"bound of the raw bytes", 231, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(runnertools::encodeResponseLine(successResponse(), c.max), c.want) << c.name;
}

// A bound below the request bound is allowed, so the replacement itself
// must fit: it echoes only a valid request id and leaves out what does not
// fit; below the bare replacement nothing is answered at all.
TEST(ResponseLine, TheReplacementStaysWithinTheBound) {
  // With the 258 bytes of the bare replacement, this id of 128 makes 386 and the tool name of 19
  // makes 405. So a bound of 405 keeps both, 404 drops the tool name, 385 drops the id as well,
  // and 257 leaves nothing to send.
  const std::string validID = "r" + std::string(127, '7');  // the longest valid id
  const std::string tool = "workspace.read_file";
  const std::string message = "local tool response exceeded its bound";
  const std::string full = refusalLine("response_too_large", message, validID, tool);
  const std::string withoutTool = refusalLine("response_too_large", message, validID);
  const std::string bare = refusalLine("response_too_large", message);
  // The text of 300000 bytes is over the largest bound in the table, 262144, so each response
  // built here has to be replaced. The id and tool name are parameters, as they are the parts the
  // replacement may echo.
  auto large = [&](std::string id, std::string toolName = "workspace.read_file") {
    Response response = successResponse();
    response.RequestID = std::move(id);
    response.Audit.ToolName = std::move(toolName);
    response.Result = base::json::Value::object({{"text", std::string(300000, 'x')}});
    return response;
  };
  struct Case {
    std::string name;
    Response response;
    int64_t max;
    std::string want;
  };
  // An id that breaks the pattern is left out even when there is room for it, and the tool name is
  // then still kept. In the last row the response is itself a refusal: its long id puts it over
  // the bound, so its own code gives way to response_too_large.
  const std::vector<Case> cases = {
      {"valid id and tool name", large(validID), static_cast<int64_t>(full.size()), full},
      {"one byte short drops the tool name", large(validID), static_cast<int64_t>(full.size()) - 1, withoutTool},
      {"then the id", large(validID), static_cast<int64_t>(withoutTool.size()) - 1, bare},
      {"the bare replacement exactly", large(validID), static_cast<int64_t>(bare.size()), bare},
      {"below it nothing", large(validID), static_cast<int64_t>(bare.size()) - 1, ""},
      {"the smallest bound", large(validID), 1, ""},
      {"an id one byte too long is not echoed", large(validID + "7"), 262144,
       refusalLine("response_too_large", message, "", tool)},
      {"an id of the request bound is not echoed", large(std::string(65536, 'a')), 600,
       refusalLine("response_too_large", message, "", tool)},
      {"nor one that breaks the pattern", large("bad id"), 600, refusalLine("response_too_large", message, "", tool)},
      {"a tool name of the request bound is dropped", large("req-7", std::string(65000, 't')), 600,
       refusalLine("response_too_large", message, "req-7")},
      {"a refusal echoing a long invalid id",
       runnertools::refusal(runnertools::kRequestTrailingData, std::string(60000, '<')), 300, bare},
  };
  for (const auto& c : cases) {
    const std::string line = runnertools::encodeResponseLine(c.response, c.max);
    EXPECT_EQ(line, c.want) << c.name;
    // Checked apart from the expected text, so the bound holds for every row, the line feed
    // counted and the empty answer included.
    EXPECT_LE(static_cast<int64_t>(line.size()), c.max) << c.name;
  }
}

// The size is that of the encoded text: {"a":"<"} has 9 bytes, and its "<" grows from 1 to 6,
// which makes 14. The first value is the number successResponse() puts in its audit.
TEST(ResponseLine, ResultBytesCountEscapes) {
  EXPECT_EQ(runnertools::resultBytes(successResponse().Result), 61);
  EXPECT_EQ(runnertools::resultBytes(base::json::Value::parse(R"({"a":"<"})")), 14);
  EXPECT_EQ(runnertools::resultBytes(base::json::Value::array()), 2);
}

// Several errors share a code, such as request_invalid for framing, JSON, trailing data and
// invalid fields, so only the message tells them apart. Clients may depend on either text.
TEST(ProtocolErrors, CodesAndMessages) {
  struct Case {
    runnertools::ProtocolError error;
    std::string_view want;
  };
  const Case cases[] = {
      {runnertools::kRequestUnreadable, "request_unreadable: local tool request could not be read"},
      {runnertools::kRequestFramingInvalid, "request_invalid: local tool request framing is invalid"},
      {runnertools::kRequestTooLarge, "request_too_large: local tool request exceeded its bound"},
      {runnertools::kRequestNotJSON, "request_invalid: local tool request is not valid JSON"},
      {runnertools::kRequestTrailingData, "request_invalid: local tool request contains trailing data"},
      {runnertools::kRequestInvalid, "request_invalid: local tool request is invalid"},
      {runnertools::kAuthorizationRejected, "authorization_rejected: local tool authorization was rejected"},
      {runnertools::kRequestReplayed, "request_replayed: local tool request_id was already used"},
      {runnertools::kResponseTooLarge, "response_too_large: local tool response exceeded its bound"},
      {runnertools::kToolNotAllowed, "tool_not_allowed: local tool is disabled by the assignment policy"},
      {runnertools::kArgumentsInvalid, "invalid_arguments: local tool arguments do not match the schema"},
      {runnertools::kArgumentsTrailingData, "invalid_arguments: local tool arguments contain trailing data"},
      {runnertools::kUnknownTool, "unknown_tool: local tool name is unknown"},
  };
  for (const Case& c : cases) {
    const auto error = c.error.toResponseError();
    EXPECT_EQ(error.Code + ": " + error.Message, c.want);
    // None of these errors is worth repeating unchanged, unlike command_busy in the encoding test
    // above, which is marked retryable.
    EXPECT_FALSE(error.Retryable) << c.want;
  }
}

}  // namespace
