/*
 * Pins down the exact JSON bytes and error texts for structs that list their members in a
 * constexpr kFields tuple. The fixtures cover scalars, optionals, lists, maps, nested records,
 * times and raw values. The tests send them through encode, decode, fromValue and streamValue and
 * compare the results with literals or with the shared json_record vector. Fixtures are reused
 * across tests: Inner sits inside Sample and Omissions, so a new member there changes expected
 * strings in several places. The last test uses no literals, since it checks the streaming path
 * against the whole-value path.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

using base::json::field;
using base::json::NullWhenEmpty;
using base::json::OmitEmpty;
using base::json::Strictness;
using base::json::Value;

// Mirrors the record the reference vector was written from.
struct ReferenceNested {
  // referenceRecord leaves this map empty, so it stands for an object without members;
  // referenceValue in json_test.cpp writes the same thing as Value::object().
  std::map<std::string, std::string> x;
  Value y;
  // Each entry ties a JSON key to a member, and the order of the tuple is the order of the output.
  // The tuple has to come after the members, because the initializer of a static member only sees
  // names declared before it.
  static constexpr auto kFields = std::make_tuple(field("x", &ReferenceNested::x), field("y", &ReferenceNested::y));
};

// The keys are listed in an order that is not alphabetical, zeta before alpha, so sorting them on
// output would break the byte comparison with the vector.
struct Reference {
  std::string zeta;
  int alpha = 0;
  // Unset and empty are two different states: this optional list stays unset and is written as
  // null, while the plain vector below it is written as [].
  std::optional<std::vector<std::string>> list;
  std::vector<std::string> empty;
  std::map<std::string, std::string> map;
  std::optional<int> ptr;
  // Bound to the key "float", which is a C++ keyword and so cannot be the name of the member.
  double fl = 0;
  std::string html;
  ReferenceNested nested;
  static constexpr auto kFields = std::make_tuple(
      field("zeta", &Reference::zeta), field("alpha", &Reference::alpha), field("list", &Reference::list),
      field("empty", &Reference::empty), field("map", &Reference::map), field("ptr", &Reference::ptr),
      field("float", &Reference::fl), field("html", &Reference::html), field("nested", &Reference::nested));
};

// Fills only what differs from a fresh Reference. list, empty and nested.x are left alone on
// purpose of the comparison: they must come out as null, [] and {}.
Reference referenceRecord() {
  Reference r;
  r.zeta = "z";
  r.alpha = 1;
  // std::map sorts by byte value whatever the order given here, so the keys come out as B, _x, a,
  // b. That is the order referenceValue in json_test.cpp has to spell out by hand.
  r.map = {{"b", "2"}, {"a", "1"}, {"_x", "4"}, {"B", "3"}};
  // Makes the optional present with the value 0, which is written as 0; an unset optional would be
  // written as null.
  r.ptr = 0;
  r.fl = 2.0;
  r.html = "<a & b>";
  r.nested.y = Value::array({1, "two", nullptr, true});
  return r;
}

// Compares whole strings, so key order, escapes and spacing all count. The second and third calls
// differ only in FinalNewline::Append, which accounts for the separate encoder_indent text.
TEST(JsonRecord, EncodesLikeReferenceVector) {
  const auto& want = testkit::vectors()["json_record"];
  const Reference r = referenceRecord();
  EXPECT_EQ(base::json::encode(r).value(), want["compact"].get<std::string>());
  EXPECT_EQ(base::json::encode(r, {.indent = "  "}).value(), want["indent"].get<std::string>());
  EXPECT_EQ(base::json::encode(r, {.indent = "  ", .newline = base::json::FinalNewline::Append}).value(),
            want["encoder_indent"].get<std::string>());
}

// Goes from text to record and back to text. The last comparison catches a member that was
// dropped, reordered or turned from null into [], even where no single expectation looks at it.
TEST(JsonRecord, DecodesReferenceVectorBackToTheSameBytes) {
  const std::string compact = testkit::vectors()["json_record"]["compact"].get<std::string>();
  auto r = base::json::decodeStrict<Reference>(compact);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The null in the text must leave the optional unset. A present but empty vector would be
  // written back as [] and the bytes would differ.
  EXPECT_FALSE(r->list.has_value());
  // Comparing an optional with a plain 0 holds only if it is present, so this also rules out an
  // unset ptr.
  EXPECT_EQ(r->ptr, 0);
  EXPECT_EQ(r->html, "<a & b>");
  EXPECT_EQ(base::json::encode(*r).value(), compact);
}

struct Inner {
  int64_t x = 0;
  std::vector<int> ys;
  // Used in error texts as the name of the record that directly holds the failing field, as in
  // "Inner.inner.x", where the rest is the path from the outermost record.
  static constexpr std::string_view kName = "Inner";
  static constexpr auto kFields = std::make_tuple(field("x", &Inner::x), field("ys", &Inner::ys));
};

// name, tags, list and inner lack OmitEmpty and are therefore written even when untouched. A fresh
// Sample encodes as {"name":"","tags":null,"list":[],"inner":{"x":0,"ys":[]}}.
struct Sample {
  std::string name;
  int64_t count = 0;
  uint32_t small = 0;
  double ratio = 0;
  bool on = false;
  std::optional<std::vector<std::string>> tags;
  std::vector<std::string> list;
  std::map<std::string, std::string> labels;
  Inner inner;
  std::map<std::string, Inner> inners;
  std::vector<Inner> items;
  Value raw;
  static constexpr std::string_view kName = "Sample";
  static constexpr auto kFields = std::make_tuple(
      field("name", &Sample::name), field("count", &Sample::count, OmitEmpty), field("small", &Sample::small, OmitEmpty),
      field("ratio", &Sample::ratio, OmitEmpty), field("on", &Sample::on, OmitEmpty), field("tags", &Sample::tags),
      field("list", &Sample::list), field("labels", &Sample::labels, OmitEmpty), field("inner", &Sample::inner),
      field("inners", &Sample::inners, OmitEmpty), field("items", &Sample::items, OmitEmpty),
      field("raw", &Sample::raw, OmitEmpty));
};

// Members are set out of order here, yet the output follows kFields: count comes before ratio. The
// untouched small, on, labels, inners and items are dropped, while tags appears as null.
TEST(JsonRecord, EncodesPeersForms) {
  Sample s;
  s.name = "a&b \xff";
  s.ratio = 1e21;
  s.count = 1;
  s.list = {};
  s.inner.x = -3;
  // A raw value holding a whole double is written without a fraction, so 1.0 gives 1.
  s.raw = 1.0;
  EXPECT_EQ(base::json::encode(s).value(),
            R"({"name":"a\u0026b \ufffd","count":1,"ratio":1e+21,"tags":null,"list":[],"inner":{"x":-3,"ys":[]},"raw":1})");
  // Now present but empty, so tags changes from null to [] in the second expected text.
  s.tags = std::vector<std::string>{};
  // An empty object survives OmitEmpty in a raw field and is written as {}. The field is dropped
  // when the value is null, as the first check of the OmitEmpty test shows.
  s.raw = Value::object();
  EXPECT_EQ(base::json::encode(s, {.escaping = base::json::Escaping::Canonical}).value(),
            R"({"name":"a&b \ufffd","count":1,"ratio":1e+21,"tags":[],"list":[],"inner":{"x":-3,"ys":[]},"raw":{}})");
}

// Puts OmitEmpty on each kind of member, so one default object shows what counts as empty for
// strings, numbers, flags, optionals, lists, maps, raw values and records.
struct Omissions {
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::optional<int> ptr;
  std::optional<std::vector<int>> nilable;
  std::vector<int> v;
  std::map<std::string, int> m;
  Value raw;
  Inner rec;
  static constexpr auto kFields = std::make_tuple(
      field("s", &Omissions::s, OmitEmpty), field("i", &Omissions::i, OmitEmpty), field("d", &Omissions::d, OmitEmpty),
      field("b", &Omissions::b, OmitEmpty), field("ptr", &Omissions::ptr, OmitEmpty),
      field("nilable", &Omissions::nilable, OmitEmpty), field("v", &Omissions::v, OmitEmpty),
      field("m", &Omissions::m, OmitEmpty), field("raw", &Omissions::raw, OmitEmpty),
      field("rec", &Omissions::rec, OmitEmpty));
};

TEST(JsonRecord, OmitEmpty) {
  Omissions o;
  o.nilable = std::vector<int>{};  // an empty list is left out like a missing one
  // Only rec is left: a nested record is never treated as empty, even when its own members are all
  // zero or empty.
  EXPECT_EQ(base::json::encode(o).value(), R"({"rec":{"x":0,"ys":[]}})");

  o.s = "x";
  o.i = -1;
  o.d = 0.5;
  o.b = true;
  o.ptr = 0;  // a present zero is kept, as a non-nil pointer is
  o.nilable = {{7}};
  // Emptiness of a list or map goes by its size and not by what it holds, so [0] and {"k":0} are
  // both written.
  o.v = {0};
  o.m = {{"k", 0}};
  // A false inside a raw value is kept, unlike the plain bool member b, which is left out when
  // false.
  o.raw = false;
  EXPECT_EQ(base::json::encode(o).value(),
            R"({"s":"x","i":-1,"d":0.5,"b":true,"ptr":0,"nilable":[7],"v":[0],"m":{"k":0},"raw":false,)"
            R"("rec":{"x":0,"ys":[]}})");
}

// The name before the first dot is the record that holds the field, and the rest is the path from
// the outermost record. Map keys and list positions do not show up in that path: a fault under
// "inners", key "k", reads Inner.inners.x. A mismatch at the top level has no field, so the text
// speaks of a value of type Sample.
TEST(JsonRecord, DecodeErrorsUsePeersTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Integers are judged by their text, so 1.0 and 1e3 are refused for count although both are
  // whole. The limits are tested one step outside: 9223372036854775808 is the int64 maximum plus
  // one and 4294967296 the uint32 maximum plus one. The number itself is quoted only when the
  // target is numeric; for a string target the text just says number. A wrong list names the list
  // type, []string, while a wrong element names the element type, string.
  const Case cases[] = {
      {R"({"nope":1})", R"(json: unknown field "nope")"},
      {R"({"inner":{"x":1,"zz":2}})", R"(json: unknown field "zz")"},
      {R"({"name":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"name":"a"}{})", "invalid character '{' after top-level value"},
      {R"({"name":)", "unexpected end of JSON input"},
      {R"({"count":"3"})", "json: cannot unmarshal string into Go struct field Sample.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Sample.count of type int64"},
      {R"({"count":1.0})", "json: cannot unmarshal number 1.0 into Go struct field Sample.count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1e3 into Go struct field Sample.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Sample.count of type int64"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into Go struct field Sample.small of type uint32"},
      {R"({"small":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Sample.small of type uint32"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Sample.ratio of type float64"},
      {R"({"ratio":"1"})", "json: cannot unmarshal string into Go struct field Sample.ratio of type float64"},
      {R"({"on":"true"})", "json: cannot unmarshal string into Go struct field Sample.on of type bool"},
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Sample.name of type string"},
      {R"({"name":{}})", "json: cannot unmarshal object into Go struct field Sample.name of type string"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into Go struct field Sample.tags of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number into Go struct field Sample.tags of type string"},
      {R"({"labels":[]})", "json: cannot unmarshal array into Go struct field Sample.labels of type map[string]string"},
      {R"({"labels":{"a":true}})", "json: cannot unmarshal bool into Go struct field Sample.labels of type string"},
      {R"({"inner":{"x":true}})", "json: cannot unmarshal bool into Go struct field Inner.inner.x of type int64"},
      {R"({"inner":{"ys":[1,2.5]}})", "json: cannot unmarshal number 2.5 into Go struct field Inner.inner.ys of type int"},
      {R"({"inner":[]})", "json: cannot unmarshal array into Go struct field Sample.inner of type Inner"},
      {R"({"inners":{"k":{"x":"s"}}})", "json: cannot unmarshal string into Go struct field Inner.inners.x of type int64"},
      {R"({"items":[{"x":0},{"x":[]}]})", "json: cannot unmarshal array into Go struct field Inner.items.x of type int64"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Sample"},
      {R"("s")", "json: cannot unmarshal string into Go value of type Sample"},
      // The first problem in document order is the one reported.
      {R"({"count":"x","nope":1})", "json: cannot unmarshal string into Go struct field Sample.count of type int64"},
      {R"({"nope":1,"count":"x"})", R"(json: unknown field "nope")"},
  };
  for (const auto& c : cases) {
    auto r = base::json::decodeStrict<Sample>(c.in);
    // Stops the test if decoding succeeds, because the next line reads error(), which needs a
    // failed result.
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

TEST(JsonRecord, LenientIgnoresOnlyUnknownKeys) {
  // The unknown key holds a nested value, which has to be skipped as a whole. The second unknown
  // key, zz, shows that leniency carries down into nested records.
  auto ok = base::json::decodeLenient<Sample>(R"({"nope":{"deep":[1]},"name":"a","inner":{"zz":1,"x":2}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->name, "a");
  EXPECT_EQ(ok->inner.x, 2);

  // Lenient mode still refuses data after the top-level value and a value of the wrong type, even
  // when an ignored key comes first.
  const char* failing[] = {R"({"nope":1} [])", R"({"nope":1,"count":true})"};
  for (const char* in : failing) EXPECT_FALSE(base::json::decodeLenient<Sample>(in).has_value()) << in;
}

// Two of the keys differ only in case, and the lower-case one is declared first. Swapping them
// would change which member receives a key such as KEY.
struct Cased {
  std::string lower;
  std::string upper;
  std::string other;
  static constexpr auto kFields =
      std::make_tuple(field("key", &Cased::lower), field("Key", &Cased::upper), field("other_Name", &Cased::other));
};

// An exact match wins over declaration order: Key alone goes to upper, although key is declared
// earlier and would match when case is ignored. The last check spells the middle letter as the
// Cyrillic U+0435, which looks like a Latin e but makes the key unknown.
TEST(JsonRecord, KeysMatchExactlyThenIgnoringCase) {
  // The strings hold the expected state of all three members, so a value that landed in the wrong
  // one is caught as well.
  struct Case {
    const char* in;
    std::string lower, upper, other;
  };
  const Case cases[] = {
      {R"({"key":"a","Key":"b"})", "a", "b", ""},
      {R"({"Key":"b"})", "", "b", ""},
      {R"({"KEY":"c"})", "c", "", ""},  // first declared field that folds equal
      {R"({"OTHER_name":"d"})", "", "", "d"},
  };
  for (const auto& c : cases) {
    auto r = base::json::decodeStrict<Cased>(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->lower, c.lower) << c.in;
    EXPECT_EQ(r->upper, c.upper) << c.in;
    EXPECT_EQ(r->other, c.other) << c.in;
  }
  // Only ASCII letters fold.
  EXPECT_FALSE(base::json::decodeStrict<Cased>(R"({"k\u0435y":"x"})").has_value());
}

// Gives each member a value other than its type's zero, which lets a test tell a member that was
// left alone from one that was reset or cleared.
struct Defaults {
  std::string mode = "auto";
  bool on = true;
  int64_t n = 5;
  std::optional<int> maybe = 5;
  std::vector<int> list = {1};
  std::map<std::string, int> m = {{"a", 1}};
  Inner inner{.x = 9};
  Value raw = 1;
  static constexpr auto kFields =
      std::make_tuple(field("mode", &Defaults::mode), field("on", &Defaults::on), field("n", &Defaults::n),
                      field("maybe", &Defaults::maybe), field("list", &Defaults::list), field("m", &Defaults::m),
                      field("inner", &Defaults::inner), field("raw", &Defaults::raw));
};

// Null is ignored for strings, flags, numbers and records, and it empties optionals, lists, maps
// and raw values. The second half uses an empty object to show that a missing key, unlike null,
// does not clear anything.
TEST(JsonRecord, NullLeavesPlainValuesAndClearsTheRest) {
  auto r = base::json::decodeStrict<Defaults>(
      R"({"mode":null,"on":null,"n":null,"maybe":null,"list":null,"m":null,"inner":null,"raw":null})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->mode, "auto");
  EXPECT_TRUE(r->on);
  EXPECT_EQ(r->n, 5);
  // Still 9, so null for a record skips it; it does not replace it with a fresh Inner, whose x
  // would be 0.
  EXPECT_EQ(r->inner.x, 9);
  EXPECT_FALSE(r->maybe.has_value());
  EXPECT_TRUE(r->list.empty());
  EXPECT_TRUE(r->m.empty());
  EXPECT_TRUE(r->raw.is_null());

  // Absent keys leave everything as constructed.
  auto absent = base::json::decodeStrict<Defaults>("{}");
  ASSERT_TRUE(absent.has_value());
  // The same member was cleared by an explicit null above, so this is where null and absent part
  // ways.
  EXPECT_EQ(absent->maybe, 5);
  EXPECT_EQ(absent->list, std::vector<int>{1});
}

// Reads each field of Sample at once and writes the record back. The re-encoded text shows the
// normal form: labels arrive as b, a and leave as a, b because of std::map, and members missing
// from the input appear with their defaults, such as "ys":[] in the first item and "x":0 in the
// second.
TEST(JsonRecord, DecodesNestedRecordsMapsAndRawValues) {
  auto r = base::json::decodeStrict<Sample>(R"({
    "name": "n", "count": -2, "small": 4294967295, "ratio": 1e-7, "on": true,
    "tags": ["t"], "list": [], "labels": {"b": "2", "a": "1"},
    "inner": {"x": 1, "ys": [3, 4]},
    "inners": {"k": {"x": 2}},
    "items": [{"x": 3}, {"ys": []}],
    "raw": {"keep": [1.0, 1e3, -0, "s"]}
  })");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->count, -2);
  // 4294967295 is the largest uint32, the last value accepted before the range error tested in
  // DecodeErrorsUsePeersTexts.
  EXPECT_EQ(r->small, 4294967295u);
  EXPECT_EQ(r->ratio, 1e-7);
  EXPECT_EQ(r->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(r->inner.ys, (std::vector<int>{3, 4}));
  EXPECT_EQ(r->inners.at("k").x, 2);
  // Has to be an ASSERT, since the next line indexes the vector and would read out of bounds if it
  // were shorter.
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].x, 3);
  // Raw values keep their numbers as written, as peers' raw messages do.
  EXPECT_EQ(base::json::encode(*r).value(),
            R"({"name":"n","count":-2,"small":4294967295,"ratio":1e-7,"on":true,"tags":["t"],"list":[],)"
            R"("labels":{"a":"1","b":"2"},"inner":{"x":1,"ys":[3,4]},"inners":{"k":{"x":2,"ys":[]}},)"
            R"("items":[{"x":3,"ys":[]},{"x":0,"ys":[]}],"raw":{"keep":[1.0,1e3,-0,"s"]}})");
}

// Shows decoding in two steps: parse once, look at a key such as kind, then build the record from
// the same value. Lenient mode fits this use because kind is not a field of Sample; strict mode
// reports it.
TEST(JsonRecord, FromParsedValue) {
  auto v = base::json::parse(R"({"kind":"sample","name":"x","count":3})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ((*v)["kind"], "sample");
  auto lenient = base::json::fromValue<Sample>(*v, Strictness::Lenient);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->count, 3);
  auto strict = base::json::fromValue<Sample>(*v, Strictness::Strict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().text(), R"(json: unknown field "kind")");

  // Any supported type decodes, not just records; values built in code
  // count by the text they would be written as.
  EXPECT_EQ(base::json::fromValue<int64_t>(Value(2.0), Strictness::Strict).value(), 2);
  // Value(2.0) passes above because it would be written as 2, whereas 2.5 has a fraction in its
  // text. By the same rule a parsed 1.0 is refused, since parsing keeps that text.
  EXPECT_EQ(base::json::fromValue<int64_t>(Value(2.5), Strictness::Strict).error().text(),
            "json: cannot unmarshal number 2.5 into Go value of type int64");
  // The range of int8 ends at -128, so -129 is the first value below it. The check follows the
  // width of the target, not that of the stored number.
  EXPECT_EQ(base::json::fromValue<int8_t>(Value(-129), Strictness::Strict).error().text(),
            "json: cannot unmarshal number -129 into Go value of type int8");
  // The parser keeps the text -0, and an integer target still accepts it and yields 0.
  EXPECT_EQ(base::json::fromValue<int64_t>(*base::json::parse("-0"), Strictness::Strict).value(), 0);
}

// Leaves out kName on purpose of the next test, which expects the bare struct name in the error,
// without the enclosing namespace.
struct Unnamed {
  int64_t n = 0;
  static constexpr auto kFields = std::make_tuple(field("n", &Unnamed::n));
};

TEST(JsonRecord, TypeNameDefaultsToTheCppName) {
  auto r = base::json::decodeStrict<Unnamed>(R"({"n":"1"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "json: cannot unmarshal string into Go struct field Unnamed.n of type int64");
}

// Builds a time from seconds since the Unix epoch. nanos is added forwards in time even when
// seconds is negative, so atSecond(-1, 500'000'000) lies half a second before the epoch.
constexpr base::SystemTime atSecond(int64_t seconds, int64_t nanos = 0) {
  return base::SystemTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

struct Stamped {
  std::string name;
  // A default that is neither the epoch nor the zero time, so DecodesTimes can see that null left
  // it untouched.
  base::SystemTime at = atSecond(1'000'000'000);
  std::optional<base::SystemTime> until;
  // NullWhenEmpty makes an empty list or map come out as null, where the plain vectors in Sample
  // give [].
  std::vector<base::SystemTime> history;
  std::map<std::string, int> counts;
  static constexpr std::string_view kName = "Stamped";
  // A time is never empty, as peers' time structure is not.
  static constexpr auto kFields = std::make_tuple(
      field("name", &Stamped::name), field("at", &Stamped::at, OmitEmpty), field("until", &Stamped::until, OmitEmpty),
      field("history", &Stamped::history, NullWhenEmpty), field("counts", &Stamped::counts, NullWhenEmpty));
};

// Covers both directions: the literal fixes the written form, and the inner loop then reads that
// text back in both modes.
TEST(JsonRecord, EncodesTimesAndNullWhenEmptyLists) {
  struct Case {
    const char* name;
    Stamped in;
    std::string want;
  };
  // In the first row at survives OmitEmpty even as the zero time, while the unset until
  // disappears. In the second, half a second shrinks to .5, a single nanosecond needs all nine
  // digits, and second -1 falls on the last second of 1969.
  const Case cases[] = {
      {"zero time and empty lists",
       {.at = base::json::kZeroTime},
       R"({"name":"","at":"0001-01-01T00:00:00Z","history":null,"counts":null})"},
      {"fractions trimmed, before the epoch, lists filled",
       {.at = atSecond(1'797'192'606, 500'000'000),
        .until = atSecond(1'700'000'000),
        .history = {atSecond(0, 1), atSecond(-1)},
        .counts = {{"a", 1}}},
       R"({"name":"","at":"2026-12-13T20:10:06.5Z","until":"2023-11-14T22:13:20Z",)"
       R"("history":["1970-01-01T00:00:00.000000001Z","1969-12-31T23:59:59Z"],"counts":{"a":1}})"},
  };
  for (const auto& c : cases) {
    auto out = base::json::encode(c.in);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
    // What was written reads back as the same value, whichever the mode.
    for (auto strictness : {Strictness::Strict, Strictness::Lenient}) {
      // The null written for an empty history reads back as an empty vector, and the missing until
      // as an unset optional, so the first row round-trips too.
      auto back = base::json::decode<Stamped>(*out, strictness);
      ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().text();
      EXPECT_EQ(back->at, c.in.at) << c.name;
      EXPECT_EQ(back->until, c.in.until) << c.name;
      EXPECT_EQ(back->history, c.in.history) << c.name;
    }
  }
}

TEST(JsonRecord, DecodesTimes) {
  struct Case {
    const char* in;
    std::optional<base::SystemTime> want;  // nullopt: decoding fails with wantError
    std::string wantError;
  };
  // The first row moves an hour-ahead offset to UTC: 23:13:20.25+01:00 is 22:13:20.25Z, or second
  // 1'700'000'000 plus 250'000'000 ns. Faults in a time itself carry no field path, but history
  // given a string is an ordinary type mismatch and does name Stamped.history. 2023 is not a leap
  // year, hence the error for 29 February.
  const Case cases[] = {
      {R"({"at":"2023-11-14T23:13:20.25+01:00"})", atSecond(1'700'000'000, 250'000'000), ""},
      {R"({"at":"0001-01-01T00:00:00Z"})", base::json::kZeroTime, ""},
      {R"({"at":null})", atSecond(1'000'000'000), ""},  // left as it was
      {R"({"at":5})", std::nullopt, "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at":{}})", std::nullopt, "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at":"yesterday"})", std::nullopt,
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"at":"2023-02-29T00:00:00Z"})", std::nullopt, R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {R"({"history":"x"})", std::nullopt,
       "json: cannot unmarshal string into Go struct field Stamped.history of type []time.Time"},
  };
  for (const auto& c : cases) {
    for (auto strictness : {Strictness::Strict, Strictness::Lenient}) {
      auto r = base::json::decode<Stamped>(c.in, strictness);
      // An unset want marks a row that must fail; continue then skips the success checks, which
      // would read a result that is not there.
      if (!c.want) {
        ASSERT_FALSE(r.has_value()) << c.in;
        EXPECT_EQ(r.error().text(), c.wantError) << c.in;
        continue;
      }
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->at, *c.want) << c.in;
    }
  }

  // Only unknown keys tell the modes apart.
  const char* extra = R"({"at":"2023-11-14T22:13:20Z","seen":true})";
  // The time in this text is valid, so the unknown key is the only thing strict mode can object
  // to.
  EXPECT_EQ(base::json::decodeStrict<Stamped>(extra).error().text(), R"(json: unknown field "seen")");
  auto lenient = base::json::decodeLenient<Stamped>(extra);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().text();
  EXPECT_EQ(lenient->at, atSecond(1'700'000'000));
}

// A record streamed in place writes what encoding its value writes, in
// every layout, for each shape a record takes: omitted, null and nested
// members, maps, lists of records, times and raw values.
template <class T>
std::string streamed(const T& record, const base::json::Options& options) {
  // The record goes in once as a direct element and twice inside a nested list. It is thus written
  // as a first and as a later element and at two depths, which exercises commas and indentation
  // around it.
  base::json::StreamEncoder out(options);
  out.beginArray();
  EXPECT_TRUE(base::json::streamValue(out, record));
  EXPECT_TRUE(base::json::streamValue(out, std::vector<T>{record, record}));
  out.end();
  // Called after the outermost end and before out() is read, so the compared text is the complete
  // document, including the final newline that one of the layouts asks for.
  out.finish();
  return out.out();
}

// Builds the same array as streamed, but converts each part to a Value first and encodes the
// result in one go. The two helpers must keep the same shape, or the comparison means nothing.
template <class T>
std::string encoded(const T& record, const base::json::Options& options) {
  return base::json::encode(Value::array({base::json::toValue(record), base::json::toValue(std::vector<T>{record, record})}),
                            options)
      .value();
}

// Pairs filled records with default ones, because omitted and null members are where a streaming
// writer could place a comma or line break differently.
TEST(JsonRecord, StreamedRecordsMatchTheirEncodedValues) {
  Sample sample;
  sample.name = "a&b <\xff>";
  sample.count = 2;
  sample.tags = std::vector<std::string>{"t"};
  sample.labels = {{"k", "v"}, {"a", "<"}};
  sample.inners = {{"one", Inner{1, {2, 3}}}};
  sample.items = {Inner{}, Inner{4, {}}};
  sample.raw = Value::object({{"z", 1}, {"a", Value::array({nullptr})}});
  // Each of its members is omitted except rec, so the first member written is also the last one
  // declared.
  Omissions none;
  Stamped stamped{.until = atSecond(1'700'000'000), .history = {atSecond(0, 1)}};
  const base::json::Options layouts[] = {
      {},
      {.indent = "  ", .newline = base::json::FinalNewline::Append},
      {.escaping = base::json::Escaping::Canonical, .indent = "\t", .prefix = "> "},
  };
  for (const auto& options : layouts) {
    // Names the layout in a failure by its indent: empty, two spaces or a tab.
    SCOPED_TRACE(std::string(options.indent));
    EXPECT_EQ(streamed(referenceRecord(), options), encoded(referenceRecord(), options));
    EXPECT_EQ(streamed(sample, options), encoded(sample, options));
    EXPECT_EQ(streamed(Sample{}, options), encoded(Sample{}, options));
    EXPECT_EQ(streamed(none, options), encoded(none, options));
    EXPECT_EQ(streamed(Stamped{}, options), encoded(Stamped{}, options));
    EXPECT_EQ(streamed(stamped, options), encoded(stamped, options));
  }
}

}  // namespace
