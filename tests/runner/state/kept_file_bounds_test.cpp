// The scan that bounds the held-outcomes file before it is decoded: it
// counts the entries of every list, whatever their strings hold, and
// refuses a file past a bound without reading it as JSON.
#include "runner/state/kept_file_bounds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using runner::state::checkKeptFileBounds;
using runner::state::KeptFileBounds;

std::string list(const std::string& entry, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + entry;
  return "[" + out + "]";
}

TEST(KeptFileBounds, CountsEntriesOfEveryListAndRefusesPastABound) {
  const KeptFileBounds bounds{.maxEntries = 3, .maxEntryBytes = 40, .maxDepth = 4, .maxTopKeys = 3, .maxObjectKeys = 4};
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: within the bounds
  };
  const Case cases[] = {
      {"at the entry bound", R"({"claims": )" + list("{}", 2) + R"(, "outcomes": [{"a": 1}]})", ""},
      {"one past it, over two lists", R"({"claims": )" + list("{}", 2) + R"(, "outcomes": [{}, {}]})",
       "holds more than 3 entries"},
      // Brackets, commas and quotes inside strings are text, not entries.
      {"brackets and escapes in strings", R"({"outcomes": [{"s": "],[{\"x\\\\\",{}"}], "note": "[1,2,3,4]"})", ""},
      {"null and scalar members", R"({"claims": null, "version": 9, "outcomes": [{}]})", ""},
      {"an entry at its size bound", R"({"outcomes": [{"s": ")" + std::string(31, 'x') + R"("}]})", ""},
      {"an entry past it", R"({"outcomes": [{"s": ")" + std::string(32, 'x') + R"("}]})",
       "an entry larger than 40 bytes"},
      {"the last entry past it, with no comma after", R"({"outcomes": [{}, )" + std::string(41, '1') + "]}",
       "an entry larger than 40 bytes"},
      {"nested too deep", R"({"outcomes": [[[[]]]]})", "nested deeper than 4"},
      {"a list at the top", list("{}", 100), "not an object"},
      {"a closing bracket too many", R"({"claims": []}]])", "not an object"},
      {"whitespace before the object", " \n\t{\"claims\": [{}]}", ""},
      // Keys outside the lists cost the decoder as much as entries do.
      {"one top-level key past the bound", R"({"a": 1, "b": 2, "c": 3, "d": 4})", "has more than 3 top-level keys"},
      {"an entry's keys at the bound", R"({"outcomes": [{"a":1,"b":2,"c":3,"d":4}]})", ""},
      {"an entry with a key past it", R"({"outcomes": [{"a":1,"b":2,"c":3,"d":4,"e":5}]})",
       "an object with more than 4 keys"},
      {"a nested object with a key past it", R"({"outcomes": [{"a":{"b":1,"c":2,"d":3,"e":4,"f":5}}]})",
       "an object with more than 4 keys"},
      {"keys counted per object", R"({"outcomes": [{"a":{"b":1,"c":2},"d":{"e":3,"f":4}}]})", ""},
      {"colons in strings are not keys", R"({"a:b:c:d": "e:f:g", "outcomes": [{"s": "::::::"}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = checkKeptFileBounds(c.json, bounds);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

}  // namespace
