/*
 * Checks how runner errors become text that can be shown or stored. Short text is redacted, has
 * its white space folded and is cut at 512 bytes; a code and summary come from the first coded
 * error found through the wrapping errors; a detail adds the innermost cause and loses its middle
 * when too long. The order of redacting and cutting matters most, and one test slides secrets
 * across both cuts to prove it. The last test tries the shared patterns directly.
 */
#include "runner/diagnostics.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/format.h"
#include "base/secrets.h"
#include "runner/patterns.h"

namespace {

using runner::RedactDiagnostic;

TEST(RedactDiagnostic, ReplacesSecretsAndFoldsSpace) {
  struct Case {
    std::string in, want;
  };
  // Blank input gives a fixed message. A URL or absolute path is replaced up to the next white
  // space, while a relative path such as a/b/c stays. A label may match inside a word:
  // `mytoken=abc123` becomes `my [redacted]`, with a space put in between. No-break and em spaces
  // fold like ordinary ones.
  const Case cases[] = {
      {"", "runner operation failed"},
      {" \t\n ", "runner operation failed"},
      {"https://user:pw@host/x?y=1", "[redacted]"},
      {"fetch failed: HTTPS://Example.com/a b", "fetch failed: [redacted] b"},
      {"push to git@github.com:org/repo.git failed", "push to [redacted] failed"},
      {"open /var/lib/runner/db: denied", "open [redacted] denied"},
      {"/abs/at/start here", "[redacted] here"},
      {"cannot read ~/secrets/key now", "cannot read [redacted] now"},
      {"copy C:\\Users\\me\\x to D:/y", "copy [redacted] to [redacted]"},
      {"relative a/b/c is fine", "relative a/b/c is fine"},
      {"mytoken=abc123 next", "my [redacted] next"},
      {"Password : hunter2 ok", "[redacted] ok"},
      {"private_key=x private-key:y PRIVATE KEY= z privatekey=w", "[redacted] [redacted] [redacted] [redacted]"},
      {"credential:\tvalue tail", "[redacted] tail"},
      {"send Authorization: Bearer abc.def now", "send [redacted] now"},
      {"authorization=opaque next", "[redacted] next"},
      {"header bearer xyz end", "header [redacted] end"},
      {"a\u00a0b\u2003\u2003c\r\nd", "a b c d"},
      {"no  secrets\there", "no secrets here"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactDiagnostic(c.in), c.want) << base::quote(c.in);
}

TEST(RedactDiagnostic, CutsAt512BytesOnACharacterBoundary) {
  std::string words;
  while (words.size() < 600) words += "word ";
  // The text is 120 repeats of five bytes, 600 in all. Since 512 is 102 * 5 + 2, the result ends
  // in "wo": the cut respects characters, not words.
  EXPECT_EQ(RedactDiagnostic(words), words.substr(0, 512));
  // A two-byte character straddling byte 512 is dropped whole.
  const std::string text = std::string(511, 'a') + "\u00e9" + "tail";
  const std::string got = RedactDiagnostic(text);
  EXPECT_EQ(got, std::string(511, 'a'));
  // Exactly 512 bytes ending in a whole character is kept.
  const std::string exact = std::string(510, 'a') + "\u00e9";
  EXPECT_EQ(RedactDiagnostic(exact), exact);
}

TEST(Diagnostics, CodeAndSummaryFromTheFirstCodedError) {
  const base::Error plain("boom");
  // An error with no code gets a fixed code and summary, so its own text, "boom", does not reach
  // the summary.
  EXPECT_EQ(runner::diagnosticCode(plain), "runner_error");
  EXPECT_EQ(runner::FailureSummary(plain), "runner operation failed");

  auto inner = runner::diagnosticError("control_plane_unavailable", "down");
  auto emptyOuter = runner::diagnosticError("", "", inner);
  EXPECT_EQ(runner::diagnosticCode(emptyOuter), "runner_error");  // a deeper code is not consulted
  // The summary follows the same rule as the code: the outer error is the first coded one, so the
  // inner "down" is not used in its place.
  EXPECT_EQ(runner::FailureSummary(emptyOuter), "runner operation failed");

  auto wrapped = base::errorf("claim: %w", inner);
  // errorf with %w keeps the inner error reachable, and the "claim: " prefix shows up in neither
  // the code nor the summary.
  EXPECT_EQ(runner::diagnosticCode(wrapped), "control_plane_unavailable");
  EXPECT_EQ(runner::FailureSummary(wrapped), "down");
  EXPECT_EQ(inner.text(), "control_plane_unavailable: down");
  EXPECT_EQ(runner::diagnosticError("", "").text(), ": ");

  auto redacted = runner::newDiagnostic("x", "see https://h/p token=abc");
  EXPECT_EQ(redacted.text(), "x: see [redacted] [redacted]");
}

TEST(Diagnostics, DetailAddsTheInnermostCauseOnce) {
  auto alone = runner::diagnosticError("C", "S");
  EXPECT_EQ(runner::DiagnosticDetail(alone), "C: S");

  const base::Error root("R");
  auto middle = base::errorf("middle: %w", root);
  // Only the innermost cause is added: "R" appears, the text "middle: R" does not.
  EXPECT_EQ(runner::DiagnosticDetail(runner::diagnosticError("C", "S", middle)), "C: S: R");

  // The message already contains the cause's text "R", so adding it again would give "request
  // failed: R: R".
  auto contains = base::Error::wrap("request failed: R", {root});
  EXPECT_EQ(runner::DiagnosticDetail(contains), "request failed: R");

  EXPECT_EQ(runner::DiagnosticDetail(base::Error("")), "<empty>");
  // A message of spaces alone is shown as <empty>, and the cause still follows it.
  EXPECT_EQ(runner::DiagnosticDetail(base::Error::wrap("  ", {root})), "<empty>: R");
  EXPECT_EQ(runner::DiagnosticDetail(std::nullopt), "");
  EXPECT_EQ(runner::loggableDiagnosticCause(base::Error::wrap(" ", {base::Error("")})), "<empty>");

  auto huge = runner::DiagnosticDetail(base::Error(std::string(5000, 'h') + std::string(5000, 't')));
  // The marker takes 16 bytes, which leaves (8192 - 16) / 2 = 4088 bytes for each end. The tail
  // therefore starts at 4088 + 16 = 4104.
  ASSERT_EQ(huge.size(), 8192u);
  EXPECT_EQ(huge.substr(0, 4088), std::string(4088, 'h'));
  EXPECT_EQ(huge.substr(4088, 16), " ...(truncated) ");
  EXPECT_EQ(huge.substr(4104), std::string(4088, 't'));
}

// A secret lying across either cut of a long detail: the whole is redacted
// before it is cut, so no piece of the value is kept at either edge, in
// the stored detail as in the logged one.
TEST(Diagnostics, RedactedDetailKeepsNoPieceOfASecretAcrossAnyCut) {
  const std::string value = "Vq7Zr2Wk9Xs4Ty6Lp3Mn8Bc5";
  // The last shape has no label such as `token=` to be recognised by, so its exact value is
  // registered before any text is redacted.
  base::secrets::remember("Remembered-" + value);
  const std::string shapes[] = {
      "token=" + value,
      "Authorization: Bearer " + value,
      "https://deploy:" + value + "@host/x",
      R"({"control_token":")" + value + R"("})",
      "password\u00a0= " + value,
      "Remembered-" + value,
  };
  // Looks for any six consecutive bytes of the value, so a fragment left at a cut counts as a leak
  // even when the whole value is gone.
  const auto leaks = [&](const std::string& text) {
    for (size_t i = 0; i + 6 <= value.size(); ++i) {
      if (text.find(value.substr(i, 6)) != std::string::npos) return true;
    }
    return false;
  };
  constexpr size_t kTotal = 12000;
  // The 16 is the length of the truncation marker. With a limit of 8192 the head ends at 4088 and
  // the tail begins at 12000 - 4088 = 7912.
  const size_t head = (runner::kMaxDetailBytes - 16) / 2;
  for (const std::string& shape : shapes) {
    // Every start from well before to just after each cut: the head's end
    // and the tail's beginning.
    for (const size_t cut : {head, kTotal - head}) {
      // The shape starts one byte after `start`, because a space precedes it. The range runs from
      // a shape that ends just before the cut to one that begins just after it, with every split
      // between. The cuts are far larger than a shape, so the unsigned subtraction does not wrap.
      for (size_t start = cut - shape.size() - 2; start <= cut + 2; ++start) {
        std::string text(start, 'w');
        for (size_t i = 7; i < text.size(); i += 8) text[i] = ' ';
        text += " " + shape + " ";
        // The tail is counted from the end, so the total length must stay fixed for kTotal - head
        // to be the second cut.
        text.resize(kTotal, 'w');
        SCOPED_TRACE(shape + " at " + std::to_string(start));
        const std::string redacted = runner::RedactedDiagnosticDetail(base::Error(text));
        // A result of exactly the limit shows that the text really was cut; without that, the leak
        // checks would say nothing about the edges.
        ASSERT_EQ(redacted.size(), runner::kMaxDetailBytes);
        EXPECT_FALSE(leaks(redacted));
        EXPECT_FALSE(leaks(runner::DiagnosticDetail(base::Error(text))));
      }
    }
  }
}

TEST(RunnerPatterns, RefusalsAndGroups) {
  EXPECT_TRUE(runner::kLeaseLossPattern.matches("x: Workspace Lease Was Not Found"));
  EXPECT_TRUE(runner::kTerminalInstancePattern.matches("instance not heartbeat-eligible"));
  int expected = 0, got = 0;
  // The groups are parsed straight into integers in the order they occur in the pattern, so the
  // expected number has to be the first group.
  EXPECT_TRUE(re2::RE2::PartialMatch("refused: expected observation sequence 7, got 9",
                                     runner::kObservationSequencePattern.regex(), &expected, &got));
  EXPECT_EQ(expected, 7);
  std::string name;
  EXPECT_TRUE(
      re2::RE2::PartialMatch("[[package]]\nname = \"requests\"\n", runner::kLockPackageNamePattern.regex(), &name));
  EXPECT_EQ(name, "requests");
}

}  // namespace
