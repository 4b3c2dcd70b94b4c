// The reference library's behaviour at the edges (tests/data/go-edges.jsonl):
// one row a line with a kind, an input, typed arguments and the exact output
// or error text. Every row must match.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "testkit/testkit.h"

namespace {

struct Row {
  int line = 0;
  std::string kind;
  std::string in;
  nlohmann::json args;
  std::string want;
};

std::vector<Row> loadRows() {
  std::ifstream file(QS_TEST_DATA_DIR "/go-edges.jsonl");
  std::vector<Row> rows;
  std::string text;
  for (int line = 1; std::getline(file, text); ++line) {
    const auto j = nlohmann::json::parse(text);
    rows.push_back({line, j.at("kind"), testkit::base64Decode(j.at("in_b64")), j.value("args", nlohmann::json()),
                    testkit::base64Decode(j.at("want_b64"))});
  }
  return rows;
}

std::string errText(const base::Error& err) { return "err:" + err.text(); }

template <class T>
std::string outcome(const base::Result<T>& r, const std::string& okText) {
  return r ? "ok:" + okText : errText(r.error());
}

base::Arg argOf(const nlohmann::json& v) {
  const std::string t = v.at("t");
  if (t == "string") return base::Arg(testkit::base64Decode(v.at("b64")));
  if (t == "error") return base::Arg(base::Error(testkit::base64Decode(v.at("b64"))));
  if (t == "int") return base::Arg(std::stoll(v.at("v").get<std::string>()));
  if (t == "uint") return base::Arg(std::stoull(v.at("v").get<std::string>()));
  if (t == "bool") return base::Arg(v.at("v") == "true");
  if (t == "dur") return base::Arg(base::Duration(std::stoll(v.at("v").get<std::string>())));
  if (t == "float") return base::Arg(std::bit_cast<double>(std::stoull(v.at("bits").get<std::string>())));
  if (t == "list") {
    std::vector<std::string> list;
    for (const auto& item : v.at("b64s")) list.push_back(testkit::base64Decode(item));
    return base::Arg(list);
  }
  ADD_FAILURE() << "unknown argument type " << t;
  return base::Arg("");
}

std::vector<base::Arg> argsOf(const Row& row) {
  std::vector<base::Arg> args;
  for (const auto& v : row.args.at("vals")) args.push_back(argOf(v));
  return args;
}

// Offset of a JSON syntax error, or -1 when the error carries none.
int64_t syntaxOffset(const base::Error& err) {
  const auto* syntax = base::find<base::json::SyntaxError>(err);
  return syntax ? syntax->offset : -1;
}

// What the kit gives for the row, in the row's "ok:..." / "err:..." form.
std::string runRow(const Row& row) {
  const std::string& in = row.in;
  if (row.kind == "quote") return base::quote(in);
  if (row.kind == "is_print") {
    return base::utf8::isPrint(static_cast<char32_t>(std::stoul(row.args.at("rune").get<std::string>()))) ? "true"
                                                                                                          : "false";
  }
  if (row.kind == "duration_parse") {
    auto d = base::parseDuration(in);
    return outcome(d, d ? std::to_string(d->count()) : "");
  }
  if (row.kind == "rfc3339_parse") {
    auto t = base::parseRFC3339(in);
    return outcome(t, t ? std::to_string(t->time_since_epoch().count()) : "");
  }
  if (row.kind == "parse_int") {
    auto i = base::parseInt(in);
    return outcome(i, i ? std::to_string(*i) : "");
  }
  if (row.kind == "parse_bool") {
    auto b = base::parseBool(in);
    return outcome(b, b ? (*b ? "true" : "false") : "");
  }
  if (row.kind == "json_parse") {
    // Decoding numbers is what reports the out-of-range ones.
    auto v = base::json::parse(in, {.numbers = base::json::Numbers::Decode});
    return outcome(v, "");
  }
  if (row.kind == "sprintf") return base::sprintf(in, std::span<const base::Arg>(argsOf(row)));
  if (row.kind == "errorf") return base::errorf(in, std::span<const base::Arg>(argsOf(row))).text();
  return "unknown kind";
}

// What a row checks beyond its output: the parsed value's own form.
void checkDetails(const Row& row, const std::string& where) {
  if (row.kind == "rfc3339_parse" && row.args.contains("go_utc") && !row.args.value("clamped", false)) {
    auto t = base::parseRFC3339(row.in);
    if (t) {
      EXPECT_EQ(base::formatRFC3339Nano(*t), row.args["go_utc"].get<std::string>()) << where;
    }
  }
  if (row.kind == "json_parse" && row.args.contains("offset")) {
    auto v = base::json::parse(row.in, {.numbers = base::json::Numbers::Decode});
    if (!v) {
      EXPECT_EQ(syntaxOffset(v.error()), std::stoll(row.args["offset"].get<std::string>())) << where;
    }
  }
  if (row.kind == "json_parse" && row.args.contains("value_b64")) {
    // Numbers kept as their text, objects written as the maps they decode to.
    auto v = base::json::parse(row.in);
    ASSERT_TRUE(v.has_value()) << where;
    auto text = base::json::encode(*v, {.keys = base::json::ObjectKeys::Sorted});
    ASSERT_TRUE(text.has_value()) << where;
    EXPECT_EQ(*text, testkit::base64Decode(row.args["value_b64"])) << where;
  }
}

TEST(GoEdges, EveryRowMatchesTheReference) {
  const auto rows = loadRows();
  ASSERT_EQ(rows.size(), 1339u);
  std::map<std::string, int> perKind;
  for (const auto& row : rows) {
    const std::string where = "kind " + row.kind + ", line " + std::to_string(row.line) + ", input " +
                              base::quote(row.in);
    EXPECT_EQ(runRow(row), row.want) << where;
    checkDetails(row, where);
    ++perKind[row.kind];
  }
  // Every kind the file holds is checked above (an unknown one fails there).
  EXPECT_EQ(perKind.size(), 9u);
}

// The printable table is generated from the ranges file: every range's ends
// are printable and the code points just outside them are not.
TEST(GoEdges, PrintableTableMatchesTheRangesFile) {
  std::ifstream file(QS_TEST_DATA_DIR "/printable-ranges.txt");
  std::string lo, hi;
  char32_t previousEnd = 0;
  int ranges = 0;
  while (file >> lo >> hi) {
    const auto first = static_cast<char32_t>(std::stoul(lo, nullptr, 16));
    const auto last = static_cast<char32_t>(std::stoul(hi, nullptr, 16));
    EXPECT_TRUE(base::utf8::isPrint(first)) << lo;
    EXPECT_TRUE(base::utf8::isPrint(last)) << hi;
    EXPECT_TRUE(base::utf8::isPrint(first + (last - first) / 2)) << lo << " " << hi;
    if (first > previousEnd + 1) {
      EXPECT_FALSE(base::utf8::isPrint(first - 1)) << lo;
    }
    EXPECT_FALSE(base::utf8::isPrint(last + 1)) << hi;
    previousEnd = last;
    ++ranges;
  }
  EXPECT_EQ(ranges, 678);
  EXPECT_FALSE(base::utf8::isPrint(0x110000));
}

}  // namespace
