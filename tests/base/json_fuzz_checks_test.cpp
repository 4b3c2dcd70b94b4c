// The JSON fuzz target's checks can fail: valid JSON within the documented
// limits must parse, and the judge of "valid" counts only what the parser
// documents it accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "json_checks.h"
#include "testkit/testkit.h"

namespace {

// For '{' each level opens with {"k": so that the next level becomes the member's value: nested(2,
// '{', "1", '}') gives {"k":{"k":1}}. Other openers are repeated as they are. depth must not be
// negative, since the cast to size_t would turn it into a huge count.
std::string nested(int depth, char open, const std::string& inner, char close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  text += inner;
  text.append(static_cast<size_t>(depth), close);
  return text;
}

// A string value of exactly size bytes of JSON text.
std::string stringOfSize(size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

TEST(JsonFuzzChecks, ValidJsonWithinTheLimitsKeepsEveryProperty) {
  // The brackets case puts 1001 of each opener inside one string, one more than the 1000 levels of
  // the nested cases, with an escaped quote between them. A judge that counted brackets in
  // strings, or ended the string at \", would get it wrong.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"an empty object", "{}"},
      {"an empty array", "[]"},
      {"white space around", " \t\r\n[1] \n"},
      {"numbers written otherwise than read", "[-0,1.0,1e3,1E+2,0.5e-3]"},
      {"a float below the range", "1e-400"},
      {"integers beyond int64", "[9223372036854775808,18446744073709551616,-9223372036854775809]"},
      {"an integer beyond uint64", "123456789012345678901234567890"},
      {"escapes and a surrogate pair", R"(["\u00e9\ud83d\ude00","\"\\\/\b\f\n\r\t"])"},
      {"a repeated key", R"({"a":1,"b":2,"a":3})"},
      {"arrays nested to the depth allowed", nested(1000, '[', "1", ']')},
      {"objects nested to the depth allowed", nested(1000, '{', "1", '}')},
      {"brackets inside strings", "[\"" + std::string(1001, '[') + "\\\"" + std::string(1001, '{') + "\"]"},
      {"a text of the limit's size", stringOfSize(fuzz::kJsonLimit)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fuzz::mustParse(text));
    // An empty result means that no property was broken; otherwise the text returned appears in
    // the failure message, under the case's name from the trace.
    EXPECT_EQ(fuzz::jsonFault(text), "");
  }
}

TEST(JsonFuzzChecks, TheSeedsKeepEveryProperty) {
  // Only the files' faults are checked, not mustParse, so a seed may be malformed JSON. A missing
  // directory makes the iterator throw, but an empty one passes without checking anything.
  for (const auto& entry : std::filesystem::directory_iterator(QS_JSON_FUZZ_CORPUS)) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(fuzz::jsonFault(testkit::readFile(entry.path().string())), "");
  }
}

TEST(JsonFuzzChecks, OnlyWhatTheParserDocumentsMustParse) {
  // text is a std::string so that NUL bytes survive. Those cases pass their length, 4 for -0, NUL,
  // x, because construction from a bare literal would stop at the NUL.
  struct Case {
    std::string name;
    std::string text;
  };
  // Each may be refused; none breaks a property.
  const Case cases[] = {
      {"a byte order mark", "\xEF\xBB\xBF{}"},
      {"a NUL byte after a value", std::string("-0\0x", 4)},
      {"a NUL byte in a string", std::string("\"\0\"", 3)},
      {"arrays nested too deep", nested(1001, '[', "1", ']')},
      {"objects nested too deep", nested(1001, '{', "1", '}')},
      {"a float beyond the range", "[1e400]"},
      {"invalid UTF-8 in a string", "\"\xff\""},
      {"an unpaired surrogate escape", R"("\ud800")"},
      {"a trailing comma", "[1,]"},
      {"two values", "{} {}"},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // False leaves the parser free to accept or refuse the text; it doesn't demand a refusal.
    EXPECT_FALSE(fuzz::mustParse(c.text));
    EXPECT_EQ(fuzz::jsonFault(c.text), "");
  }
  // Valid, but over the limit: refused, and no fault.
  const std::string over = stringOfSize(fuzz::kJsonLimit + 1);
  // Depth counts in mustParse, as 1001 levels give false above, but size doesn't: one byte over
  // kJsonLimit still gives true, so jsonFault has to allow for the size limit itself.
  EXPECT_TRUE(fuzz::mustParse(over));
  EXPECT_EQ(fuzz::jsonFault(over), "");
}

}  // namespace
