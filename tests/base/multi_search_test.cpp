/*
 * Checks the multi-pattern search against a plain find loop run once per pattern over the same
 * text. Both results go through the same merge into sorted, disjoint ranges before they are
 * compared, so match order, duplicates and the way overlapping matches are split cannot change the
 * outcome. One test uses hand-picked cases, the other random ones.
 */
#include "base/multi_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// The union of the ranges as sorted, disjoint ranges: what a masker makes
// of them.
Ranges merged(Ranges found) {
  std::ranges::sort(found);
  Ranges out;
  for (const auto& r : found) {
    // Since the input is sorted, only the last output range can meet the next one. Touching ranges
    // join too: (0,3) and (3,5) become (0,5). The max keeps a nested range from shortening its
    // outer one.
    if (!out.empty() && r.first <= out.back().second) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// One search per pattern: slow, and plainly right.
Ranges reference(const std::vector<std::string>& patterns, std::string_view text) {
  Ranges found;
  for (const std::string& p : patterns) {
    // find() reports an empty pattern at each position, which would add empty ranges; here such a
    // pattern matches nothing.
    if (p.empty()) continue;
    // Stepping by one, not by the pattern's length, keeps overlapping matches: "aaa" in "aaaaa" is
    // found at 0, 1 and 2, which merge into (0,5).
    for (size_t at = text.find(p); at != std::string_view::npos; at = text.find(p, at + 1)) {
      found.emplace_back(at, at + p.size());
    }
  }
  return merged(found);
}

Ranges search(const std::vector<std::string>& patterns, std::string_view text) {
  // The views point into patterns, which outlives both them and the search.
  const std::vector<std::string_view> views(patterns.begin(), patterns.end());
  const base::MultiSearch s(views);
  Ranges found;
  s.findAll(text, found);
  return merged(found);
}

TEST(MultiSearch, FindsWhatOneSearchPerPatternFinds) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::string text;
  };
  const Case cases[] = {
      {"none", {}, "abc"},
      {"empty pattern", {""}, "abc"},
      {"empty text", {"abc"}, ""},
      {"a pattern inside another", {"she", "he", "hers"}, "ushers"},
      {"suffix found through failure links", {"abcd", "bc"}, "xabcx"},
      {"self-overlapping", {"aaa"}, "aaaaa"},
      {"bytes above 0x7f and NUL", {std::string("\xff\0x", 3)}, std::string("a\xff\0xb", 5)},
      {"shared prefixes", {"token-1", "token-12", "token-2"}, "token-12 token-2 token-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search(c.patterns, c.text), reference(c.patterns, c.text));
  }
}

// Random patterns over a small alphabet overlap, nest and share prefixes
// and suffixes far more often than real tokens do.
TEST(MultiSearch, AgreesWithOneSearchPerPatternOnRandomInputs) {
  std::mt19937 rng(20261218);
  const auto randomText = [&](size_t maxLen) {
    std::uniform_int_distribution<size_t> len(0, maxLen);
    std::uniform_int_distribution<int> letter(0, 2);
    std::string s(len(rng), 'a');
    for (char& c : s) c = static_cast<char>('a' + letter(rng));
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> patterns(std::uniform_int_distribution<size_t>(1, 12)(rng));
    // Lengths start at 0, so empty patterns and repeated ones turn up as well.
    for (auto& p : patterns) p = randomText(6);
    const std::string text = randomText(60);
    ASSERT_EQ(search(patterns, text), reference(patterns, text)) << "round " << round << " text " << text;
  }
}

}  // namespace
