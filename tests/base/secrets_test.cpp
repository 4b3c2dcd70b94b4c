#include "base/secrets.h"

#include <gtest/gtest.h>

namespace {

using base::secrets::mask;
using base::secrets::remember;

// The registry lives as long as the process: each test remembers values of
// its own, which no other test's texts hold.
TEST(Secrets, MasksEveryOccurrenceOfRememberedValues) {
  remember("alpha-secret-0001");
  remember("beta-secret-0002");
  struct Case {
    const char* name;
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"none", "nothing to hide here", "nothing to hide here"},
      {"empty", "", ""},
      {"whole", "alpha-secret-0001", "[redacted]"},
      {"inside a word", "Bearer alpha-secret-0001.", "Bearer [redacted]."},
      {"each occurrence", "alpha-secret-0001 then alpha-secret-0001", "[redacted] then [redacted]"},
      {"two values", "beta-secret-0002/alpha-secret-0001", "[redacted]/[redacted]"},
      {"adjacent", "alpha-secret-0001beta-secret-0002", "[redacted][redacted]"},
      {"a prefix is no match", "alpha-secret-000", "alpha-secret-000"},
      {"bytes around", std::string("\x1b[1malpha-secret-0001\0", 22), std::string("\x1b[1m[redacted]\0", 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask(c.text), c.masked);
  }
}

TEST(Secrets, OverlappingOccurrencesBecomeOneMarker) {
  remember("gamma-gamma-1");
  remember("ma-1-tail-of-it");
  // "gamma-gamma-1" and "ma-1-tail-of-it" share "ma-1".
  EXPECT_EQ(mask("<gamma-gamma-1-tail-of-it>"), "<[redacted]>");
  // A value that overlaps itself.
  remember("zzzzzzzz");
  EXPECT_EQ(mask("a zzzzzzzzzz b"), "a [redacted] b");
}

TEST(Secrets, ShortAndEmptyValuesAreNotRemembered) {
  remember("");
  remember("short-7");
  EXPECT_EQ(mask("short-7 stays"), "short-7 stays");
  remember("eight-88");
  EXPECT_EQ(mask("eight-88 goes"), "[redacted] goes");
}

// A process that rotates tokens must not grow without end: past the bound
// the value remembered least recently goes first, and one remembered again
// (the API key on every request) stays.
TEST(Secrets, RotatingTokensAreForgottenOldestFirst) {
  const auto token = [](size_t i) { return "rotating-token-" + std::to_string(i); };
  remember("kept-api-key-0001");
  const size_t n = base::secrets::kMaxRemembered + 10;
  for (size_t i = 0; i < n; ++i) {
    remember(token(i));
    if (i % 100 == 0) remember("kept-api-key-0001");
  }
  EXPECT_EQ(mask(token(0) + " " + token(10) + "."), token(0) + " " + token(10) + ".");
  EXPECT_EQ(mask(token(11) + " " + token(n - 1) + "."), "[redacted] [redacted].");
  EXPECT_EQ(mask("kept-api-key-0001"), "[redacted]");
}

}  // namespace
