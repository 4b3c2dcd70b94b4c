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

// A peer that echoes a credential may alter it on the way: each altered
// form is masked over the whole stretch it takes.
TEST(Secrets, MasksAlteredFormsOfRememberedValues) {
  remember("Tok/En+Value-42");
  struct Case {
    const char* name;
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"upper-cased", "got TOK/EN+VALUE-42 back", "got [redacted] back"},
      {"lower-cased", "got tok/en+value-42 back", "got [redacted] back"},
      {"percent-encoded", "q=Tok%2FEn%2BValue-42&x", "q=[redacted]&x"},
      {"percent-encoded lower hex", "q=Tok%2fEn%2bValue-42&x", "q=[redacted]&x"},
      {"every byte percent-encoded", "%54%6F%6B%2F%45%6E%2B%56%61%6C%75%65%2D%34%32.", "[redacted]."},
      {"JSON slash escape", R"({"t":"Tok\/En+Value-42"})", R"({"t":"[redacted]"})"},
      {"JSON unicode escape", R"({"t":"Tok\u002fEn\u002BValue-42"})", R"({"t":"[redacted]"})"},
      {"split by a line break", "Tok/En+Va\nlue-42 end", "[redacted] end"},
      {"split by CRLF and an indent", "Tok/En+Va\r\n   lue-42 end", "[redacted] end"},
      {"split by an escaped line break", R"(Tok/En+Va\nlue-42 end)", "[redacted] end"},
      {"a blank inside is no match", "Tok/En+Va lue-42", "Tok/En+Va lue-42"},
      {"a part is no match", "TOK/EN+VALUE-4", "TOK/EN+VALUE-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask(c.text), c.masked);
  }
}

// A value that is short once decoded is masked as written only: its
// decoded form would eat ordinary words.
TEST(Secrets, AValueShortOnceDecodedIsMaskedAsWrittenOnly) {
  remember("%41%42%43%44");
  EXPECT_EQ(mask("abcd and %41%42%43%44"), "abcd and [redacted]");
}

}  // namespace
