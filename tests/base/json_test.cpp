/*
 * Pins down the JSON encoder, stream encoder and parser that work on Value, by exact output bytes,
 * error texts and error offsets. The encoding tests check whole values against reference vectors
 * and literals, then use those whole-value results as the measure for streamed output. The parsing
 * tests cover syntax errors, limits, strings, duplicate keys and the two ways of treating numbers:
 * keeping the source text, which is the default, or decoding it. Many of them re-encode the parsed
 * value through mustEncode, so a change in the encoder can make parser tests fail too.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "testkit/testkit.h"

namespace {

using base::json::Escaping;
using base::json::Value;

// Uses EXPECT and returns an empty string on failure, because ASSERT cannot be used in a function
// that returns a value. The caller's comparison then fails as well, with the encoder's error
// already logged. The error text is only evaluated when the expectation fails.
std::string mustEncode(const Value& v, const base::json::Options& options = {}) {
  auto out = base::json::encode(v, options);
  EXPECT_TRUE(out.has_value()) << out.error().text();
  return out ? *out : std::string();
}

// Continues behind the inserted text, so a replacement is not searched again: replacing "a" with
// "ab" in "aa" gives "abab" and stops. from must not be empty, since an empty string is found at
// every position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// Checks the default escaping against the vector as it stands, and derives the canonical text from
// the vector's no_html form, so one set of rows serves both.
TEST(JsonEncode, StringsMatchReferenceVectors) {
  for (const auto& row : testkit::vectors()["json_string"]) {
    // The inputs are stored as base64, which lets them contain bytes that a JSON file could not
    // hold as text.
    const std::string in = testkit::base64Decode(row["in_b64"]);
    SCOPED_TRACE("input b64 " + row["in_b64"].get<std::string>());
    EXPECT_EQ(mustEncode(Value(in)), row["standard"].get<std::string>());
    // Canonical is the unescaped-HTML form except that backspace and form
    // feed take their short escapes and U+2028/2029 stay raw.
    std::string want = row["no_html"].get<std::string>();
    want = replaceAll(want, "\\u0008", "\\b");
    want = replaceAll(want, "\\u000c", "\\f");
    // E2 80 A8 is the UTF-8 form of U+2028, and E2 80 A9 that of U+2029.
    want = replaceAll(want, "\\u2028", "\xE2\x80\xA8");
    want = replaceAll(want, "\\u2029", "\xE2\x80\xA9");
    EXPECT_EQ(mustEncode(Value(in), {.escaping = Escaping::Canonical}), want);
  }
}

TEST(JsonEncode, FloatsMatchReferenceVectors) {
  for (const auto& row : testkit::vectors()["json_float"]) {
    // Rebuilds the double from its 64 bits, written as a decimal integer in a string. That avoids
    // any rounding from parsing a decimal fraction and can also express NaN and the infinities.
    const double d = std::bit_cast<double>(std::stoull(row["float64_bits"].get<std::string>()));
    SCOPED_TRACE("float " + row["repr"].get<std::string>());
    auto out = base::json::encode(Value(d));
    // A row has either err or out: the first demands a failure with that text, the second a
    // success with those bytes.
    if (row.contains("err")) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().text(), row["err"].get<std::string>());
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().text();
      EXPECT_EQ(*out, row["out"].get<std::string>());
    }
  }
}

// The reference record, built member by member in its written order.
Value referenceValue() {
  // Members keep the order in which they are added, so the statements below must follow the order
  // of the kFields tuple of Reference in json_record_test.cpp.
  Value v = Value::object();
  v["zeta"] = "z";
  v["alpha"] = 1;
  v["list"] = nullptr;
  v["empty"] = Value::array();
  // A braced list made of pairs that each start with a string turns into an object. Its keys are
  // typed in byte order, which the record version gets from std::map.
  v["map"] = {{"B", "3"}, {"_x", "4"}, {"a", "1"}, {"b", "2"}};
  v["ptr"] = 0;
  v["float"] = 2.0;
  v["html"] = "<a & b>";
  // Indexing the missing key nested creates it as an object. x has to be added before y to match
  // the written order.
  v["nested"]["x"] = Value::object();
  // This braced list does not consist of pairs, so it becomes an array of four elements.
  v["nested"]["y"] = {1, "two", nullptr, true};
  return v;
}

// Uses the same vector as the Reference record tests, which ties the two routes together: a
// hand-built value and a struct must give identical bytes.
TEST(JsonEncode, RecordMatchesReferenceLayouts) {
  const auto& want = testkit::vectors()["json_record"];
  const Value v = referenceValue();
  EXPECT_EQ(mustEncode(v), want["compact"].get<std::string>());
  EXPECT_EQ(mustEncode(v, {.indent = "  "}), want["indent"].get<std::string>());
  EXPECT_EQ(mustEncode(v, {.indent = "  ", .newline = base::json::FinalNewline::Append}),
            want["encoder_indent"].get<std::string>());
}

TEST(JsonEncode, LayoutOptions) {
  // The keys are given in descending order at both levels, so sorted and unsorted output differ at
  // each depth.
  const Value v = Value::parse(R"({"b":[1,{}],"a":{"z":[],"y":2}})");
  struct Case {
    const char* name;
    base::json::Options options;
    std::string want;
  };
  // The prefix goes after each line break and therefore not in front of the first line. Empty
  // containers stay closed up as {} and [] even when indenting.
  const Case cases[] = {
      {"sorted keys at every depth", {.keys = base::json::ObjectKeys::Sorted}, R"({"a":{"y":2,"z":[]},"b":[1,{}]})"},
      {"prefix after each line break",
       {.indent = "\t", .prefix = "> "},
       "{\n> \t\"b\": [\n> \t\t1,\n> \t\t{}\n> \t],\n> \t\"a\": {\n> \t\t\"z\": [],\n> \t\t\"y\": 2\n> \t}\n> }"},
      {"compact with newline", {.newline = base::json::FinalNewline::Append}, R"({"b":[1,{}],"a":{"z":[],"y":2}})" "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustEncode(v, c.options), c.want) << c.name;
}

// Streams v, opening every container down to depth and putting what lies
// deeper as whole values.
void streamPieces(base::json::StreamEncoder& s, const Value& v, int depth) {
  // Scalars go out whole at any depth, and containers do once depth is used up. With [[],{}] and
  // depth 1 the outer array is opened here, while its two elements are each passed to value().
  if (depth == 0 || !v.is_structured()) {
    ASSERT_TRUE(s.value(v).has_value());
    return;
  }
  if (v.is_object()) {
    s.beginObject();
    for (const auto& [k, item] : v.items()) {
      // Each key must be followed by exactly one value, which the recursive call supplies either
      // whole or as a begin and end pair.
      s.key(k);
      streamPieces(s, item, depth - 1);
    }
  } else {
    s.beginArray();
    for (const auto& item : v) streamPieces(s, item, depth - 1);
  }
  // The same call closes an object or an array; the encoder keeps track of which one is open.
  s.end();
}

TEST(JsonEncode, StreamedPiecesGiveTheWholeValuesBytes) {
  // Contains empty containers next to filled ones, keys and strings that need escaping, and a bare
  // scalar as the whole document.
  const Value docs[] = {
      Value::parse(R"({"b":[1,{}],"a":{"z":[],"y":2,"x":{"w":[true,null]}},"<k>":"\u2028&"})"),
      Value::parse(R"([[],{},[{"a":[1,2]}],"s"])"),
      Value::array(),
      Value::object(),
      Value("scalar"),
  };
  const base::json::Options layouts[] = {
      {},
      {.indent = "  ", .newline = base::json::FinalNewline::Append},
      {.escaping = base::json::Escaping::Canonical, .indent = "\t", .prefix = "> "},
  };
  for (const auto& doc : docs) {
    for (const auto& options : layouts) {
      // Depth 0 hands over the entire document, and 8 exceeds the nesting of these documents,
      // which is four at most, so there each container is opened piece by piece. The bytes must
      // not depend on where the split falls.
      for (int depth : {0, 1, 2, 8}) {
        base::json::StreamEncoder s(options);
        streamPieces(s, doc, depth);
        s.finish();
        EXPECT_EQ(s.out(), mustEncode(doc, options)) << doc.dump() << " to depth " << depth;
      }
    }
  }
}

// A failed value has to leave the encoder as it was before the call, so that the caller can put
// another value in the same place.
TEST(JsonEncode, AStreamedValueThatFailsWritesNothing) {
  base::json::StreamEncoder s({.indent = "  "});
  s.beginObject();
  s.key("a");
  ASSERT_TRUE(s.value(1).has_value());
  s.key("b");
  // The array could be opened before the NaN is reached, so this checks that nothing of a partly
  // encoded value stays behind.
  auto bad = s.value(Value::array({std::nan("")}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "json: unsupported value: NaN");
  // The key b is still waiting for its value after the failure, and 2 takes that place without a
  // repeated key or an extra comma.
  ASSERT_TRUE(s.value(2).has_value());
  s.key("c");
  s.beginArray();
  // Fails as the first element of a fresh array. The array must still count as empty, so that
  // end() writes [] with no line break inside.
  ASSERT_FALSE(s.value(std::nan("")).has_value());
  s.end();
  // The first end closes the array under c and this one the outer object.
  s.end();
  EXPECT_EQ(s.out(), "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": []\n}");
}

// canonical keeps members in insertion order unless told otherwise, which is why b stays ahead of
// a in the first row. The control character row passes an explicit length of 5: \b and \f get
// short escapes, 0x01 and 0x1F the long form, and 0x7F is left raw. The last row takes both ends
// of the integer range, the int64 minimum and the uint64 maximum, which a double could not hold
// exactly.
TEST(JsonEncode, CanonicalForm) {
  Value v = Value::object();
  v["b"] = "x<y";
  v["a"] = "line\nfeed";
  struct Case {
    const char* name;
    Value in;
    std::string want;
  };
  const Case cases[] = {
      {"members as inserted, raw <, no newline", v, "{\"b\":\"x<y\",\"a\":\"line\\nfeed\"}"},
      {"raw U+2028", Value("\xE2\x80\xA8"), "\"\xE2\x80\xA8\""},
      {"escaped-looking text is escaped, not undone", Value("\\u2028"), "\"\\\\u2028\""},
      {"control characters", Value(std::string("\b\f\x01\x1f\x7f", 5)), "\"\\b\\f\\u0001\\u001f\x7f\""},
      {"invalid UTF-8 byte", Value("a\xff"), "\"a\\ufffd\""},
      {"integral float", Value(3.0), "3"},
      {"large integers", Value::array({Value(std::numeric_limits<int64_t>::min()), Value(std::numeric_limits<uint64_t>::max())}),
       "[-9223372036854775808,18446744073709551615]"},
  };
  for (const auto& c : cases) {
    auto out = base::json::canonical(c.in);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(JsonEncode, CanonicalOfParsedMapKeepsNumberTexts) {
  auto v = base::json::parse(R"({"b":[1.0,1e3,2],"a":{"d":-0,"c":"\u2028<"}})");
  ASSERT_TRUE(v.has_value());
  auto out = base::json::canonical(*v, base::json::ObjectKeys::Sorted);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "{\"a\":{\"c\":\"\xE2\x80\xA8<\",\"d\":-0},\"b\":[1.0,1e3,2]}");
}

// encodeTo appends to a string the caller owns, so a failure must not leave half a document behind
// it. In the first row the 1 before the NaN could already have been written.
TEST(JsonEncode, UnsupportedValuesFailAndAppendNothing) {
  struct Case {
    Value in;
    std::string want;
  };
  const Case cases[] = {
      {Value::array({1, std::nan("")}), "json: unsupported value: NaN"},
      {Value::object({{"a", {{"b", -std::numeric_limits<double>::infinity()}}}}), "json: unsupported value: -Inf"},
      {Value::binary({1, 2}), "json: unsupported value: binary"},
  };
  for (const auto& c : cases) {
    // Starts with content of its own, so the test sees both stray output and an accidental
    // clearing of the string.
    std::string out = "kept";
    auto r = base::json::encodeTo(out, c.in);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(out, "kept");
  }
}

TEST(JsonParse, SyntaxErrorsUsePeersTexts) {
  struct Case {
    std::string in;
    std::string want;
    // Counts the bytes read up to and including the offending one: in {"a":1} x the object takes
    // seven bytes, the space is the eighth and x the ninth. When the input ends too early it
    // equals the input length.
    int64_t offset;
  };
  // Input that stops inside a number or a literal is reported as if a space came next, so "tru"
  // complains about ' ' at offset 3, while an unclosed string or object gives the unexpected-end
  // text. "01" is a complete 0 followed by stray data. A non-ASCII byte is shown as the character
  // with that code: the first byte of C3 A9 appears as U+00C3.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"  \n", "unexpected end of JSON input", 3},
      {"{\"a\":1", "unexpected end of JSON input", 6},
      {"\"abc", "unexpected end of JSON input", 4},
      {"{\"a\":1} x", "invalid character 'x' after top-level value", 9},
      {"[1] [2]", "invalid character '[' after top-level value", 5},
      {"01", "invalid character '1' after top-level value", 2},
      {"x", "invalid character 'x' looking for beginning of value", 1},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 8},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string", 2},
      {"{\"a\" 1}", "invalid character '1' after object key", 6},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 3},
      {"\"\\x\"", "invalid character 'x' in string escape code", 3},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"-a", "invalid character 'a' in numeric literal", 2},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal", 3},
      {"1e+", "invalid character ' ' in exponent of numeric literal", 3},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 4},
      {"fals", "invalid character ' ' in literal false (expecting 'e')", 4},
      {"'a'", "invalid character '\\'' looking for beginning of value", 1},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value", 1},
      {std::string(1, '\0'), "invalid character '\\x00' looking for beginning of value", 1},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().text(), c.want) << c.in;
    // Fetches the typed error out of the general one to reach its offset; the ASSERT on the next
    // line guards the pointer before it is used.
    const auto* syntax = base::find<base::json::SyntaxError>(v.error());
    ASSERT_NE(syntax, nullptr) << c.in;
    EXPECT_EQ(syntax->offset, c.offset) << c.in;
  }
}

// The limit is inclusive: 1000 open arrays are accepted and one more is refused, with the bracket
// that goes too deep named in the error.
TEST(JsonParse, NestingIsBounded) {
  const std::string deepest = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(base::json::parse(deepest).has_value());
  auto v = base::json::parse("[" + deepest + "]");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "invalid character '[' exceeded max depth");
  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(base::json::parse(std::string(200000, '[')).has_value());
  // Repeats the deep input with objects, whose nesting runs through keys and not just brackets.
  std::string objects;
  for (int i = 0; i < 50000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(base::json::parse(objects).has_value());
}

// Broken escapes and bytes do not fail the parse; they turn into U+FFFD, whose UTF-8 form is EF BF
// BD.
TEST(JsonParse, StringsDecodeLikePeers) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The pair D83D, DE00 combines to U+1F600. A high surrogate without its partner is replaced
  // alone, and the x or A after it is kept. E6 97 is the start of a three-byte character that was
  // cut off, and it counts as two bad bytes, so with the FF before it three replacements appear.
  // The "A" stands in a separate literal because it would otherwise be read as part of the hex
  // escape.
  const Case cases[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u00e9\u65E5")", "\xC3\xA9\xE6\x97\xA5"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud800x")", "\xEF\xBF\xBDx"},
      {"lone low surrogate", R"("\udc00")", "\xEF\xBF\xBD"},
      {"high then plain escape", R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {"invalid UTF-8 bytes, one U+FFFD each", "\"a\xff\xe6\x97\"", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"raw multibyte kept", "\"\xE2\x80\xA8\"", "\xE2\x80\xA8"},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().text();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.name;
  }
}

// A repeated key takes the last value but keeps its first position: z stays in front of a and ends
// up as 3.
TEST(JsonParse, KeepsOrderAndLastDuplicate) {
  auto v = base::json::parse(R"( {"z":1,"a":2,"z":3} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(mustEncode(*v), R"({"z":3,"a":2})");

  // Past the linear-search size the index takes over; same outcome.
  std::string big = "{";
  // Adds k0 to k39; the line after the loop then repeats k3, so the size must stay at 40 and the
  // order must still begin with k0.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"again\"}";
  auto w = base::json::parse(big);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->size(), 40u);
  EXPECT_EQ((*w)["k3"], "again");
  EXPECT_EQ(w->begin().key(), "k0");
}

// The list includes numbers that no built-in type can hold or would print the same way:
// 18446744073709551616 is one above the uint64 maximum, 1e400 is too large for a double, 1e-400
// too small, and 1.0 would lose its fraction.
TEST(JsonParse, NumbersRoundTripTheirText) {
  // Every input here must come back byte for byte from the default parse.
  const char* texts[] = {"0",    "-1",     "9223372036854775807", "18446744073709551615", "18446744073709551616",
                         "1.5",  "1.0",    "1e3",                 "1E+2",                 "-0",
                         "-0.0", "0.10",   "1e400",               "1e-400",               "1e-7",
                         "1e+21", "100000000000000000000", "12345.678"};
  for (const char* text : texts) {
    auto v = base::json::parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    // isNumber must hold whether the value is stored as a plain number or by its source text.
    EXPECT_TRUE(base::json::isNumber(*v)) << text;
    EXPECT_EQ(mustEncode(*v), text);
  }
  // What the encoder would write itself stays a plain number.
  EXPECT_TRUE(base::json::parse("1.5")->is_number_float());
  EXPECT_TRUE(base::json::parse("-7")->is_number_integer());
  EXPECT_EQ(base::json::numberText(*base::json::parse("1.0")), "1.0");
}

// With Numbers::Decode the source text is given up, so output shows the stored value: 1e3 becomes
// 1000, the uint64 maximum plus one becomes the nearest double, printed as 18446744073709552000,
// and 1e-400 shrinks to 0. Too small is accepted, but too large is an error.
TEST(JsonParse, DecodedNumbers) {
  const base::json::ParseOptions decode{.numbers = base::json::Numbers::Decode};
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {"1.0", "1"}, {"1e3", "1000"}, {"-0", "-0"}, {"18446744073709551616", "18446744073709552000"}, {"1e-400", "0"},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.in, decode);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(mustEncode(*v), c.want) << c.in;
  }
  auto big = base::json::parse("[1e400]", decode);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "json: cannot unmarshal number 1e400 into Go value of type float64");
}

// A number out of range is reported only when the syntax of the text is sound, even if the fault
// in the syntax comes later. Among several such numbers the first in the text is named.
TEST(JsonParse, DecodedNumbersOutOfRangeComeAfterTheSyntaxCheck) {
  const base::json::ParseOptions decode{.numbers = base::json::Numbers::Decode};
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
      {"[1e400] x", "invalid character 'x' after top-level value"},
      {"[1e400, -1e400]", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[-1e400, 1e400]", "json: cannot unmarshal number -1e400 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.in, decode);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().text(), c.want) << c.in;
  }
  // A stream reader checks the first value only, then its numbers.
  auto first = base::json::parseFirst("[1e400] x", decode);
  // The same text fails in parse because of the x. Here the x lies behind the first value and is
  // not examined, so the number error comes through.
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(base::json::parseFirst("[1e400", decode).error().text(), "unexpected end of JSON input");
}

TEST(JsonParse, NumberLiteralsAndDoubles) {
  auto literal = base::json::parse("2.50");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(base::json::numberText(*literal), "2.50");
  EXPECT_EQ(base::json::toDouble(*literal), 2.5);
  EXPECT_EQ(base::json::toDouble(Value(3)), 3.0);
  EXPECT_EQ(base::json::toDouble(*base::json::parse("-1e-999")), 0.0);
  EXPECT_EQ(base::json::toDouble(*base::json::parse("1e999")), std::nullopt);
  EXPECT_EQ(base::json::toDouble(Value("1")), std::nullopt);
}

// The limit is inclusive, and it counts the raw input: the trailing space makes seven bytes and is
// refused although it adds nothing to the value.
TEST(JsonParse, SizeLimit) {
  EXPECT_TRUE(base::json::parse("[1, 2]", {.maxBytes = 6}).has_value());
  auto v = base::json::parse("[1, 2] ", {.maxBytes = 6});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "json: input of 7 bytes exceeds the limit of 6 bytes");
  // Matches by error identity, so callers can recognise this case without comparing the text,
  // which contains the sizes.
  EXPECT_TRUE(base::is(v.error(), base::json::inputTooLarge()));
}

TEST(JsonParse, TrailingDataRefusedUnlessReadAsFirstValue) {
  EXPECT_EQ(base::json::parse(R"({"a":1} x)").error().text(), "invalid character 'x' after top-level value");
  auto first = base::json::parseFirst(R"({"a":1} x)");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value["a"], 1);
  // Reading only the first value does not excuse an incomplete one.
  EXPECT_FALSE(base::json::parseFirst(R"({"a":)").has_value());
}

TEST(JsonParse, FirstValueLeavesTheRestUnread) {
  struct Case {
    const char* text;
    const char* value;  // compact encoding
    const char* rest;
  };
  // White space after the value is skipped before rest begins, so " [1,2]" followed by blanks
  // leaves an empty rest. What remains is not judged: the lone } after true is simply handed back.
  const Case cases[] = {
      {R"({"a":1} x)", R"({"a":1})", "x"},
      {" [1,2]\n\t ", "[1,2]", ""},
      {R"("s"{"b":2})", R"("s")", R"({"b":2})"},
      {"12 34", "12", "34"},
      {"true}", "true", "}"},
      {"null", "null", ""},
  };
  for (const auto& c : cases) {
    auto first = base::json::parseFirst(c.text);
    ASSERT_TRUE(first.has_value()) << c.text;
    EXPECT_EQ(*base::json::encode(first->value), c.value) << c.text;
    EXPECT_EQ(first->rest, c.rest) << c.text;
  }
  EXPECT_EQ(base::json::parseFirst("  ").error().text(), "unexpected end of JSON input");
  EXPECT_EQ(base::json::parseFirst("[1 2]").error().text(), "invalid character '2' after array element");
  // The size limit applies to the whole text of five bytes, not just to the three bytes of the
  // first value.
  auto large = base::json::parseFirst("[1] x", {.maxBytes = 4});
  ASSERT_FALSE(large.has_value());
  EXPECT_TRUE(base::is(large.error(), base::json::inputTooLarge()));
}

}  // namespace
