/*
 * Pins the exact text that formatting, float and duration printing, value parsing and error
 * wrapping produce. Expected results come either from the reference vectors, looked up by table
 * name through testkit, or from tables written out in the tests. The literal Sprintf tables hold
 * results computed while the array is built, so a failing row is reported by its index. The error
 * tests build small chains of causes and ask what can be found in them, by identity or by payload
 * type.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/duration.h"
#include "base/strconv.h"
#include "testkit/testkit.h"

namespace {

using base::Arg;

TEST(Quote, MatchesReferenceVectors) {
  for (const auto& row : testkit::vectors()["quote"]) {
    const std::string in = testkit::base64Decode(row["in_b64"]);
    EXPECT_EQ(base::quote(in), row["out"].get<std::string>()) << "input b64 " << row["in_b64"];
  }
}

TEST(Sprintf, MatchesReferenceForms) {
  const auto& f = testkit::vectors()["fmt"];
  EXPECT_EQ(base::sprintf("%d", -42), f["d_int"].get<std::string>());
  EXPECT_EQ(base::sprintf("%q", std::vector<std::string>{"a", "b c"}), f["q_list"].get<std::string>());
  EXPECT_EQ(base::sprintf("%t", true), f["t_bool"].get<std::string>());
  EXPECT_EQ(base::sprintf("%v", std::chrono::nanoseconds(90'000'000'000)), f["v_duration"].get<std::string>());
  EXPECT_EQ(base::sprintf("%v", std::vector<std::string>{}), f["v_empty"].get<std::string>());
  EXPECT_EQ(base::sprintf("%v", 1e6), f["v_float"].get<std::string>());
  EXPECT_EQ(base::sprintf("%v", 1.5), f["v_float2"].get<std::string>());
  EXPECT_EQ(base::sprintf("%v", std::vector<std::string>{"a", "b"}), f["v_list"].get<std::string>());
}

TEST(Sprintf, VerbsFlagsAndMistakes) {
  struct Case {
    std::string got, want;
  };
  // Mistakes show up inside the output: a missing argument, a wrong type and a leftover argument
  // have a marker of their own. For %x a number is converted as a whole (255 to ff), a string byte
  // by byte (A is 41, B is 42). The double nearest to 1.005 lies just below it, so two decimals
  // give 1.00.
  const Case cases[] = {
      {base::sprintf("%s=%q", "k", "v w"), "k=\"v w\""},
      {base::sprintf("100%%"), "100%"},
      {base::sprintf("%05d|%-4d|%4d", 42, 7, 7), "00042|7   |   7"},
      {base::sprintf("%x %x", 255, "AB"), "ff 4142"},
      {base::sprintf("%.2f", 1.005), "1.00"},
      {base::sprintf("%d"), "%!d(MISSING)"},
      {base::sprintf("%d", "x"), "%!d(string=x)"},
      {base::sprintf("a", 1), "a%!(EXTRA int=1)"},
      {base::sprintf("%v", 123456789.0), "1.23456789e+08"},
      {base::sprintf("%v", 0.0001), "0.0001"},
      {base::sprintf("%v", 0.00001), "1e-05"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "row " << i;
}

TEST(Sprintf, WidthsCountRunesAndZerosFollowTheSignOnlyForNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string got, want;
  };
  // Padding counts characters, not bytes: the first string is five bytes but three characters, so
  // width 5 adds two spaces. With the zero flag a number gets its zeros after the sign, while a
  // string, or a duration under %v, gets them in front of the whole text. Infinity and NaN are
  // padded with spaces even then, and a minus flag overrides the zero flag.
  const Case cases[] = {
      {base::sprintf("[%5s]", "\xC3\xA9t\xC3\xA9"), "[  \xC3\xA9t\xC3\xA9]"},
      {base::sprintf("[%-4q]", "\xC2\xB5"), "[\"\xC2\xB5\" ]"},
      {base::sprintf("[%3s]", "\xFF\xFE"), "[ \xFF\xFE]"},  // an invalid byte counts as one
      {base::sprintf("%f|%f|%.2f", inf, -inf, std::nan("")), "+Inf|-Inf|NaN"},
      {base::sprintf("%v|%v", -inf, std::nan("")), "-Inf|NaN"},
      {base::sprintf("[%06f]", -inf), "[  -Inf]"},
      {base::sprintf("[%05v]", std::nan("")), "[  NaN]"},
      {base::sprintf("%06d|%06v|%06.1f|%06x", -42, -4.5, -4.5, -255), "-00042|-004.5|-004.5|-000ff"},
      {base::sprintf("%06s|%06v", "-ab", std::chrono::nanoseconds(-1'000'000'000)), "000-ab|000-1s"},
      {base::sprintf("%06d", std::chrono::nanoseconds(-5)), "-00005"},
      {base::sprintf("%-06d|", -5), "-5    |"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "row " << i;
}

TEST(FormatFloat, GeneralAndJSONFormsSwitchToExponentsAtTheirBounds) {
  struct Case {
    double value;
    const char* general;
    const char* json;
  };
  // The general form turns to exponents below 1e-4 and from 1e6 up, the JSON form below 1e-6 and
  // from 1e21 up. General exponents have at least two digits (1e-07), JSON ones drop the leading
  // zero (1e-7). Digits stop once they identify the double, and zeros fill the rest, which is why
  // 1234567890123456768 ends in 800 in the JSON form.
  const Case cases[] = {
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1.5, "1.5", "1.5"},
      {-2.25, "-2.25", "-2.25"},
      {100000, "100000", "100000"},
      {999999, "999999", "999999"},
      {1e6, "1e+06", "1000000"},
      {123456789.0, "1.23456789e+08", "123456789"},
      {1234567890123456768.0, "1.2345678901234568e+18", "1234567890123456800"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {0.000001, "1e-06", "0.000001"},
      {1e-7, "1e-07", "1e-7"},
      {-2.5e-9, "-2.5e-09", "-2.5e-9"},
      {1e-10, "1e-10", "1e-10"},
      {5e-324, "5e-324", "5e-324"},
      {0.1, "0.1", "0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::formatFloat(c.value, base::FloatForm::General), c.general) << c.general;
    EXPECT_EQ(base::formatFloat(c.value, base::FloatForm::JSON), c.json) << c.json;
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto form : {base::FloatForm::General, base::FloatForm::JSON}) {
    EXPECT_EQ(base::formatFloat(std::numeric_limits<double>::quiet_NaN(), form), "NaN");
    EXPECT_EQ(base::formatFloat(inf, form), "+Inf");
    EXPECT_EQ(base::formatFloat(-inf, form), "-Inf");
  }
  std::string out = "x=";
  base::appendFloat(out, 2.5, base::FloatForm::JSON);
  EXPECT_EQ(out, "x=2.5");
}

TEST(Errorf, WrapsEveryPercentWAndKeepsIdentity) {
  const base::Error inner("disk full");
  const base::Error other("second");
  auto err = base::errorf("save %s: %w (then %w)", "cfg", inner, other);
  EXPECT_EQ(err.text(), "save cfg: disk full (then second)");
  EXPECT_TRUE(base::is(err, inner));
  EXPECT_TRUE(base::is(err, other));
  EXPECT_FALSE(base::is(err, base::Error("disk full")));  // identity, not text
  // %v copies the cause's text but makes no link, so the chain cannot be searched for it.
  auto plain = base::errorf("no cause %v", inner);
  EXPECT_FALSE(base::is(plain, inner));
}

TEST(ErrorChain, FindWalksDepthFirstOutermostFirst) {
  struct Code {
    int value;
  };
  auto deep = base::Error::withPayload("deep", {}, Code{3});
  auto left = base::Error::wrap("left", {base::Error::wrap("mid", {deep})});
  auto right = base::Error::withPayload("right", {}, Code{7});
  // The whole subtree of left is searched before right: Code 3, two levels below left, is found
  // although Code 7 hangs directly under top.
  auto top = base::Error::wrap("top", {left, right});
  ASSERT_NE(base::find<Code>(top), nullptr);
  EXPECT_EQ(base::find<Code>(top)->value, 3);
  auto outer = base::Error::withPayload("outer", {top}, Code{1});
  EXPECT_EQ(base::find<Code>(outer)->value, 1);
  // The search goes by the payload's own type: an int inside Code does not count, and no match
  // gives null.
  EXPECT_EQ(base::find<int>(outer), nullptr);
}

TEST(Duration, StringMatchesReference) {
  for (const auto& row : testkit::vectors()["duration_string"]) {
    EXPECT_EQ(base::formatDuration(std::chrono::nanoseconds(row["nanos"].get<int64_t>())),
              row["out"].get<std::string>());
  }
}

// Each row of a reference table either parses to what the reference printed
// (outKey, a text or a number, against what show prints) or fails with the reference's text ("err").
template <class Parse, class Show>
void expectReferenceParses(const char* table, const char* outKey, Parse parse, Show show) {
  for (const auto& row : testkit::vectors()[table]) {
    const std::string in = row["in"];
    auto got = parse(in);
    if (row.contains("err")) {
      // ASSERT returns from this helper alone, so the calling test still goes on to its next
      // table.
      ASSERT_FALSE(got) << table << ": " << in;
      EXPECT_EQ(got.error().text(), row["err"].get<std::string>());
    } else {
      ASSERT_TRUE(got) << table << ": " << in << ": " << got.error().text();
      const auto& want = row[outKey];
      // dump would put quotes around a string, so texts are taken as they are; an integer's dump,
      // such as 1500, has the same form as to_string.
      EXPECT_EQ(show(*got), want.is_string() ? want.get<std::string>() : want.dump()) << table << ": " << in;
    }
  }
}

TEST(Parse, DurationsIntegersAndBooleansMatchTheReference) {
  expectReferenceParses("duration_parse", "nanos", base::parseDuration,
                        [](auto d) { return std::to_string(d.count()); });
  expectReferenceParses("parse_int", "out", [](const std::string& in) { return base::parseInt(in); },
                        [](int64_t v) { return std::to_string(v); });
  expectReferenceParses("parse_bool", "out", [](const std::string& in) { return base::parseBool(in); },
                        [](bool v) { return std::string(v ? "true" : "false"); });
  // The lowest int64 is one further from zero than the highest, so a parser that builds the
  // positive value first would overflow here.
  EXPECT_EQ(*base::parseInt("-9223372036854775808"), INT64_MIN);
}

}  // namespace
