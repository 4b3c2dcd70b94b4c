#include "base/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "base/secret_forms.h"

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
      {"percent-encoded twice", "q=Tok%252FEn%252BValue-42&x", "q=[redacted]&x"},
      {"percent-encoded three times", "q=Tok%25252FEn+Value-42&x", "q=[redacted]&x"},
      {"HTML references", "<b>Tok&#47;En&#x2B;Value-42</b>", "<b>[redacted]</b>"},
      {"named HTML references", "<b>Tok&sol;En&plus;Value-42</b>", "<b>[redacted]</b>"},
      {"split by an escaped \\u000a", R"(Tok/En+Va\u000alue-42 end)", "[redacted] end"},
      {"split by U+2028", "Tok/En+Va\u2028lue-42 end", "[redacted] end"},
      {"split by an escaped U+2028", R"(Tok/En+Va\u2028lue-42 end)", "[redacted] end"},
      {"split by %0A", "Tok/En+Va%0Alue-42 end", "[redacted] end"},
      {"split by %0D%0A", "Tok/En+Va%0D%0Alue-42 end", "[redacted] end"},
      {"split by &#10;", "Tok/En+Va&#10;lue-42 end", "[redacted] end"},
      {"indented by no-break spaces", "Tok/En+Va\n\u00a0\u00a0lue-42 end", "[redacted] end"},
      {"a JSON string holding a literal \\n", R"({"m":"Tok/En+Va\\nlue-42"})", R"({"m":"[redacted]"})"},
      {"a blank inside is no match", "Tok/En+Va lue-42", "Tok/En+Va lue-42"},
      {"a no-break space inside is no match", "Tok/En+Va\u00a0lue-42", "Tok/En+Va\u00a0lue-42"},
      {"a part is no match", "TOK/EN+VALUE-4", "TOK/EN+VALUE-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask(c.text), c.masked);
  }
}

// A value holding what an encoder escapes, echoed back escaped.
TEST(Secrets, MasksEscapedFormsOfValuesHoldingQuotesAndBlanks) {
  remember(R"(pa"ss-word-77)");
  remember("open sesame 42");
  remember("tok\xff" "en-9999");
  struct Case {
    const char* name;
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"quote escaped", R"({"p":"pa\"ss-word-77"})", R"({"p":"[redacted]"})"},
      {"quote escaped twice", R"({\"p\":\"pa\\\"ss-word-77\"})", R"({\"p\":\"[redacted]\"})"},
      {"quote as an HTML reference", "pa&quot;ss-word-77!", "[redacted]!"},
      {"blank as written", "pw open sesame 42.", "pw [redacted]."},
      {"blank percent-encoded", "pw=open%20sesame%2042&", "pw=[redacted]&"},
      {"blank as a JSON escape", R"("open\u0020sesame 42")", R"("[redacted]")"},
      {"invalid byte as written", "t=tok\xff" "en-9999;", "t=[redacted];"},
      {"invalid byte percent-encoded", "t=tok%FFen-9999;", "t=[redacted];"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask(c.text), c.masked);
  }
}

// A run's token is forgotten when the run has ended: a long-lived process
// must not keep every token it ever handed out.
TEST(Secrets, AForgottenValueIsNoLongerMasked) {
  remember("forgotten-run-token-1");
  remember("kept-run-token-2");
  EXPECT_EQ(mask("forgotten-run-token-1 kept-run-token-2"), "[redacted] [redacted]");
  base::secrets::forget("forgotten-run-token-1");
  base::secrets::forget("never-remembered-9");
  EXPECT_EQ(mask("forgotten-run-token-1 kept-run-token-2"), "forgotten-run-token-1 [redacted]");
  EXPECT_EQ(mask("FORGOTTEN-RUN-TOKEN-1"), "FORGOTTEN-RUN-TOKEN-1");
  remember("forgotten-run-token-1");
  EXPECT_EQ(mask("forgotten-run-token-1"), "[redacted]");
}

// What masking must give, found the slow way: one search per value in the
// text as written and in its folded form.
std::string maskedOneValueAtATime(std::string_view text, const std::vector<std::string>& values) {
  std::vector<std::pair<size_t, size_t>> found;
  const auto view = base::secrets::fold(text, base::secrets::Positions::Keep);
  for (const std::string& v : values) {
    for (size_t at = text.find(v); at != std::string_view::npos; at = text.find(v, at + 1)) {
      found.emplace_back(at, at + v.size());
    }
    const std::string f = base::secrets::fold(v, base::secrets::Positions::Drop).bytes;
    if (f.size() < base::secrets::kMinBytes) continue;
    for (size_t at = view.bytes.find(f); at != std::string::npos; at = view.bytes.find(f, at + 1)) {
      const size_t last = at + f.size() - 1;
      found.emplace_back(view.begins[at], view.begins[last] + view.widths[last]);
    }
  }
  std::ranges::sort(found);
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < found.size();) {
    size_t end = found[i].second;
    size_t j = i + 1;
    while (j < found.size() && found[j].first < end) end = std::max(end, found[j++].second);
    out.append(text.substr(copied, found[i].first - copied));
    out.append(base::secrets::kMarker);
    copied = end;
    i = j;
  }
  out.append(text.substr(copied));
  return out;
}

// Values and texts drawn from bytes that escape, encode and break lines,
// so that altered forms overlap, nest and cross each other; none of the
// other tests' texts holds such a value, and each is forgotten after.
TEST(Secrets, MaskingInOnePassAgreesWithOneSearchPerValue) {
  static constexpr std::string_view kBytes = "qQ%5\\u0\n &#;x";
  std::mt19937 rng(1218);
  const auto draw = [&](size_t minLen, size_t maxLen) {
    std::string s(std::uniform_int_distribution<size_t>(minLen, maxLen)(rng), 'q');
    for (char& c : s) c = kBytes[std::uniform_int_distribution<size_t>(0, kBytes.size() - 1)(rng)];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> values(std::uniform_int_distribution<size_t>(1, 5)(rng));
    for (auto& v : values) {
      v = "qq" + draw(6, 10);
      remember(v);
    }
    for (int t = 0; t < 10; ++t) {
      std::string text = draw(0, 40);
      text.insert(std::uniform_int_distribution<size_t>(0, text.size())(rng), values[t % values.size()]);
      text += draw(0, 20);
      ASSERT_EQ(mask(text), maskedOneValueAtATime(text, values)) << "round " << round;
    }
    for (const auto& v : values) base::secrets::forget(v);
  }
}

// A value that is short once decoded is masked as written only: its
// decoded form would eat ordinary words.
TEST(Secrets, AValueShortOnceDecodedIsMaskedAsWrittenOnly) {
  remember("%41%42%43%44");
  EXPECT_EQ(mask("abcd and %41%42%43%44"), "abcd and [redacted]");
}

}  // namespace
